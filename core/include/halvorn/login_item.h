#pragma once
// Start at login: an entry that has the user's desktop session start the program with the
// single argument "--autostart". Each platform keeps its own kind of entry (Linux: an XDG
// autostart file, core/platform/linux/).

#include <filesystem>

#include "halvorn/result.h"

namespace halvorn {

inline constexpr const char* kAutostartArg = "--autostart";

// True when the entry exists and is exactly the one autostart_enable would write for `program`.
bool autostart_is_enabled(const std::filesystem::path& program);
// Writes (or rewrites) the entry for `program`, replacing one an older version left under
// another name; an error says why it could not.
Status autostart_enable(const std::filesystem::path& program);
// Removes the entry (and an older version's); nothing there is not an error.
Status autostart_disable();

}  // namespace halvorn
