#pragma once
// The page's switch for real-time protection: get_realtime_enabled and set_realtime_enabled.

#include "halvorn/commands.h"

namespace halvorn {

// The switch is the app's settings file's (SettingsFile::realtime_enabled), which keeps it.
void register_realtime_switch_commands(CommandTable& table, const AppHandle& app);

}  // namespace halvorn
