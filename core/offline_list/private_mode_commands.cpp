/*
 * Registers the two commands through which the page reads and switches private mode. Each handler
 * checks its arguments first and returns a job that does the work, with the settings object as the
 * one place the mode is kept.
 */
#include "offline_list/private_mode_commands.h"

#include <string>

#include "halvorn/log.h"
#include "state/app_state.h"
#include "threat_api/service_status.h"

namespace halvorn {

namespace {

OrderedJson mode_payload(bool on) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = on;
  return out;
}

}  // namespace

void register_private_mode_commands(CommandTable& table, const AppHandle& app) {
  table.add("get_private_mode", CommandMode::kSync,
            [settings = app.settings](const Json&) -> Result<Job> {
              return Job([settings] {
                return CommandReply::success(mode_payload(settings->private_mode()));
              });
            });

  table.add("set_private_mode", CommandMode::kSync, [app](const Json& args) -> Result<Job> {
    auto enabled = arg_bool(args, "enabled", "set_private_mode");
    if (!enabled) return make_error(enabled.error());
    // The job keeps its own copies of the handle and the value, since args is only a reference
    // passed to the handler.
    return Job([app, on = *enabled] {
      // Saving comes first: on failure nothing is logged or announced as changed.
      if (!app.settings->set_private_mode(on)) {
        return CommandReply::failure(
            "set_private_mode: the settings file could not be written; the mode stays as it "
            "was");
      }
      log_out(std::string("Private mode set to: ") + (on ? "true" : "false"));
      // The page's line about the mode reads the list's state from the status.
      state_of(app).service_status()->announce(app);
      return CommandReply::success(mode_payload(on));
    });
  });
}

}  // namespace halvorn
