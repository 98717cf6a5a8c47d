/*
 * Makes the keyed HMAC-SHA256 state that seals cache entries, and computes seals with it. A key
 * comes from random bytes held in memory or from an owner-only file that is created when absent.
 * Either way it is worked into an OpenSSL MAC context once and the caller's buffer is wiped. Each
 * later seal restarts that same context, which is why two threads may not seal at once.
 */
#include "detection/digest_seal.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "common/closing_fd.h"
#include "common/files.h"
#include "common/paths.h"
#include "halvorn/text.h"

namespace halvorn {

namespace fs = std::filesystem;

// Owns both OpenSSL handles. Either may still be null when setup stopped halfway, which the free
// functions accept.
struct DigestSeal::Mac {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~Mac() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

namespace {

using Key = std::array<unsigned char, DigestSeal::kKeyBytes>;

std::string key_error(const fs::path& file, const std::string& why) {
  return "digest cache key " + quoted_path(file) + " " + why;
}

// The key as it is in a file this user alone may read and write.
Result<Key> read_key(int fd, const fs::path& file) {
  // Checks the open descriptor, not the path, so the file that passes is the very one read below
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return make_error(key_error(file, "cannot be read: " + os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return make_error(key_error(file, "is not a regular file"));
  if (st.st_uid != ::geteuid()) {
    return make_error(
        key_error(file, "belongs to another user (uid " + std::to_string(st.st_uid) + ")"));
  }
  // Any group or other bit refuses the key: 0640 leaves 0040 and fails, 0600 leaves 0 and passes.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return make_error(key_error(file, "can be read or written by other users"));
  }
  Key key{};
  if (st.st_size != static_cast<off_t>(key.size())) {
    return make_error(key_error(file, "is no key (" + std::to_string(st.st_size) + " bytes)"));
  }
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, having shrunk since its size was checked; a partial key is
    // never returned.
    if (n <= 0) return make_error(key_error(file, "cannot be read whole"));
    got += static_cast<std::size_t>(n);
  }
  return key;
}

}  // namespace

// These members are defined here because the unique_ptr needs the complete Mac to destroy it.
DigestSeal::DigestSeal(std::unique_ptr<Mac> mac) : mac_(std::move(mac)) {}
DigestSeal::DigestSeal(DigestSeal&&) noexcept = default;
DigestSeal& DigestSeal::operator=(DigestSeal&&) noexcept = default;
DigestSeal::~DigestSeal() = default;

Result<DigestSeal> DigestSeal::from_key(Key& key) {
  auto mac = std::make_unique<Mac>();
  mac->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac->mac != nullptr) mac->ctx = EVP_MAC_CTX_new(mac->mac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  const bool keyed =
      mac->ctx != nullptr && EVP_MAC_init(mac->ctx, key.data(), key.size(), params) == 1;
  // Wiped before the result is looked at, so the failure path leaves no key in the buffer either.
  OPENSSL_cleanse(key.data(), key.size());
  if (!keyed) return make_error("the digest cache's seal cannot be made (HMAC-SHA256)");
  return DigestSeal(std::move(mac));
}

Result<DigestSeal> DigestSeal::ephemeral() {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return make_error("no random bytes for the digest cache key");
  }
  return from_key(key);
}

Result<DigestSeal> DigestSeal::load_or_make(const fs::path& file) {
  // A second round reads the key another process made while this one was making its own.
  for (int round = 0; round < 2; ++round) {
    // A link at the last component fails with ELOOP, and a FIFO cannot hold the open up.
    ClosingFd fd{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd >= 0) {
      auto key = read_key(fd.fd, file);
      if (!key) return make_error(key.error());
      return from_key(key.value());
    }
    // Only a missing file leads to making a key; after any other error an existing key is left
    // alone.
    if (errno != ENOENT)
      return make_error(key_error(file, "cannot be read: " + os_error_text(errno)));
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      return make_error(key_error(file, "cannot be made: no random bytes"));
    }
    // The new key is not used from memory. Success and EEXIST both go round again to read the
    // file, so processes racing here end up with the same key.
    const int err = create_file_atomically(
        file, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
    OPENSSL_cleanse(key.data(), key.size());
    if (err != 0 && err != EEXIST) {
      return make_error(key_error(file, "cannot be made: " + os_error_text(err)));
    }
  }
  // Reached when the file was missing at both opens although each creation succeeded or found one
  // there.
  return make_error(key_error(file, "comes and goes"));
}

std::optional<DigestSeal::Tag> DigestSeal::over(std::string_view bytes) {
  Tag tag{};
  std::size_t len = 0;
  // Starting again with no key keeps the one given at first, without working it in anew.
  if (EVP_MAC_init(mac_->ctx, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(mac_->ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1 ||
      EVP_MAC_final(mac_->ctx, tag.data(), &len, tag.size()) != 1 || len != tag.size()) {
    return std::nullopt;
  }
  return tag;
}

fs::path default_digest_seal_key_file() {
  if (auto dir = data_dir()) return *dir / "HalvornAntivirus" / "digest-cache.key";
  return {};
}

}  // namespace halvorn
