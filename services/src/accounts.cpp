/*
 * Provides the password, token and input checks behind the accounts, built on libsodium. Passwords
 * get a slow salted hash that is verified later, while session tokens are random and looked up by
 * a plain digest. init_crypto must run before the functions that hash or draw random bytes. The
 * two problem functions return a message for the user, or nullopt when the input is acceptable.
 */
#include "accounts.h"

#include <sodium.h>

#include <array>

namespace halvorn::services {

namespace {

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  // sodium_bin2hex also writes a terminating NUL, hence the extra byte that pop_back removes: 32
  // bytes need a buffer of 65 and give 64 digits.
  std::string hex(n * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, n);
  hex.pop_back();
  return hex;
}

std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx and are not counted: "é" is C3 A9, and only C3
    // adds one.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

Status init_crypto() {
  // sodium_init returns 1 when the library is already set up, so repeated calls succeed.
  if (sodium_init() < 0) return make_error("libsodium could not be initialised");
  return {};
}

Result<std::string> hash_password(std::string_view password) {
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return make_error("password hashing ran out of memory");
  }
  // The text holds the salt and the cost settings next to the hash, so verification needs nothing
  // else, and hashing the same password twice gives different strings.
  return std::string(out.data());
}

bool verify_password(const std::string& stored_hash, std::string_view password) {
  return crypto_pwhash_str_verify(stored_hash.c_str(), password.data(), password.size()) == 0;
}

std::string new_session_token() {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return to_hex(bytes.data(), bytes.size());
}

// Gives the same digest for the same token, unlike hash_password, which is what allows a session
// to be found by it.
std::string token_digest(std::string_view token) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return to_hex(d.data(), d.size());
}

std::string new_identifier(std::string_view prefix) {
  std::array<unsigned char, 8> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return std::string(prefix) + to_hex(bytes.data(), bytes.size());
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> email_problem(std::string_view email) {
  if (email.empty()) return "Please enter your e-mail address";
  if (email.size() > kMaxEmailBytes) {
    return "E-mail address is too long (at most " + std::to_string(kMaxEmailBytes) + " characters)";
  }
  for (unsigned char c : email) {
    if (c <= 0x20 || c == 0x7F)
      return std::string("E-mail address must not contain spaces or control characters");
  }
  const auto at = email.find('@');
  // Exactly one @ is accepted, and not in first place.
  if (at == std::string_view::npos || at == 0 ||
      email.find('@', at + 1) != std::string_view::npos) {
    return std::string("Please enter a valid e-mail address");
  }
  const auto domain = email.substr(at + 1);
  const auto dot = domain.find('.');
  if (domain.empty() || dot == std::string_view::npos || dot == 0 || domain.back() == '.') {
    return std::string("Please enter a valid e-mail address");
  }
  return std::nullopt;
}

std::optional<std::string> password_problem(std::string_view password) {
  // The minimum counts characters and the maximum bytes, so four two-byte letters count as 4 here
  // and as 8 below.
  if (utf8_chars(password) < kMinPasswordChars) {
    return "Password must be at least " + std::to_string(kMinPasswordChars) + " characters";
  }
  if (password.size() > kMaxPasswordBytes) {
    return "Password is too long (at most " + std::to_string(kMaxPasswordBytes) + " bytes)";
  }
  return std::nullopt;
}

}  // namespace halvorn::services
