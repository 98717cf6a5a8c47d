#include "desktop/app_config.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "common/files.h"
#include "common/paths.h"
#include "halvorn/build_settings.h"
#include "halvorn/text.h"

namespace halvorn::shell {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '[' || c == ']' || c == ':';
}

std::optional<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + static_cast<size_t>(k)];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// A minisign public-key file: an "untrusted comment:" line, then the Base64 of "Ed", the
// 8-byte key id and the 32-byte Ed25519 key.
Status check_minisign_public_key(std::string_view encoded) {
  auto file = base64_decode(encoded);
  if (!file) return make_error("update public key is not Base64");
  std::istringstream lines(*file);
  std::string comment, key_line;
  std::getline(lines, comment);
  std::getline(lines, key_line);
  if (!key_line.empty() && key_line.back() == '\r') key_line.pop_back();
  if (comment.rfind("untrusted comment:", 0) != 0) {
    return make_error("update public key has no comment line");
  }
  auto key = base64_decode(key_line);
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) {
    return make_error("update public key has no Ed25519 key line");
  }
  return {};
}

Status write_file_atomically(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return make_error("cannot create " + quoted_path(path.parent_path()) + ": " +
                      os_error_text(ec));
  }
  if (int err = replace_file_atomically(path, text, 0644)) {
    return make_error("cannot replace " + quoted_path(path) + ": " + os_error_text(err));
  }
  return {};
}

}  // namespace

bool detect_autostart(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], kAutostartArg) == 0) return true;
  }
  return false;
}

Result<std::string> url_origin(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return make_error("not an absolute URL: " + std::string(url));
  const std::string scheme = ascii_lower(url.substr(0, sep));
  if (scheme != "https" && scheme != "http") {
    return make_error("not an http or https URL: " + std::string(url));
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return make_error("URL without a host: " + std::string(url));
  for (char c : authority) {
    // User information or odd characters have no place in a service address.
    if (!is_host_char(c)) return make_error("URL with an unexpected host: " + std::string(url));
  }
  std::string host = ascii_lower(authority);
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
      return make_error("URL with a bad port: " + std::string(url));
    }
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) {
      host.erase(colon);
    }
  }
  if (host.empty() || host.front() == ':')
    return make_error("URL without a host: " + std::string(url));
  return scheme + "://" + host;
}

Result<std::string> content_security_policy(std::string_view release_manifest_url,
                                            std::string_view account_service_url) {
  auto manifest = url_origin(release_manifest_url);
  if (!manifest) return make_error("release manifest address: " + manifest.error());
  auto account = url_origin(account_service_url);
  if (!account) return make_error("account service address: " + account.error());
  // The page loads every image, font and script from its own origin, so no scheme source is
  // granted; the last four directives close the easy exits of a page that was made to run
  // foreign script (a changed base for relative links, form posts, plug-ins, being framed).
  return "default-src 'self'; img-src 'self'; style-src 'self' 'unsafe-inline'; script-src "
         "'self' 'unsafe-eval'; connect-src 'self' " +
         *manifest + " " + *account +
         "; base-uri 'none'; form-action 'none'; object-src 'none'; frame-ancestors 'none';";
}

Result<UpdateSettings> make_update_settings(std::string_view release_manifest_url,
                                            std::string_view public_key) {
  if (auto origin = url_origin(release_manifest_url); !origin) {
    return make_error("release manifest address: " + origin.error());
  }
  if (!public_key.empty()) {
    if (Status key = check_minisign_public_key(public_key); !key) return make_error(key.error());
  }
  return UpdateSettings{{std::string(release_manifest_url)}, std::string(public_key)};
}

std::string autostart_entry_name(std::string_view identifier) {
  constexpr std::string_view kSuffix = ".desktop";
  std::string name(identifier);
  const bool has_suffix = name.size() > kSuffix.size() &&
                          name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
  return has_suffix ? name : name + std::string(kSuffix);
}

std::optional<std::filesystem::path> autostart_entry_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "autostart" / autostart_entry_name(build_settings::kIdentifier);
}

namespace {

// Where versions before the name fix wrote the entry: the identifier plus ".desktop", even when
// the identifier already ended so. Nullopt when that is the current name.
std::optional<std::filesystem::path> legacy_autostart_entry_path() {
  auto current = autostart_entry_path();
  if (!current) return std::nullopt;
  auto legacy = current->parent_path() / (std::string(build_settings::kIdentifier) + ".desktop");
  if (legacy == *current) return std::nullopt;
  return legacy;
}

Status remove_entry(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec)
    return make_error("cannot remove the login item " + quoted_path(path) + ": " + ec.message());
  return {};
}

}  // namespace

Result<std::string> desktop_exec_arg(std::string_view arg) {
  if (!is_valid_utf8(arg)) return make_error("not UTF-8 text");
  std::string quoted = "\"";
  for (char c : arg) {
    switch (c) {
      case '\n':
      case '\r':
      case '\0':
        return make_error("a line break or NUL cannot be written in a desktop entry");
      case '"':
      case '`':
      case '$':
        // The quoting backslash is itself escaped for the string value.
        quoted += "\\\\";
        quoted += c;
        break;
      case '\\':
        // Escaped once for the quoted argument and once more for the string value.
        quoted += "\\\\\\\\";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

Result<std::string> autostart_entry_text(const std::filesystem::path& program) {
  auto exec = desktop_exec_arg(program.native());
  if (!exec)
    return make_error("cannot name " + quoted_path(program) +
                      " in the login item: " + exec.error());
  return std::string("[Desktop Entry]\n") + "Type=Application\n" +
         "Name=" + build_settings::kProductName + "\n" + "Exec=" + *exec + " " + kAutostartArg +
         "\n" + "Terminal=false\n" + "NoDisplay=true\n" + "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_is_enabled(const std::filesystem::path& program) {
  auto path = autostart_entry_path();
  auto want = autostart_entry_text(program);
  if (!path || !want) return false;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;
  std::ostringstream have;
  have << in.rdbuf();
  return have.str() == *want;
}

Status autostart_enable(const std::filesystem::path& program) {
  auto path = autostart_entry_path();
  if (!path) return make_error("no configuration directory for the login item");
  auto text = autostart_entry_text(program);
  if (!text) return make_error(text.error());
  if (Status written = write_file_atomically(*path, *text); !written) return written;
  if (auto legacy = legacy_autostart_entry_path()) return remove_entry(*legacy);
  return {};
}

Status autostart_disable() {
  auto path = autostart_entry_path();
  if (!path) return make_error("no configuration directory for the login item");
  if (auto legacy = legacy_autostart_entry_path()) {
    if (Status removed = remove_entry(*legacy); !removed) return removed;
  }
  return remove_entry(*path);
}

}  // namespace halvorn::shell
