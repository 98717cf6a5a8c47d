#pragma once
// The published list of known-bad digests: how the services write it and how the app checks,
// updates and searches its copy. Both sides build from this one header and one library
// (halvorn_known_list), so what one writes the other reads. docs/services.md describes the
// format and why it has this form.
//
// A list names each digest by its first 8 bytes only (its prefix). A hit is therefore a
// candidate: "a known-bad digest begins with the same 64 bits as this file's", with that
// digest's detection name, and the app says so until the hash check confirms it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <halvorn/result.h>

namespace halvorn::known_list {

inline constexpr const char* kSnapshotPath = "/api/av/v1/known-bad/snapshot";
// Takes ?since=VERSION.
inline constexpr const char* kDeltaPath = "/api/av/v1/known-bad/delta";

inline constexpr std::size_t kSignatureBytes = 64;
using PublicKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, kSignatureBytes>;
// Signs the header of what is published (an Ed25519 detached signature).
using SignFn = std::function<Signature(std::string_view message)>;

// The flags a publisher sets.
inline constexpr std::uint32_t kComplete = 1;  // the list is every digest the service knows as bad

// The first 8 bytes of a SHA-256 digest, read big-endian, so prefixes sort as the digests do.
using Prefix = std::uint64_t;
Prefix prefix_of(const unsigned char* digest32);

// A list in memory, in its one canonical order: names sorted bytewise and each named by at
// least one entry; entries sorted by prefix, then name. Two digests with the same prefix are two
// entries.
struct Contents {
  struct Entry {
    Prefix prefix = 0;
    std::uint32_t name = 0;  // index into names
    bool operator==(const Entry&) const = default;
    bool operator<(const Entry& o) const {
      return prefix != o.prefix ? prefix < o.prefix : name < o.name;
    }
  };
  std::vector<std::string> names;
  std::vector<Entry> entries;
};

// Canonical contents from (prefix, detection name) pairs in any order.
Contents make_contents(const std::vector<std::pair<Prefix, std::string>>& items);

// The publishing side of one version of the list, its body encoded once. A snapshot is the
// whole list; a delta takes a list from version `from` to this one, naming for every prefix in
// `changed` all the entries it now has (none when its digests left the list).
class Publisher {
 public:
  Publisher(Contents contents, std::uint32_t version);
  std::string snapshot(std::int64_t issued_at, std::uint32_t flags, const SignFn& sign) const;
  std::string delta(std::vector<Prefix> changed, std::uint32_t from, std::int64_t issued_at,
                    std::uint32_t flags, const SignFn& sign) const;
  std::uint32_t version() const { return version_; }
  std::size_t size() const { return contents_.entries.size(); }

 private:
  Contents contents_;
  std::uint32_t version_;
  std::string body_;
  std::string state_;  // the signed description of body_
};

// The app's copy: a verified list, searched in place.
class KnownList {
 public:
  // Checks a snapshot as downloaded, or a copy as file() wrote it: the signature, the size
  // (a truncated file is refused as such), the body's digest and its structure.
  static Result<KnownList> open(std::string bytes, const PublicKey& key);
  // The same for a copy kept in a file, which is mapped rather than read: lookups page in only
  // the parts they touch, and the pages are the system's to drop and share.
  static Result<KnownList> open_file(const std::filesystem::path& file, const PublicKey& key);

  // The list this delta makes of this one. Refused, leaving this list as it was, when the
  // delta is not signed by `key`, is damaged or cut short, updates another version, or does not
  // produce exactly the list its signed header names.
  Result<KnownList> apply(std::string_view delta, const PublicKey& key) const;

  // The bytes to keep: open() verifies them again (after a delta they carry the delta's signed
  // header, which names this body).
  std::string_view bytes() const { return bytes_; }
  std::uint32_t version() const { return version_; }
  std::int64_t issued_at() const { return issued_at_; }
  bool complete() const { return (flags_ & kComplete) != 0; }
  std::size_t size() const { return count_; }

  // The detection names of every listed digest that begins with this digest's 8 bytes; empty
  // when none does.
  std::vector<std::string_view> candidates(const unsigned char* digest32) const;

  // The whole list, decoded.
  Contents contents() const;

 private:
  KnownList() = default;
  // Where each part of the verified body starts.
  struct Layout {
    const unsigned char* buckets;
    const unsigned char* suffixes;
    const unsigned char* indices;
    const unsigned char* name_offsets;
    const unsigned char* blob;
    unsigned suffix;  // bytes of each entry's prefix that the body keeps
  };
  Layout layout() const;
  // Checks `bytes`, which `owner` keeps alive (a string or a mapping).
  static Result<KnownList> open_view(std::shared_ptr<const void> owner, std::string_view bytes,
                                     const PublicKey& key);

  std::shared_ptr<const void> owner_;
  std::string_view bytes_;
  std::uint32_t version_ = 0;
  std::int64_t issued_at_ = 0;
  std::uint32_t flags_ = 0;
  std::size_t count_ = 0;
  std::size_t names_ = 0;
  unsigned bucket_bits_ = 0;
  unsigned name_width_ = 0;
  std::size_t body_at_ = 0;  // where the body starts in bytes_
};

}  // namespace halvorn::known_list
