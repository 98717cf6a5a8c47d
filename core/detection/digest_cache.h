#pragma once
// Digests of files already read, so that an unchanged file is not read again. A file counts as
// unchanged while its device, inode, size, modification time and change time are the same; the
// change time moves on every write and metadata change and cannot be set back by a user, so a
// file edited and then given its old modification time is still read again.
//
// Only digests are kept, never verdicts: what is known to be malicious changes, so every scan
// asks the service again. The cache is bounded (least recently used entries leave first) and
// saved atomically with a checksum; a file that does not pass its checks is discarded and the
// cache starts empty. One object serves every thread of the process; processes sharing the
// file (the app and the command-line scanner) each save their own view, and the last save wins.

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "halvorn/result.h"

namespace halvorn {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  static FileIdentity of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

class DigestCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 131072;  // about 9 MiB on disk

  // Reads `file` when it exists; a damaged file is discarded (one log line).
  explicit DigestCache(std::filesystem::path file, std::size_t capacity = kDefaultCapacity);
  // An in-memory cache that is never saved.
  explicit DigestCache(std::size_t capacity = kDefaultCapacity);

  DigestCache(const DigestCache&) = delete;
  DigestCache& operator=(const DigestCache&) = delete;

  // The digest (lower-case hex) of a file with this identity, and marks it recently used.
  std::optional<std::string> find(const FileIdentity& id);
  void store(const FileIdentity& id, const std::string& sha256);

  // Writes the cache when it changed since the last save. Success without a file.
  Status save();
  // Saves only when the last save is at least `interval` ago (for long-running callers).
  void save_if_older_than(std::chrono::seconds interval);

  std::size_t size() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  struct Key {
    FileIdentity id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    Key key;
    std::array<unsigned char, 32> digest;
  };

  void load();
  void insert_locked(const Key& key, const std::array<unsigned char, 32>& digest);

  std::filesystem::path file_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point last_save_ = std::chrono::steady_clock::now();
};

// <cache dir>/HalvornAntivirus/digests.bin: the file every front-end shares.
std::filesystem::path default_digest_cache_file();

// The process's one cache over default_digest_cache_file() as it names it now (scans and
// real-time protection share it). Loaded on first use.
std::shared_ptr<DigestCache> shared_digest_cache();

// The digest of a regular file, taken from `cache` when the file is unchanged since it was
// hashed (then `from_cache` is set), else read (with `buffer_bytes` reads) and stored when the
// file did not change while it was read. nullopt when the file cannot be read to its end.
std::optional<std::string> sha256_through_cache(const std::filesystem::path& path,
                                                DigestCache* cache, std::size_t buffer_bytes,
                                                bool* from_cache = nullptr,
                                                std::uint64_t* size_read = nullptr);

}  // namespace halvorn
