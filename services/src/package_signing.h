#pragma once
// Signs the release package in minisign's format, so the copied update command can check it with
// the stock minisign tool against the public key built into the app. The crypto is libsodium's
// (Ed25519 over the file's BLAKE2b-512 digest, as minisign's default prehashed signatures).

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <halvorn/known_list.h>
#include <halvorn/result.h>

namespace halvorn::services {

class SigningKey {
 public:
  // Reads an unencrypted minisign secret key (minisign -G -W). The file must be readable by its
  // owner only, like any private key: a key others can read is refused rather than used.
  static Result<SigningKey> load(const std::filesystem::path& file);

  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&&) = delete;
  ~SigningKey();

  // The whole .minisig text for `file`; the trusted comment names `shown_name` and the time.
  Result<std::string> sign_file(const std::filesystem::path& file, std::string_view shown_name,
                                std::int64_t unix_time) const;
  // An Ed25519 signature over the message itself (the known-bad list signs its small header).
  known_list::Signature sign(std::string_view message) const;
  known_list::PublicKey public_key() const;

 private:
  SigningKey() = default;
  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, 64> secret_{};
};

}  // namespace halvorn::services
