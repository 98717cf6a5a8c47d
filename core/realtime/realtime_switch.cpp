/*
 * Two table commands read and write the real-time switch in the shared settings; each handler only
 * prepares a Job, which does the work when run.
 */
#include "realtime/realtime_switch.h"
#include "halvorn/log.h"
#include "halvorn/runtime_config.h"

namespace halvorn {

void register_realtime_switch_commands(CommandTable& table, const AppHandle& app) {
  table.add(
      "get_realtime_enabled", CommandMode::kSync,
      [settings = app.settings](const Json&) -> Result<Job> {
        // The switch is read as the Job runs, not when it is built.
        return Job([settings] { return CommandReply::success(settings->realtime_enabled()); });
      });

  table.add("set_realtime_enabled", CommandMode::kSync,
            [settings = app.settings](const Json& args) -> Result<Job> {
              auto enabled = arg_bool(args, "enabled", "set_realtime_enabled");
              // Fails before a Job exists, so the switch stays as it was.
              if (!enabled) return make_error(enabled.error());
              // Copies the bool, since `enabled` ends with the handler.
              return Job([on = *enabled, settings] {
                settings->set_realtime_enabled(on);
                log_out(std::string("Realtime protection set to: ") + (on ? "true" : "false"));
                return CommandReply::success();
              });
            });
}

}  // namespace halvorn
