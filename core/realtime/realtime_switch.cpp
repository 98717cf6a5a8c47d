#include "halvorn/log.h"
#include "halvorn/commands.h"
#include "halvorn/flags.h"
#include "halvorn/runtime_config.h"

namespace halvorn {

void register_realtime_switch_commands(CommandTable& table) {
  table.add("get_realtime_enabled", CommandMode::kSync, [](const Json&) -> Result<Job> {
    return Job([] { return CommandReply::success(REALTIME_ENABLED.load()); });
  });

  table.add("set_realtime_enabled", CommandMode::kSync, [](const Json& args) -> Result<Job> {
    auto enabled = arg_bool(args, "enabled", "set_realtime_enabled");
    if (!enabled) return make_error(enabled.error());
    return Job([on = *enabled] {
      REALTIME_ENABLED.store(on);
      // Only the hint flag is kept from the file; a damaged file therefore resets it.
      const RuntimeConfig current = load_runtime_config();
      save_runtime_config(on, current.shown_background_hint);
      log_out(std::string("Realtime protection set to: ") + (on ? "true" : "false"));
      return CommandReply::success();
    });
  });
}

}  // namespace halvorn
