#pragma once
// The app's fixed configuration, toolkit-free: its command line, the page's content policy,
// the update settings. The GTK program (app/gtk) puts them together.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/login_item.h"
#include "halvorn/result.h"

namespace halvorn::desktop {

using ::halvorn::kAutostartArg;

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

}  // namespace halvorn::desktop
