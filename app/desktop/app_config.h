#pragma once
// Toolkit-free pieces of the app's assembly: the command line, the page's content policy, the
// update settings and the login item. The desktop shell (app/gtk) puts them together.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/result.h"

namespace halvorn::shell {

inline constexpr const char* kAutostartArg = "--autostart";

// True when some element (argv[0] included) is exactly "--autostart"; nothing else matches.
bool detect_autostart(int argc, const char* const* argv);

// "scheme://host[:port]" of an http or https URL, lower-cased, default port dropped.
Result<std::string> url_origin(std::string_view url);

// The page's content security policy; connect-src names the two service origins.
Result<std::string> content_security_policy(std::string_view release_manifest_url,
                                            std::string_view account_service_url);

// The update facility's settings. The key may be empty (development builds); a key that is given
// must be a Base64-encoded minisign public-key file.
struct UpdateSettings {
  std::vector<std::string> endpoints;
  std::string public_key;
};
Result<UpdateSettings> make_update_settings(std::string_view release_manifest_url,
                                            std::string_view public_key);

// ---- Start at login: an XDG autostart entry in the user's configuration directory. ----

// The entry's file name: the identifier, with ".desktop" added unless it already ends so.
std::string autostart_entry_name(std::string_view identifier);
// <config dir>/autostart/<entry name>; nullopt without a configuration directory.
std::optional<std::filesystem::path> autostart_entry_path();
// One Exec argument in the quoted form desktop entries require (already escaped for the
// string value), or an error for text that cannot be written there.
Result<std::string> desktop_exec_arg(std::string_view arg);
// The entry's whole text: starts `program` with the single argument "--autostart".
Result<std::string> autostart_entry_text(const std::filesystem::path& program);
// True when the entry exists and is exactly the one enable() would write for `program`.
bool autostart_is_enabled(const std::filesystem::path& program);
// Writes the entry; also removes one left by older versions under a doubled ".desktop".
Status autostart_enable(const std::filesystem::path& program);
// Removes the entry (and an older version's); nothing there is not an error.
Status autostart_disable();

}  // namespace halvorn::shell
