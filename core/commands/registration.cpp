#include "allowlist/allowlist.h"
#include "drives/drive_commands.h"
#include "halvorn/commands.h"
#include "offline_list/local_list.h"
#include "offline_list/private_mode_commands.h"
#include "probe/probe.h"
#include "quarantine/quarantine.h"
#include "realtime/catch_up_status.h"
#include "realtime/realtime_switch.h"
#include "record/record_commands.h"
#include "scan/scan_commands.h"
#include "schedule/schedule_commands.h"
#include "state/app_state.h"
#include "threat_api/service_status.h"

namespace halvorn {

void register_core_commands(CommandTable& table, const AppHandle& app) {
  register_record_commands(table, app);
  register_scan_commands(table, app);
  register_quarantine_commands(table, app);
  register_allowlist_commands(table, app);
  register_probe_commands(table);
  register_realtime_switch_commands(table, app);
  register_realtime_catch_up_command(table);
  // The status tells the page and the tray which copy of the known-bad list backs the checks
  // offline, and whether it answers every lookup (private mode).
  state_of(app).service_status()->set_offline_list(
      [list = state_of(app).known_list(app.threat_api), settings = app.settings] {
        OrderedJson out = list->payload();
        out["privateMode"] = settings->private_mode();
        return out;
      });
  register_service_status_command(table, app, state_of(app).service_status());
  register_schedule_commands(table, app);
  register_drive_commands(table, app);
  register_private_mode_commands(table, app);
}

}  // namespace halvorn
