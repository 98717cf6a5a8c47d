#include "detection/digest_cache.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <utility>

#include "common/closing_fd.h"
#include "common/paths.h"
#include "common/sqlite_file.h"
#include "detection/hashing.h"
#include "detection/storage.h"
#include "halvorn/log.h"
#include "halvorn/text.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// The schema's version, in the database's user_version: any other is another cache's, but for
// the one before, which lacked only the archives' table.
constexpr int kSchemaVersion = 4;
constexpr int kSchemaWithoutArchives = 3;
// Uses and new digests wait in memory for a batch this large, then go in one transaction.
constexpr std::size_t kPendingLimit = 1024;
// WAL: a scan writing digests never holds up another process reading them. No flushes to the
// disk: a cache that a power cut leaves damaged fails its check or an entry's seal and is
// rebuilt, and an entry that passes its seal is a true digest of that file version whenever it
// was written; waiting for the disk cost a first scan of 100,000 small files up to four times
// its time. A cache of 2 MiB of pages: lookups stay near without growing with the file.
constexpr const char* kSettings =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-2048;"
    " PRAGMA mmap_size=0;";
// Made in one transaction (see schema_sql), and harmless to run twice: two processes may find
// a new file empty at the same moment.
constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS digests(device INTEGER NOT NULL, inode INTEGER NOT NULL,"
    " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,"
    " digest BLOB NOT NULL, used INTEGER NOT NULL, seal BLOB NOT NULL,"
    " PRIMARY KEY (device, inode)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS digests_by_use ON digests(used);"
    "CREATE TABLE IF NOT EXISTS archives(digest BLOB NOT NULL, reading TEXT NOT NULL,"
    " contents BLOB NOT NULL, used INTEGER NOT NULL, seal BLOB NOT NULL,"
    " PRIMARY KEY (digest, reading)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS archives_by_use ON archives(used);";
// An entry of what an archive holds larger than this is not kept: it would cost more to keep
// than the unpacking it saves.
constexpr std::size_t kArchiveEntryLimit = std::size_t{4} << 20;
// Pending archive entries are written once their bytes reach this.
constexpr std::size_t kPendingArchiveBytes = std::size_t{8} << 20;
// Longer than the coarsest clock tick file times are taken from.
constexpr std::int64_t kRacyWindowNs = 50'000'000;

// SQLite keeps signed 64-bit integers; the bits of device, inode and size pass through as
// they are.
std::int64_t as_db(std::uint64_t v) {
  return static_cast<std::int64_t>(v);
}
std::uint64_t from_db(std::int64_t v) {
  return static_cast<std::uint64_t>(v);
}

std::optional<std::array<unsigned char, 32>> hex_to_digest(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = hex[2 * i + static_cast<std::size_t>(k)];
      int n;
      if (c >= '0' && c <= '9') {
        n = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        n = c - 'a' + 10;
      } else {
        return std::nullopt;
      }
      v = v * 16 + n;
    }
    out[i] = static_cast<unsigned char>(v);
  }
  return out;
}

