#include "desktop/app_config.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "halvorn/build_settings.h"
#include "halvorn/text.h"

namespace halvorn::desktop {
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
  // granted, and the built page turns no text into code, so neither eval nor its kin is. It
  // shows no frame: one of its own origin would be a second page with the bridge in reach. The
  // last directives close the easy exits of a page that was made to run foreign script (a
  // changed base for relative links, form posts, plug-ins, frames, being framed).
  return "default-src 'self'; img-src 'self'; style-src 'self' 'unsafe-inline'; script-src "
         "'self'; connect-src 'self' " +
         *manifest + " " + *account +
         "; base-uri 'none'; form-action 'none'; object-src 'none'; frame-src 'none';"
         " frame-ancestors 'none';";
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

}  // namespace halvorn::desktop
