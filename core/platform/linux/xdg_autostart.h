#pragma once
// The XDG autostart entry behind halvorn/login_item.h, in its steps (open to the tests).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "halvorn/result.h"

namespace halvorn {

// The entry's file name: the identifier, with ".desktop" added unless it already ends so.
std::string autostart_entry_name(std::string_view identifier);
// <config dir>/autostart/<entry name>; nullopt without a configuration directory.
std::optional<std::filesystem::path> autostart_entry_path();
// One Exec argument in the quoted form desktop entries require (already escaped for the
// string value), or an error for text that cannot be written there.
Result<std::string> desktop_exec_arg(std::string_view arg);
// The entry's whole text: starts `program` with the single argument "--autostart".
Result<std::string> autostart_entry_text(const std::filesystem::path& program);

}  // namespace halvorn