std::string digest_to_hex(const std::array<unsigned char, 32>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::int64_t ns_of(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_ns = ns_of(st.st_mtim);
  id.ctime_ns = ns_of(st.st_ctim);
  return id;
}

namespace {

// What an entry's seal covers: every field but its last use.
std::string sealed_bytes(const FileIdentity& id, const std::array<unsigned char, 32>& digest) {
  std::string bytes;
  for (std::uint64_t v : {id.device, id.inode, id.size, static_cast<std::uint64_t>(id.mtime_ns),
                          static_cast<std::uint64_t>(id.ctime_ns)}) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return bytes;
}

// What an archive entry's seal covers: a label that no file entry's 72 bytes begin with the
// same way and that is longer than them, and every field but its last use.
std::string sealed_archive_bytes(const std::array<unsigned char, 32>& digest,
                                 const std::string& reading, const std::string& contents) {
  std::string bytes = "halvorn archive members\n";
  bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  for (std::uint64_t v : {std::uint64_t{reading.size()}, std::uint64_t{contents.size()}}) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  bytes += reading;
  bytes += contents;
  return bytes;
}

// Only the user's own folder and file, which no one else may write, are taken: whoever could
// write them could put a database of their making in their place between the checks and
// SQLite's own open. Empty when they may be used, else why not.
std::string not_own_why(const struct stat& st, const char* what) {
  if (st.st_uid != ::geteuid()) {
    return std::string(what) + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::string(what) + " can be written by other users";
  }
  return {};
}

std::string schema_sql() {
  return std::string("BEGIN IMMEDIATE;") + kTables +
         "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT;";
}

}  // namespace

std::size_t DigestCache::PlaceHash::operator()(const Place& p) const {
  return std::hash<std::uint64_t>{}(p.inode * 0x9e3779b97f4a7c15ull ^ p.device);
}

namespace {

bool on_fixed_local_storage(int fd, const struct stat& st) {
  return storage_of(fd, st) == StorageKind::kFixed;
}

}  // namespace

DigestCache::DigestCache(fs::path file, const fs::path& key_file, std::size_t capacity)
    : file_(std::move(file)),
      capacity_(capacity == 0 ? 1 : capacity),
      admits_(on_fixed_local_storage) {
  std::lock_guard lock(mu_);
  // Without a place for its key, a cache is kept in memory only: entries written under a key
  // that is gone at the next start would only be discarded then.
  if (key_file.empty()) file_.clear();
  auto seal = file_.empty() ? DigestSeal::ephemeral() : DigestSeal::load_or_make(key_file);
  if (!seal) {
    log_err("[CACHE] " + seal.error() + "; files are read in full");
    return;
  }
  seal_.emplace(std::move(seal).value());
  open_locked();
}

DigestCache::DigestCache(fs::path file, std::size_t capacity)
    : DigestCache(std::move(file), default_digest_seal_key_file(), capacity) {}

DigestCache::DigestCache(std::size_t capacity) : DigestCache(fs::path(), fs::path(), capacity) {}

DigestCache::~DigestCache() {
  std::lock_guard lock(mu_);
  close_locked();
}

void DigestCache::close_locked() {
  reads_ = 0;  // closing ends the transaction
  for (sqlite3_stmt** st : {&find_stmt_, &add_stmt_, &update_stmt_, &use_stmt_, &find_archive_stmt_,
                            &add_archive_stmt_, &use_archive_stmt_}) {
    sqlite3_finalize(*st);
    *st = nullptr;
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool DigestCache::prepare_locked() {
  const std::pair<sqlite3_stmt**, const char*> statements[] = {
      {&find_stmt_,
       "SELECT size, mtime_ns, ctime_ns, digest, seal, used FROM digests"
       " WHERE device = ?1 AND inode = ?2"},
      {&add_stmt_,
       "INSERT INTO digests(device, inode, size, mtime_ns, ctime_ns, digest, used, seal)"
       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (device, inode) DO NOTHING"},
      {&update_stmt_,
       "UPDATE digests SET size = ?3, mtime_ns = ?4, ctime_ns = ?5, digest = ?6, used = ?7,"
       " seal = ?8 WHERE device = ?1 AND inode = ?2"},
      {&use_stmt_, "UPDATE digests SET used = ?3 WHERE device = ?1 AND inode = ?2"},
      {&find_archive_stmt_,
       "SELECT contents, seal, used FROM archives WHERE digest = ?1 AND reading = ?2"},
      {&add_archive_stmt_,
       "INSERT INTO archives(digest, reading, contents, used, seal) VALUES (?1, ?2, ?3, ?4, ?5)"
       " ON CONFLICT (digest, reading) DO UPDATE SET contents = ?3, used = ?4, seal = ?5"},
      {&use_archive_stmt_, "UPDATE archives SET used = ?3 WHERE digest = ?1 AND reading = ?2"},
  };
  for (const auto& [stmt, sql] : statements) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) != SQLITE_OK) {
      return false;
    }
  }
  return true;
}

void DigestCache::open_locked() {
  close_locked();
  rows_ = 0;
  clock_ = 0;
  const bool in_memory = file_.empty();
  if (!in_memory) {
    std::error_code ec;
    // Its own folder is made owner-only whatever the umask, so that it is never refused below
    // for being writable by the user's group.
    fs::create_directories(file_.parent_path().parent_path(), ec);
    ::mkdir(file_.parent_path().c_str(), 0700);
    // Made here, not by SQLite, so that only its owner may read which files the user has; its
    // journal files take the same mode.
    ClosingFd made{::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (made.fd < 0) {
      log_err("[CACHE] digest cache " + quoted_path(file_) +
              " cannot be opened: " + std::strerror(errno) + "; files are read in full");
      return;
    }
    if (!own_files_locked()) return;
  }
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_NOFOLLOW | (in_memory ? SQLITE_OPEN_MEMORY : 0);
  if (sqlite3_open_v2(in_memory ? ":memory:" : file_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    close_locked();
    log_err("[CACHE] digest cache " + quoted_path(file_) + " cannot be opened: " + why +
            "; files are read in full");
    return;
  }
  sqlite3_busy_timeout(db_, 2000);

  // Only a damaged or foreign database is discarded; one that is busy or on a failing disk is
  // left alone and this process does without the cache.
  const auto fail_with = [&](int code, const std::string& why) {
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return discard_locked(why);
    close_locked();
    log_err("[CACHE] digest cache " + quoted_path(file_) + " cannot be used (" + why +
            "); files are read in full");
  };
  const auto fail = [&] { return fail_with(sqlite3_errcode(db_), sqlite3_errmsg(db_)); };
  if (sqlite3_exec(db_, kSettings, nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  int check_code = 0;
  if (const auto fault = sqlite_check_fault(db_, &check_code)) return fail_with(check_code, *fault);
  const auto version = sqlite_one_integer(db_, "PRAGMA user_version");
  const auto objects = sqlite_one_integer(db_, "SELECT count(*) FROM sqlite_schema");
  if (!version || !objects) return fail();
  if (*version == 0 && *objects == 0) {
    if (sqlite3_exec(db_, schema_sql().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      const int code = sqlite3_errcode(db_);
      const std::string why = sqlite3_errmsg(db_);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return fail_with(code, why);
    }
  } else if (*version == kSchemaWithoutArchives) {
    if (sqlite3_exec(db_, schema_sql().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return discard_locked("an earlier digest cache that could not take archives");
    }
  } else if (*version != kSchemaVersion) {
    return discard_locked("not this version's digest cache");
  }
  const auto rows = sqlite_one_integer(db_, "SELECT count(*) FROM digests");
  const auto archive_rows = sqlite_one_integer(db_, "SELECT count(*) FROM archives");
  const auto last_use =
      sqlite_one_integer(db_,
                         "SELECT max((SELECT coalesce(max(used), 0) FROM digests),"
                         " (SELECT coalesce(max(used), 0) FROM archives))");
  if (!rows || !archive_rows || !last_use) return fail();
  rows_ = from_db(*rows);
  archive_rows_ = from_db(*archive_rows);
  clock_ = from_db(*last_use);
  if (!prepare_locked()) return fail();
}

bool DigestCache::own_files_locked() {
  std::string why;
  struct stat st {};
  if (::stat(file_.parent_path().c_str(), &st) != 0) {
    why = "its folder cannot be looked at: " + os_error_text(errno);
  } else {
    why = not_own_why(st, "its folder");
  }
  // The journal files SQLite opens beside it by name count as much as the database itself.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (!why.empty()) break;
    const fs::path part(file_.native() + suffix);
    if (::lstat(part.c_str(), &st) != 0) {
      if (errno == ENOENT && *suffix != '\0') continue;
      why = quoted_path(part) + " cannot be looked at: " + os_error_text(errno);
    } else if (!S_ISREG(st.st_mode)) {
      why = quoted_path(part) + " is not a regular file";
    } else {
      why = not_own_why(st, *suffix == '\0' ? "it" : "its journal");
    }
  }
  if (why.empty()) return true;
  log_err("[CACHE] digest cache " + quoted_path(file_) + " refused: " + why +
          "; files are read in full");
  return false;
}

std::optional<DigestSeal::Tag> DigestCache::seal_locked(
    const FileIdentity& id, const std::array<unsigned char, 32>& digest) {
  if (!seal_) return std::nullopt;
  return seal_->over(sealed_bytes(id, digest));
}

void DigestCache::discard_locked(const std::string& why) {
  close_locked();
  pending_.clear();
  pending_archives_.clear();
  pending_archive_bytes_ = 0;
  if (discarding_) {  // a fresh database failed too: the cache stays off
    log_err("[CACHE] digest cache " + quoted_path(file_) + " cannot be made (" + why +
            "); files are read in full");
    return;
  }
  log_err("[CACHE] digest cache " + quoted_path(file_) + " discarded (" + why +
          "); it is rebuilt as files are read");
  std::error_code ec;
  if (!file_.empty()) {
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(fs::path(file_.native() + suffix), ec);
  }
  discarding_ = true;
  open_locked();
  discarding_ = false;
}

void DigestCache::note_locked(const Change& change) {
  Change& slot = pending_[Place{change.id.device, change.id.inode}];
  const bool stored = slot.stored && slot.id == change.id;
  slot = change;
  slot.stored = slot.stored || stored;
  if (pending_.size() < kPendingLimit) return;
  if (Status st = flush_locked(); !st) {
    if (!failed_flush_logged_) log_err("[CACHE] " + st.error());
    failed_flush_logged_ = true;
    pending_.clear();  // a cache: what could not be written is read again next time
  }
}

std::optional<std::string> DigestCache::find(const FileIdentity& id) {
  std::lock_guard lock(mu_);
  if (const auto it = pending_.find(Place{id.device, id.inode}); it != pending_.end()) {
    if (!(it->second.id == id)) return std::nullopt;
    it->second.used = ++clock_;
    return digest_to_hex(it->second.digest);
  }
  if (db_ == nullptr) return std::nullopt;
  begin_read_locked();
  Change hit;
  std::uint64_t last_used = 0;
  {
    sqlite3_stmt* st = find_stmt_;
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, as_db(id.device));
    sqlite3_bind_int64(st, 2, as_db(id.inode));
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) {
      if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) discard_locked(sqlite3_errmsg(db_));
      return std::nullopt;
    }
    hit.id.device = id.device;
    hit.id.inode = id.inode;
    hit.id.size = from_db(sqlite3_column_int64(st, 0));
    hit.id.mtime_ns = sqlite3_column_int64(st, 1);
    hit.id.ctime_ns = sqlite3_column_int64(st, 2);
    const void* blob = sqlite3_column_blob(st, 3);
    if (blob == nullptr || sqlite3_column_bytes(st, 3) != 32) {
      discard_locked("an entry without a digest");
      return std::nullopt;
    }
    std::memcpy(hit.digest.data(), blob, 32);
    const auto seal = seal_locked(hit.id, hit.digest);
    const void* stored_seal = sqlite3_column_blob(st, 4);
    const bool sealed = seal && stored_seal != nullptr &&
                        sqlite3_column_bytes(st, 4) == static_cast<int>(seal->size()) &&
                        CRYPTO_memcmp(stored_seal, seal->data(), seal->size()) == 0;
    last_used = from_db(sqlite3_column_int64(st, 5));
    sqlite3_reset(st);
    if (!sealed) {
      discard_locked("an entry does not match its seal");
      return std::nullopt;
    }
  }
  if (!(hit.id == id)) return std::nullopt;  // another version of the file
  // An entry among the last quarter of the cache's uses is far from leaving: it is not marked
  // again, so a repeat scan soon after the last writes nothing.
  if (last_used + capacity_ / 4 < clock_) {
    hit.used = ++clock_;
    note_locked(hit);
  }
  return digest_to_hex(hit.digest);
}

// Lookups share one read transaction, up to kPendingLimit of them: a transaction of its own
// for each cost a lock round and a look at the file every time.
void DigestCache::begin_read_locked() {
  if (reads_ == 0 && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return;
  if (++reads_ >= kPendingLimit) end_read_locked();
}

// Ends the shared read, so that what other processes wrote since is seen, and a write can
// begin.
void DigestCache::end_read_locked() {
  if (reads_ == 0) return;
  reads_ = 0;
  if (db_ != nullptr) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
}

void DigestCache::store(const FileIdentity& id, const std::string& sha256) {
  const auto digest = hex_to_digest(sha256);
  if (!digest) return;
  std::lock_guard lock(mu_);
  note_locked(Change{id, *digest, ++clock_, true});
}

Status DigestCache::flush_locked() {
  end_read_locked();
  if ((pending_.empty() && pending_archives_.empty()) || db_ == nullptr) {
    pending_.clear();
    pending_archives_.clear();
    pending_archive_bytes_ = 0;
    return Status::success();
  }
  const auto failed = [&](const char* what) {
    const int code = sqlite3_errcode(db_);
    const std::string why = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) discard_locked(why);
    return make_error("could not write the digest cache " + quoted_path(file_) + " (" + what +
                      "): " + why);
  };
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failed("begin");
  }
  std::uint64_t rows = rows_;
  const auto run = [&](sqlite3_stmt* st, const Change& change) {
    std::optional<DigestSeal::Tag> seal;
    if (change.stored) {
      seal = seal_locked(change.id, change.digest);
      if (!seal) return false;  // an entry that cannot be sealed is never written
    }
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, as_db(change.id.device));
    sqlite3_bind_int64(st, 2, as_db(change.id.inode));
    sqlite3_bind_int64(st, 3, change.stored ? as_db(change.id.size) : as_db(change.used));
    if (change.stored) {
      sqlite3_bind_int64(st, 4, change.id.mtime_ns);
      sqlite3_bind_int64(st, 5, change.id.ctime_ns);
      sqlite3_bind_blob(st, 6, change.digest.data(), 32, SQLITE_STATIC);
      sqlite3_bind_int64(st, 7, as_db(change.used));
      sqlite3_bind_blob(st, 8, seal->data(), static_cast<int>(seal->size()), SQLITE_STATIC);
    }
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  };
  for (const auto& [place, change] : pending_) {
    if (!change.stored) {
      if (!run(use_stmt_, change)) return failed("write");
      continue;
    }
    if (!run(add_stmt_, change)) return failed("write");
    if (sqlite3_changes(db_) == 1) {
      ++rows;
    } else if (!run(update_stmt_, change)) {
      return failed("write");
    }
  }
  if (Status archives = flush_archives_locked(); !archives) return failed("write");
  if (rows > capacity_) {
    // Uses are numbered in order: the lowest numbers are the least recently used.
    SqliteStatement evict(db_,
                          "DELETE FROM digests WHERE (device, inode) IN"
                          " (SELECT device, inode FROM digests ORDER BY used LIMIT ?1)");
    if (!evict.ok()) return failed("prepare");
    evict.bind(1, as_db(rows - capacity_));
    if (evict.step() != SQLITE_DONE) return failed("evict");
    rows = capacity_;
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return failed("commit");
  rows_ = rows;
  pending_.clear();
  pending_archives_.clear();
  pending_archive_bytes_ = 0;
  return Status::success();
}

// Inside flush_locked's transaction.
Status DigestCache::flush_archives_locked() {
  for (const ArchiveChange& change : pending_archives_) {
    sqlite3_stmt* st = change.stored ? add_archive_stmt_ : use_archive_stmt_;
    std::optional<DigestSeal::Tag> seal;
    if (change.stored) {
      if (!seal_) continue;
      seal = seal_->over(sealed_archive_bytes(change.digest, change.reading, change.contents));
      if (!seal) continue;  // an entry that cannot be sealed is never written
    }
    sqlite3_reset(st);
    sqlite3_bind_blob(st, 1, change.digest.data(), 32, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, change.reading.data(), static_cast<int>(change.reading.size()),
                      SQLITE_STATIC);
    if (change.stored) {
      sqlite3_bind_blob(st, 3, change.contents.data(), static_cast<int>(change.contents.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(st, 4, as_db(change.used));
      sqlite3_bind_blob(st, 5, seal->data(), static_cast<int>(seal->size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_int64(st, 3, as_db(change.used));
    }
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return make_error("write");
  }
  const auto archive_rows = sqlite_one_integer(db_, "SELECT count(*) FROM archives");
  if (!archive_rows) return make_error("count");
  std::uint64_t rows = from_db(*archive_rows);
  const std::uint64_t bound = archive_capacity();
  if (rows > bound) {
    SqliteStatement evict(db_,
                          "DELETE FROM archives WHERE (digest, reading) IN"
                          " (SELECT digest, reading FROM archives ORDER BY used LIMIT ?1)");
    if (!evict.ok()) return make_error("prepare");
    evict.bind(1, as_db(rows - bound));
    if (evict.step() != SQLITE_DONE) return make_error("evict");
    rows = bound;
  }
  archive_rows_ = rows;
  return Status::success();
}

std::optional<std::string> DigestCache::find_archive(const std::string& sha256,
                                                     const std::string& reading) {
  const auto digest = hex_to_digest(sha256);
  if (!digest) return std::nullopt;
  std::lock_guard lock(mu_);
  for (ArchiveChange& change : pending_archives_) {
    if (change.stored && change.digest == *digest && change.reading == reading) {
      change.used = ++clock_;
      return change.contents;
    }
  }
  if (db_ == nullptr) return std::nullopt;
  begin_read_locked();
  sqlite3_stmt* st = find_archive_stmt_;
  sqlite3_reset(st);
  sqlite3_bind_blob(st, 1, digest->data(), 32, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, reading.data(), static_cast<int>(reading.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(st);
    return std::nullopt;
  }
  if (rc != SQLITE_ROW) {
    sqlite3_reset(st);
    if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) discard_locked(sqlite3_errmsg(db_));
    return std::nullopt;
  }
  const auto* blob = static_cast<const char*>(sqlite3_column_blob(st, 0));
  std::string contents(
      blob == nullptr ? ""
                      : std::string(blob, static_cast<std::size_t>(sqlite3_column_bytes(st, 0))));
  const auto seal =
      seal_ ? seal_->over(sealed_archive_bytes(*digest, reading, contents)) : std::nullopt;
  const void* stored_seal = sqlite3_column_blob(st, 1);
  const bool sealed = seal && stored_seal != nullptr &&
                      sqlite3_column_bytes(st, 1) == static_cast<int>(seal->size()) &&
                      CRYPTO_memcmp(stored_seal, seal->data(), seal->size()) == 0;
  const std::uint64_t last_used = from_db(sqlite3_column_int64(st, 2));
  sqlite3_reset(st);
  if (!sealed) {
    discard_locked("an archive's entry does not match its seal");
    return std::nullopt;
  }
  if (last_used + archive_capacity() / 4 < clock_) {
    note_archive_locked(ArchiveChange{*digest, reading, {}, ++clock_, false});
  }
  return contents;
}

void DigestCache::store_archive(const std::string& sha256, const std::string& reading,
                                std::string contents) {
  const auto digest = hex_to_digest(sha256);
  if (!digest || contents.size() > kArchiveEntryLimit) return;
  std::lock_guard lock(mu_);
  note_archive_locked(ArchiveChange{*digest, reading, std::move(contents), ++clock_, true});
}

void DigestCache::note_archive_locked(ArchiveChange change) {
  pending_archive_bytes_ += change.contents.size() + change.reading.size();
  pending_archives_.push_back(std::move(change));
  if (pending_archives_.size() < kPendingLimit && pending_archive_bytes_ < kPendingArchiveBytes) {
    return;
  }
  if (Status st = flush_locked(); !st) {
    if (!failed_flush_logged_) log_err("[CACHE] " + st.error());
    failed_flush_logged_ = true;
    pending_.clear();
    pending_archives_.clear();
    pending_archive_bytes_ = 0;
  }
}

Status DigestCache::save() {
  std::lock_guard lock(mu_);
  last_save_ = std::chrono::steady_clock::now();
  return flush_locked();
}

void DigestCache::save_if_older_than(std::chrono::seconds interval) {
  {
    std::lock_guard lock(mu_);
    // A long-running caller between its files holds no snapshot: other processes' entries
    // stay in sight, and their log of writes can be folded in.
    end_read_locked();
    if (std::chrono::steady_clock::now() - last_save_ < interval) return;
  }
  if (Status st = save(); !st) log_err("[CACHE] " + st.error());
}

std::size_t DigestCache::size() {
  std::lock_guard lock(mu_);
  if (Status st = flush_locked(); !st) log_err("[CACHE] " + st.error());
  return db_ == nullptr ? 0 : rows_;
}

fs::path default_digest_cache_file() {
  if (auto dir = cache_dir()) return *dir / "HalvornAntivirus" / "digests.sqlite";
  return {};
}

std::optional<std::string> sha256_through_cache(const fs::path& path,
                                                const std::optional<SeenFile>& seen,
                                                DigestCache* cache, std::size_t buffer_bytes,
                                                bool* from_cache, std::uint64_t* size_read,
                                                const OpenFileVisitor& then, bool* kept) {
  if (from_cache) *from_cache = false;
  if (size_read) *size_read = 0;
  if (kept) *kept = false;
  const bool follow = seen && seen->through_link;
  ClosingFd file{open_for_hashing(path, follow ? LinkRule::kFollow : LinkRule::kRefuse)};
  if (file.fd < 0) return std::nullopt;
  struct stat before {};
  if (::fstat(file.fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  if (seen && !seen->is(before)) return std::nullopt;
  const FileIdentity id = FileIdentity::of(before);
  if (cache != nullptr && !cache->admits(file.fd, before)) cache = nullptr;
  if (cache != nullptr) {
    if (auto hit = cache->find(id)) {
      if (from_cache) *from_cache = true;
      if (then) then(file.fd, before, *hit);
      if (kept) {
        struct stat after {};
        *kept = ::fstat(file.fd, &after) == 0 && FileIdentity::of(after) == id;
      }
      return hit;
    }
  }
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto digest = sha256_of_fd(file.fd, buffer_bytes);
  if (!digest) return std::nullopt;
  if (size_read) *size_read = id.size;
  if (then) then(file.fd, before, *digest);
  if (cache == nullptr) return digest;
  // A file written while it was read has a digest of no version of it worth keeping. Nor has
  // one changed just before: file times move in clock ticks, so a write in the same tick just
  // after the read could leave every field of the identity as it was.
  struct stat after {};
  const bool unchanged = ::fstat(file.fd, &after) == 0 && FileIdentity::of(after) == id;
  const bool settled = id.ctime_ns < ns_of(started) - kRacyWindowNs;
  if (unchanged && settled) cache->store(id, *digest);
  if (kept) *kept = unchanged && settled;
  return digest;
}

}  // namespace halvorn
