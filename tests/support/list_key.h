#pragma once
// A known-bad list key pair made for one test: it signs what a test publishes, is handed to the
// app in the form of the build setting, and to the services as a minisign secret-key file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <halvorn/known_list.h>

namespace halvorn::testing {

struct TestListKey {
  TestListKey();
  known_list::SignFn sign() const;
  // The text of a minisign public-key file, and its Base64 (ThreatApiSettings::list_public_key).
  std::string public_file() const;
  std::string setting() const;
  // Writes an unencrypted minisign secret-key file (owner-only), as `minisign -G -W` does.
  void write_secret(const std::filesystem::path& file) const;
  // A whole list naming these digests (lower-case hex, with their detection names), issued on
  // 2025-12-06 and signed by this key; `flags` says whether the publisher declares it complete.
  std::string snapshot(const std::vector<std::pair<std::string, std::string>>& digests,
                       std::uint32_t flags, std::uint32_t version = 1) const;

  known_list::PublicKey pub{};
  std::array<unsigned char, 64> secret{};
};

}  // namespace halvorn::testing
