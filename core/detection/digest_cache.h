#pragma once
// Digests of files already read, so that an unchanged file is not read again, and what unpacking
// an archive found, by the archive's digest, so that an unchanged archive is not unpacked again. A
// file counts as unchanged while its device, inode, size, modification time and change time are the
// same; the change time moves on every write and metadata change and cannot be set back by a user,
// so a file edited and then given its old modification time is still read again.
//
// Only digests are kept, never verdicts: what is known to be malicious changes, so every scan
// asks the service again. The cache is an SQLite database, so it costs a process a small, fixed
// amount of memory however many files it knows, and processes (the app and the command-line
// scanner) share it as they go. It is bounded (least recently used entries leave first).
// Changes are written a batch at a time and at save().
//
// A digest from the cache stands in for reading the file, so a false entry would let a threat
// pass unread. What the cache guards against:
// - entries written by anything that does not hold this installation's key: each entry carries
//   an HMAC-SHA256 seal under a random key kept owner-only in the user's data folder
//   (digest_seal.h), never in the cache folder. A program that may write the cache folder but
//   not read the data folder, a cache copied from another account or machine, and damage all
//   fail the seal; a database that fails SQLite's own check, an entry whose seal does not match,
//   or a file that is not this cache is discarded and the cache starts empty;
// - a cache file or folder that is not the user's own, or that other users may write: refused
//   (the files are read in full), so root's scan never takes a user's cache, nor a user's scan
//   another's;
// - identities stated by others: only files on a local file system on a fixed disk are cached
//   (storage.h). On a network share, a user-space file system, a removable medium or a disk
//   image, whoever made it chooses device, inode, size and times, and could match an entry of
//   a harmless file; such files are always read.
// What it does not guard against: a program running as the user with access to the data
// folder can read the key and seal what it likes, just as it could change the files, the
// allow-list or the app itself; root; and a file changed with none of its identity fields
// moving (writing to the disk beneath the file system).

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "detection/digest_seal.h"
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

  // Opens (or creates) the database `file`, sealed with the key in `key_file` (made when there
  // is none); a damaged or foreign database is discarded (one log line). A database, folder or
  // key that is not the user's own, or that others may change, turns the cache off (one log
  // line): every file is then read.
  DigestCache(std::filesystem::path file, const std::filesystem::path& key_file,
              std::size_t capacity = kDefaultCapacity);
  // The same with the key every front-end shares (default_digest_seal_key_file()).
  explicit DigestCache(std::filesystem::path file, std::size_t capacity = kDefaultCapacity);
  // An in-memory cache that is never saved.
  explicit DigestCache(std::size_t capacity = kDefaultCapacity);
  ~DigestCache();

  DigestCache(const DigestCache&) = delete;
  DigestCache& operator=(const DigestCache&) = delete;

  // Whether the open file `fd` (status `st`) may be cached at all: by default, whether it is on
  // fixed, local storage.
  bool admits(int fd, const struct stat& st) const { return admits_(fd, st); }
  using Admission = std::function<bool(int fd, const struct stat& st)>;
  void set_admission(Admission rule) { admits_ = std::move(rule); }

  // The digest (lower-case hex) of a file with this identity, and marks it recently used.
  std::optional<std::string> find(const FileIdentity& id);
  void store(const FileIdentity& id, const std::string& sha256);

  // What unpacking the archive with this digest found when it was read as `reading` (the limits
  // it was read within), in the form the caller stored it; marks it recently used.
  std::optional<std::string> find_archive(const std::string& sha256, const std::string& reading);
  // Kept only when its digest is one the cache holds for the file read (see sha256_through_cache:
  // `kept`), so that an entry never names another version's members.
  void store_archive(const std::string& sha256, const std::string& reading, std::string contents);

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
  struct ArchiveChange {
    std::array<unsigned char, 32> digest;
    std::string reading;
    std::string contents;  // empty for a use only
    std::uint64_t used = 0;
    bool stored = false;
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
  bool own_files_locked();
  bool prepare_locked();
  std::optional<DigestSeal::Tag> seal_locked(const FileIdentity& id,
                                             const std::array<unsigned char, 32>& digest);
  void close_locked();
  void discard_locked(const std::string& why);
  Status flush_locked();
  Status flush_archives_locked();
  void note_archive_locked(ArchiveChange change);
  // Archives kept at most: an eighth of the files' bound.
  std::size_t archive_capacity() const { return capacity_ / 8 == 0 ? 1 : capacity_ / 8; }
  void begin_read_locked();
  void end_read_locked();
  void note_locked(const Change& change);

  std::filesystem::path file_;
  std::size_t capacity_;
  Admission admits_;
  std::mutex mu_;
  std::optional<DigestSeal> seal_;  // none: the key could not be had, and the cache is off
  sqlite3* db_ = nullptr;           // null: the cache is off (it could not be opened or made)
  sqlite3_stmt* find_stmt_ = nullptr;
  sqlite3_stmt* add_stmt_ = nullptr;
  sqlite3_stmt* update_stmt_ = nullptr;
  sqlite3_stmt* use_stmt_ = nullptr;
  sqlite3_stmt* find_archive_stmt_ = nullptr;
  sqlite3_stmt* add_archive_stmt_ = nullptr;
  sqlite3_stmt* use_archive_stmt_ = nullptr;
  bool discarding_ = false;
  std::size_t reads_ = 0;  // lookups in the open read transaction; 0: none open
  std::unordered_map<Place, Change, PlaceHash> pending_;  // at most kPendingLimit
  std::uint64_t clock_ = 0;                               // order of use
  std::uint64_t rows_ = 0;
  std::uint64_t archive_rows_ = 0;
  std::vector<ArchiveChange> pending_archives_;
  std::size_t pending_archive_bytes_ = 0;
  bool failed_flush_logged_ = false;
  std::chrono::steady_clock::time_point last_save_ = std::chrono::steady_clock::now();
};

// <cache dir>/HalvornAntivirus/digests.sqlite: the database every front-end shares. Empty (an
// in-memory cache) without a cache folder, so the cache never lies beside its key.
std::filesystem::path default_digest_cache_file();

// The digest of a regular file, taken from `cache` when the file is unchanged since it was
// hashed (then `from_cache` is set), else read (with `buffer_bytes` reads) and stored when the
// file did not change while it was read. nullopt when the file cannot be read to its end, or
// when it is not the file `seen` describes (what a walk or a watcher found there). A link at
// `path` is followed only when `seen` says it was followed then. `then`, when given, is called
// with the open file, its status and its digest once the digest is known, so that whatever else
// is read from it (an archive's members) is read from the very file that was hashed. `kept` is
// set when the digest is one `cache` holds for the file as it still was after `then` returned:
// what `then` read from it may be kept beside that digest.
using OpenFileVisitor =
    std::function<void(int fd, const struct stat& st, const std::string& sha256)>;
std::optional<std::string> sha256_through_cache(
    const std::filesystem::path& path, const std::optional<SeenFile>& seen, DigestCache* cache,
    std::size_t buffer_bytes, bool* from_cache = nullptr, std::uint64_t* size_read = nullptr,
    const OpenFileVisitor& then = {}, bool* kept = nullptr);

}  // namespace halvorn
