#pragma once
// The key that seals the digest cache's entries, and the seal: HMAC-SHA256 under a random key
// of this installation. The key lives in the user's data folder, never beside the cache, so
// whatever can write the cache folder but not read that folder cannot make an entry pass.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "halvorn/result.h"

namespace halvorn {

class DigestSeal {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  using Tag = std::array<unsigned char, 32>;

  // A fresh key kept only in memory (for a cache that is never saved).
  static Result<DigestSeal> ephemeral();
  // The key in `file`, made (random, owner-only) when there is none. Refused with the reason
  // when the file is not this user's own, others may read or write it, or it is no key.
  static Result<DigestSeal> load_or_make(const std::filesystem::path& file);

  DigestSeal(DigestSeal&&) noexcept;
  DigestSeal& operator=(DigestSeal&&) noexcept;
  ~DigestSeal();

  // The seal over `bytes`; nullopt when it cannot be made (nothing then passes or is written).
  // Not safe to call from two threads at once.
  std::optional<Tag> over(std::string_view bytes);

 private:
  struct Mac;
  using Key = std::array<unsigned char, kKeyBytes>;
  explicit DigestSeal(std::unique_ptr<Mac> mac);
  // Wipes `key`: from then on only the MAC's own state holds it.
  static Result<DigestSeal> from_key(Key& key);
  std::unique_ptr<Mac> mac_;
};

// <data folder>/HalvornAntivirus/digest-cache.key: the key every front-end's cache shares.
// Empty without a data folder.
std::filesystem::path default_digest_seal_key_file();

}  // namespace halvorn
