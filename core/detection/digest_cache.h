#pragma once
// Digests of files already read, so that an unchanged file is not read again. A file counts as
// unchanged while its device, inode, size, modification time and change time are the same; the
// change time moves on every write and metadata change and cannot be set back by a user, so a
// file edited and then given its old modification time is still read again.
//
// Only digests are kept, never verdicts: what is known to be malicious changes, so every scan
// asks the service again. The cache is an SQLite database, so it costs a process a small, fixed
// amount of memory however many files it knows, and processes (the app and the command-line
// scanner) share it as they go. It is bounded (least recently used entries leave first); each
// entry carries a seal over its fields, and a database that fails SQLite's own check, an entry
// whose seal does not match, or a file that is not this cache is discarded and the cache starts
// empty. Changes are written a batch at a time and at save().

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "detection/hashing.h"
#include "halvorn/result.h"

struct sqlite3;
struct sqlite3_stmt;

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
  // Each process counts the entries when it opens the cache, so two at once may go over this
  // by what the other added until the next opening.
  static constexpr std::size_t kDefaultCapacity = 131072;

  // Opens (or creates) the database `file`; a damaged or foreign one is discarded (one log
  // line).
  explicit DigestCache(std::filesystem::path file, std::size_t capacity = kDefaultCapacity);
  // An in-memory cache that is never saved.
  explicit DigestCache(std::size_t capacity = kDefaultCapacity);
  ~DigestCache();

  DigestCache(const DigestCache&) = delete;
  DigestCache& operator=(const DigestCache&) = delete;

  // The digest (lower-case hex) of a file with this identity, and marks it recently used.
  std::optional<std::string> find(const FileIdentity& id);
  void store(const FileIdentity& id, const std::string& sha256);

  // Writes what changed since the last save. Success for an in-memory cache.
  Status save();
  // Saves only when the last save is at least `interval` ago (for long-running callers).
  void save_if_older_than(std::chrono::seconds interval);

  // Entries, after writing what is pending.
  std::size_t size();
  const std::filesystem::path& file() const { return file_; }

 private:
  struct Change {
    FileIdentity id;
    std::array<unsigned char, 32> digest;
    std::uint64_t used = 0;
    bool stored = false;  // a new digest, not only a use of a known one
  };
  struct Place {  // where a file is: one entry per device and inode
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const Place&) const = default;
  };
  struct PlaceHash {
    std::size_t operator()(const Place& p) const;
  };

  void open_locked();
  bool prepare_locked();
  void close_locked();
  void discard_locked(const std::string& why);
  Status flush_locked();
  void begin_read_locked();
  void end_read_locked();
  void note_locked(const Change& change);

  std::filesystem::path file_;
  std::size_t capacity_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;  // null: the cache is off (it could not be opened or made)
  sqlite3_stmt* find_stmt_ = nullptr;
  sqlite3_stmt* add_stmt_ = nullptr;
  sqlite3_stmt* update_stmt_ = nullptr;
  sqlite3_stmt* use_stmt_ = nullptr;
  bool discarding_ = false;
  std::size_t reads_ = 0;  // lookups in the open read transaction; 0: none open
  std::unordered_map<Place, Change, PlaceHash> pending_;  // at most kPendingLimit
  std::uint64_t clock_ = 0;                               // order of use
  std::uint64_t rows_ = 0;
  bool failed_flush_logged_ = false;
  std::chrono::steady_clock::time_point last_save_ = std::chrono::steady_clock::now();
};

// <cache dir>/HalvornAntivirus/digests.sqlite: the database every front-end shares.
std::filesystem::path default_digest_cache_file();

// The process's one cache over default_digest_cache_file() as it names it now (scans and
// real-time protection share it). Loaded on first use.
std::shared_ptr<DigestCache> shared_digest_cache();

// The digest of a regular file, taken from `cache` when the file is unchanged since it was
// hashed (then `from_cache` is set), else read (with `buffer_bytes` reads) and stored when the
// file did not change while it was read. nullopt when the file cannot be read to its end, or
// when it is not the file `seen` describes (what a walk or a watcher found there). A link at
// `path` is followed only when `seen` says it was followed then.
std::optional<std::string> sha256_through_cache(const std::filesystem::path& path,
                                                const std::optional<SeenFile>& seen,
                                                DigestCache* cache, std::size_t buffer_bytes,
                                                bool* from_cache = nullptr,
                                                std::uint64_t* size_read = nullptr);

}  // namespace halvorn
