/*
 * Makes a fresh Ed25519 key pair with libsodium and hands it out in the forms its users need: a
 * signing callback, minisign key files, a Base64 setting and a signed list. The public and secret
 * files carry the same kKeyId, which ties the two halves together.
 */
#include "support/list_key.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace halvorn::testing {

namespace {

std::string base64(std::string_view raw) {
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL, which is cut off here: 42 raw bytes need 57, of
  // which 56 are text.
  out.resize(std::strlen(out.c_str()));
  return out;
}

constexpr std::string_view kKeyId = "keynum01";

}  // namespace

TestListKey::TestListKey() {
  // A repeated call returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  crypto_sign_keypair(pub.data(), secret.data());
}

known_list::SignFn TestListKey::sign() const {
  // The callback captures this, so the key object must outlive it.
  return [this](std::string_view m) {
    known_list::Signature s{};
    crypto_sign_detached(s.data(), nullptr, reinterpret_cast<const unsigned char*>(m.data()),
                         m.size(), secret.data());
    return s;
  };
}

std::string TestListKey::public_file() const {
  std::string raw = "Ed";
  raw += kKeyId;
  raw.append(reinterpret_cast<const char*>(pub.data()), pub.size());
  return "untrusted comment: test list key\n" + base64(raw) + "\n";
}

std::string TestListKey::setting() const {
  // Encodes the whole file text, comment line included, so the key itself ends up in Base64 twice.
  return base64(public_file());
}

std::string TestListKey::snapshot(const std::vector<std::pair<std::string, std::string>>& digests,
                                  std::uint32_t flags, std::uint32_t version) const {
  std::vector<std::pair<known_list::Prefix, std::string>> items;
  for (const auto& [hex, name] : digests) {
    // The prefix is the first 16 hex digits read as a 64-bit number: "00000000000000ff" gives 255.
    items.emplace_back(std::stoull(hex.substr(0, 16), nullptr, 16), name);
  }
  constexpr std::int64_t kIssued = 1'765'000'000;
  return known_list::Publisher(known_list::make_contents(items), version)
      .snapshot(kIssued, flags, sign());
}

void TestListKey::write_secret(const std::filesystem::path& file) const {
  std::string raw = "Ed";
  // The zero bytes need counted strings, since appending a literal would stop at its first NUL.
  raw += std::string(2, '\0') + "B2" + std::string(32 + 8 + 8, '\0');
  raw += kKeyId;
  raw.append(reinterpret_cast<const char*>(secret.data()), secret.size());
  raw += std::string(32, '\0');  // no checksum: as minisign leaves it for such a key
  std::ofstream(file) << "untrusted comment: test list key\n" << base64(raw) << "\n";
  ::chmod(file.c_str(), 0600);
}

}  // namespace halvorn::testing
