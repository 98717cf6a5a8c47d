/*
 * Loads an unencrypted minisign secret key and makes Ed25519 signatures with it through libsodium.
 * Loading checks the file's type and permissions, decodes its second line from base64, checks the
 * fixed layout and confirms that the two halves of the key belong together before it hands out a
 * key object. That object holds the key number and the 64-byte secret, which the signing methods
 * and the public-key getter read without changing. Signing a package hashes it in pieces and
 * returns the signature file's text, while signing a message covers its bytes directly. The secret
 * is zeroed when an object is moved from or destroyed.
 */
#include "package_signing.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <vector>

#include <sodium.h>

namespace halvorn::services {

namespace {

// The secret key's binary layout: algorithm "Ed", key-derivation algorithm (zero when the key is
// stored unencrypted), checksum algorithm "B2", the derivation's salt and limits, then the key
// number, the Ed25519 secret key and a BLAKE2b-256 checksum over algorithm, key number and key.
constexpr std::size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
// This comes to 54, so in the 158-byte layout the key number takes bytes 54 to 61, the secret key
// 62 to 125 and the checksum 126 to 157.
constexpr std::size_t kKeyNumberAt = 2 + 2 + 2 + 32 + 8 + 8;

std::string base64(const unsigned char* data, std::size_t size) {
  // The length libsodium reports includes the terminating NUL, which the resize below cuts off: 74
  // bytes need 101 here and leave 100 characters.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

// Moving an array copies it, so the source still holds the secret until it is wiped here.
SigningKey::SigningKey(SigningKey&& other) noexcept
    : key_id_(other.key_id_), secret_(other.secret_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

SigningKey::~SigningKey() {
  sodium_memzero(secret_.data(), secret_.size());
}

Result<SigningKey> SigningKey::load(const std::filesystem::path& file) {
  const std::string where = "the signing key " + file.string();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return make_error(where + " cannot be read");
  if (!S_ISREG(st.st_mode)) return make_error(where + " is not a regular file");
  // The mask covers the group and other permission bits: mode 0600 passes, 0640 leaves 040 and is
  // refused.
  if ((st.st_mode & 077) != 0) {
    return make_error(where + " can be read by other users; make it readable by its owner only " +
                      "(chmod 600)");
  }
  std::ifstream in(file);
  std::string comment, encoded;
  // The first line is a free-text comment that is read just to get past it; the key is the second.
  if (!in || !std::getline(in, comment) || !std::getline(in, encoded)) {
    return make_error(where + " cannot be read");
  }
  while (!encoded.empty() && (encoded.back() == '\r' || encoded.back() == ' ')) encoded.pop_back();

  // The spare byte lets a key that is one byte too long decode to 159 bytes and fail the size
  // check; a longer one fails to decode.
  std::vector<unsigned char> raw(kSecretKeyBytes + 1);
  std::size_t size = 0;
  const bool decoded =
      sodium_base642bin(raw.data(), raw.size(), encoded.data(), encoded.size(), nullptr, &size,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
  // The buffer holds the secret in the clear, so each return below this point has to wipe it
  // first.
  const auto wipe = [&] { sodium_memzero(raw.data(), raw.size()); };
  if (!decoded || size != kSecretKeyBytes || std::memcmp(raw.data(), "Ed", 2) != 0 ||
      std::memcmp(raw.data() + 4, "B2", 2) != 0) {
    wipe();
    return make_error(where + " is not a minisign secret key");
  }
  if (raw[2] != 0 || raw[3] != 0) {
    wipe();
    return make_error(where + " is protected by a password; the release host needs one made " +
                      "with minisign -G -W");
  }
  SigningKey key;
  // From here the secret also lives in `key`, whose destructor zeroes it when a check below fails.
  std::memcpy(key.key_id_.data(), raw.data() + kKeyNumberAt, 8);
  std::memcpy(key.secret_.data(), raw.data() + kKeyNumberAt + 8, 64);

  // minisign leaves the checksum zero in a key stored without a password; where it is set it
  // must match. Either way the key's public half must be the one its secret half makes.
  const unsigned char* stored_check = raw.data() + kKeyNumberAt + 8 + 64;
  unsigned char check[32];
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof check);
  crypto_generichash_update(&state, raw.data(), 2);
  crypto_generichash_update(&state, key.key_id_.data(), key.key_id_.size());
  crypto_generichash_update(&state, key.secret_.data(), key.secret_.size());
  crypto_generichash_final(&state, check, sizeof check);
  const bool check_ok = sodium_is_zero(stored_check, sizeof check) == 1 ||
                        sodium_memcmp(check, stored_check, sizeof check) == 0;
  unsigned char derived_pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char derived_sk[crypto_sign_SECRETKEYBYTES];
  // The first 32 bytes of an Ed25519 secret key are its seed and the last 32 its public key, so
  // deriving the pair again from the seed shows whether the stored halves match.
  crypto_sign_seed_keypair(derived_pk, derived_sk, key.secret_.data());
  const bool pair_ok =
      sodium_memcmp(derived_pk, key.secret_.data() + crypto_sign_SEEDBYTES, sizeof derived_pk) == 0;
  sodium_memzero(derived_sk, sizeof derived_sk);
  const bool intact = check_ok && pair_ok;
  wipe();
  if (!intact) return make_error(where + " is damaged (its checksum does not match)");
  return key;
}

Result<std::string> SigningKey::sign_file(const std::filesystem::path& file,
                                          std::string_view shown_name,
                                          std::int64_t unix_time) const {
  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error("the package " + file.string() + " cannot be read");
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buf(std::size_t{64} * 1024);
  // The last, short read sets the stream's fail bit but still delivers bytes, so the count decides
  // what is hashed: 100 KiB arrives as 65536 and then 36864 bytes. For the same reason only bad()
  // means an error after the loop.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = in.gcount();
    if (got > 0) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<unsigned long long>(got));
    }
  }
  if (in.bad()) return make_error("the package " + file.string() + " cannot be read");
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof digest);

