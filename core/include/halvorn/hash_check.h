#pragma once
// What the desktop core and the reference services both know about the hash check: the path it
// is served at, the signature record a known digest carries, and the locale-free lower-casing
// both sides apply to digests and keys. Header-only, so the services need nothing else of the
// core to use it.

#include <string>
#include <string_view>

namespace halvorn {

inline constexpr const char* kHashCheckPath = "/api/av/v1/hash/check";

// How a known digest is named to the user.
struct SignatureRecord {
  std::string id;
  std::string name;
  std::string family;
  std::string category;
  std::string severity;

  bool operator==(const SignatureRecord&) const = default;
};

// Lower-cases ASCII letters only: digests and e-mail keys must not depend on the locale.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace halvorn
