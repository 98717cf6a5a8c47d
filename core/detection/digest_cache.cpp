#include "detection/digest_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <utility>

#include "common/closing_fd.h"
#include "common/paths.h"
#include "common/sqlite_file.h"
#include "detection/hashing.h"
#include "halvorn/log.h"
#include "halvorn/text.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// The schema's version, in the database's user_version: any other is another cache's.
constexpr int kSchemaVersion = 2;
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
    " digest BLOB NOT NULL, used INTEGER NOT NULL, seal INTEGER NOT NULL,"
    " PRIMARY KEY (device, inode)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS digests_by_use ON digests(used);";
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

std::array<unsigned char, 32> sha256_of_bytes(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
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

// A seal over every field of an entry: a row changed behind the cache's back (a damaged page
// SQLite's structure check cannot see) never passes for a digest.
std::int64_t seal_of(const FileIdentity& id, const std::array<unsigned char, 32>& digest) {
  std::string bytes;
  for (std::uint64_t v : {id.device, id.inode, id.size, static_cast<std::uint64_t>(id.mtime_ns),
                          static_cast<std::uint64_t>(id.ctime_ns)}) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  const auto sum = sha256_of_bytes(bytes);
  std::uint64_t seal = 0;
  for (int i = 0; i < 8; ++i) seal = (seal << 8) | sum[static_cast<std::size_t>(i)];
  return as_db(seal);
}

std::string schema_sql() {
  return std::string("BEGIN IMMEDIATE;") + kTables +
         "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT;";
}

}  // namespace

std::size_t DigestCache::PlaceHash::operator()(const Place& p) const {
  return std::hash<std::uint64_t>{}(p.inode * 0x9e3779b97f4a7c15ull ^ p.device);
}

DigestCache::DigestCache(fs::path file, std::size_t capacity)
    : file_(std::move(file)), capacity_(capacity == 0 ? 1 : capacity) {
  std::lock_guard lock(mu_);
  open_locked();
}

DigestCache::DigestCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  std::lock_guard lock(mu_);
  open_locked();
}

DigestCache::~DigestCache() {
  std::lock_guard lock(mu_);
  close_locked();
}

void DigestCache::close_locked() {
  reads_ = 0;  // closing ends the transaction
  for (sqlite3_stmt** st : {&find_stmt_, &add_stmt_, &update_stmt_, &use_stmt_}) {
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
  // Only its owner may read which files the user has.
  SqliteOpened opened = open_private_sqlite(file_);
  if (opened.db == nullptr) {
    log_err("[CACHE] digest cache " + quoted_path(file_) + " cannot be opened: " + opened.why +
            "; files are read in full");
    return;
  }
  db_ = opened.db;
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
  } else if (*version != kSchemaVersion) {
    return discard_locked("not this version's digest cache");
  }
  const auto rows = sqlite_one_integer(db_, "SELECT count(*) FROM digests");
  const auto last_use = sqlite_one_integer(db_, "SELECT coalesce(max(used), 0) FROM digests");
  if (!rows || !last_use) return fail();
  rows_ = from_db(*rows);
  clock_ = from_db(*last_use);
  if (!prepare_locked()) return fail();
}

void DigestCache::discard_locked(const std::string& why) {
  close_locked();
  pending_.clear();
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
    const bool sealed = sqlite3_column_int64(st, 4) == seal_of(hit.id, hit.digest);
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
  if (pending_.empty() || db_ == nullptr) {
    pending_.clear();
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
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, as_db(change.id.device));
    sqlite3_bind_int64(st, 2, as_db(change.id.inode));
    sqlite3_bind_int64(st, 3, change.stored ? as_db(change.id.size) : as_db(change.used));
    if (change.stored) {
      sqlite3_bind_int64(st, 4, change.id.mtime_ns);
      sqlite3_bind_int64(st, 5, change.id.ctime_ns);
      sqlite3_bind_blob(st, 6, change.digest.data(), 32, SQLITE_STATIC);
      sqlite3_bind_int64(st, 7, as_db(change.used));
      sqlite3_bind_int64(st, 8, seal_of(change.id, change.digest));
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
  return Status::success();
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

std::shared_ptr<DigestCache> shared_digest_cache() {
  static std::mutex mu;
  static std::map<fs::path, std::shared_ptr<DigestCache>> caches;
  const fs::path file = default_digest_cache_file();
  std::lock_guard lock(mu);
  auto& slot = caches[file];
  if (!slot) {
    // The cache's earlier single-file form: nothing reads it any more.
    std::error_code ec;
    fs::remove(file.parent_path() / "digests.bin", ec);
    slot = std::make_shared<DigestCache>(file);
  }
  return slot;
}

fs::path default_digest_cache_file() {
  if (auto dir = cache_dir()) return *dir / "HalvornAntivirus" / "digests.sqlite";
  return halvorn_dir() / "digests.sqlite";
}

std::optional<std::string> sha256_through_cache(const fs::path& path, DigestCache* cache,
                                                std::size_t buffer_bytes, bool* from_cache,
                                                std::uint64_t* size_read) {
  if (from_cache) *from_cache = false;
  if (size_read) *size_read = 0;
  ClosingFd file{open_for_hashing(path)};
  if (file.fd < 0) return std::nullopt;
  struct stat before {};
  if (::fstat(file.fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  const FileIdentity id = FileIdentity::of(before);
  if (cache != nullptr) {
    if (auto hit = cache->find(id)) {
      if (from_cache) *from_cache = true;
      return hit;
    }
  }
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto digest = sha256_of_fd(file.fd, buffer_bytes);
  if (!digest) return std::nullopt;
  if (size_read) *size_read = id.size;
  if (cache == nullptr) return digest;
  // A file written while it was read has a digest of no version of it worth keeping. Nor has
  // one changed just before: file times move in clock ticks, so a write in the same tick just
  // after the read could leave every field of the identity as it was.
  struct stat after {};
  const bool unchanged = ::fstat(file.fd, &after) == 0 && FileIdentity::of(after) == id;
  const bool settled = id.ctime_ns < ns_of(started) - kRacyWindowNs;
  if (unchanged && settled) cache->store(id, *digest);
  return digest;
}

}  // namespace halvorn