  // "ED": a signature over the file's BLAKE2b-512 digest rather than over the file itself.
  unsigned char signature[2 + 8 + crypto_sign_BYTES];
  signature[0] = 'E';
  signature[1] = 'D';
  std::memcpy(signature + 2, key_id_.data(), key_id_.size());
  // The signature starts at byte 10, after the two algorithm letters and the 8-byte key number.
  crypto_sign_detached(signature + 10, nullptr, digest, sizeof digest, secret_.data());

  std::string trusted = "timestamp:" + std::to_string(unix_time) + "\tfile:";
  // A line break would end the trusted comment early and a tab would start a new field, so both
  // become underscores.
  for (char c : shown_name) trusted += (c == '\n' || c == '\r' || c == '\t') ? '_' : c;
  trusted += "\thashed";
  // The trusted comment is bound to the signature by a second signature over both.
  std::vector<unsigned char> bound(signature + 10, signature + sizeof signature);
  // The bound bytes are the bare 64-byte signature and the comment's text, without the "trusted
  // comment: " label.
  bound.insert(bound.end(), trusted.begin(), trusted.end());
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, bound.data(), bound.size(), secret_.data());

  // Neither signature covers this first line.
  return "untrusted comment: signature from the Halvorn release host\n" +
         base64(signature, sizeof signature) + "\ntrusted comment: " + trusted + "\n" +
         base64(global, sizeof global) + "\n";
}

known_list::Signature SigningKey::sign(std::string_view message) const {
  known_list::Signature out{};
  crypto_sign_detached(out.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_.data());
  return out;
}

known_list::PublicKey SigningKey::public_key() const {
  known_list::PublicKey out{};
  // The public key is the second half of the stored secret key, so nothing has to be derived.
  std::memcpy(out.data(), secret_.data() + crypto_sign_SEEDBYTES, out.size());
  return out;
}

}  // namespace halvorn::services
