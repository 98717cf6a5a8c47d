// The embedded store: one SQLite file, for a single machine.

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "store.h"
#include "store_rows.h"

namespace halvorn::services {

namespace {

Error db_error(sqlite3* db, const std::string& what) {
  return make_error("database error (" + what + "): " + sqlite3_errmsg(db));
}

// One prepared statement, finalized on every path.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  void bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  // The digest must outlive the statement's next step.
  void bind(int i, const Digest& d) {
    sqlite3_bind_blob(stmt_, i, d.data(), static_cast<int>(d.size()), SQLITE_STATIC);
  }
  void bind_null(int i) { sqlite3_bind_null(stmt_, i); }
  int step() { return sqlite3_step(stmt_); }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::optional<Digest> digest(int col) const {
    if (sqlite3_column_bytes(stmt_, col) != 32) return std::nullopt;
    Digest d;
    std::memcpy(d.data(), sqlite3_column_blob(stmt_, col), d.size());
    return d;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

Status exec(sqlite3* db, const char* sql, const std::string& what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(db, what);
  return {};
}

constexpr const char* kInsertHash =
    "INSERT OR REPLACE INTO hashes(sha256, size, verdict, sig_id, name, family, category, "
    "severity, recommended_action, source, changed_in) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11)";
constexpr const char* kReadVersion =
    "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'db_version'";
constexpr const char* kSelectHash =
    "SELECT sha256, size, verdict, sig_id, name, family, category, severity, recommended_action, "
    "source FROM hashes WHERE sha256 = ?1";

// A row of the hashes table, with its digest as the hexadecimal text records carry.
struct SqliteHashRow {
  const Stmt& s;
  int first;  // the column of sha256
  std::string text(int col) const {
    if (col == 0) {
      auto d = s.digest(first);
      return d ? digest_hex(*d) : std::string();
    }
    return s.text(first + col);
  }
  std::int64_t int64(int col) const { return s.int64(first + col); }
  bool is_null(int col) const { return s.is_null(first + col); }
};

// Binds one record to kInsertHash, changed in database version `version`, and runs it; true when
// the row was written.
bool insert_hash(Stmt& ins, const HashRecord& r, std::uint32_t version) {
  const auto digest = digest_from_hex(r.sha256);
  if (!digest) return false;
  ins.bind(1, *digest);
  if (r.size) {
    ins.bind(2, static_cast<std::int64_t>(*r.size));
  } else {
    ins.bind_null(2);
  }
  ins.bind(3, r.verdict);
  ins.bind(4, r.signature.id);
  ins.bind(5, r.signature.name);
  ins.bind(6, r.signature.family);
  ins.bind(7, r.signature.category);
  ins.bind(8, r.signature.severity);
  ins.bind(9, r.recommended_action);
  ins.bind(10, r.source);
  ins.bind(11, static_cast<std::int64_t>(version));
  const bool written = ins.step() == SQLITE_DONE;
  ins.reset();
  return written;
}

// A hash check's digests go to one statement of the smallest of these sizes that holds them (the
// statement sorts its whole list, so a few digests behind a filter want a short one); past the
// largest, in batches of it.
constexpr int kLookupSizes[] = {16, 128, 1000};
constexpr int kLookupBatch = kLookupSizes[std::size(kLookupSizes) - 1];

// The database version and the known ones among up to `size` digests (unused parameters are NULL,
// which matches nothing). The version comes in the first row, whose hash columns are NULL when
// none is known.
std::string lookup_sql(int size) {
  std::string sql = "SELECT v.value";
  const std::string columns = kHashColumns;
  for (std::size_t at = 0; at < columns.size();) {
    const auto comma = std::min(columns.find(", ", at), columns.size());
    sql += ", h." + columns.substr(at, comma - at);
    at = comma + 2;
  }
  sql += " FROM meta v LEFT JOIN hashes h ON h.sha256 IN (";
  for (int i = 1; i <= size; ++i) {
    if (i > 1) sql += ',';
    sql += '?' + std::to_string(i);
  }
  return sql + ") WHERE v.key = 'db_version'";
}

// Turns the 64-character keys of the first schemas into the 32 bytes they stand for; a key that
// is not a digest stops the migration (and leaves the database as it was).
void digest_from_text(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto d = text ? digest_from_hex(text) : std::nullopt;
  if (!d) {
    sqlite3_result_error(ctx, "a known digest is not 64 hexadecimal characters", -1);
    return;
  }
  sqlite3_result_blob(ctx, d->data(), static_cast<int>(d->size()), SQLITE_TRANSIENT);
}

// Version 1: the tables. Each later entry migrates from the one before it.
constexpr const char* kSqliteMigrations[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS hashes(
  sha256 TEXT PRIMARY KEY,
  size INTEGER,
  verdict TEXT NOT NULL,
  sig_id TEXT NOT NULL,
  name TEXT NOT NULL,
  family TEXT NOT NULL,
  category TEXT NOT NULL,
  severity TEXT NOT NULL,
  recommended_action TEXT NOT NULL,
  source TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL,
  email_key TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  subscription_id TEXT NOT NULL UNIQUE,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
)sql",
    // Version 2: expired sessions are purged on every sign-in; find them without a full scan.
    R"sql(
CREATE INDEX IF NOT EXISTS sessions_expires_at ON sessions(expires_at);
CREATE INDEX IF NOT EXISTS sessions_user_id ON sessions(user_id);
)sql",
    // Version 3: digests keyed by their 32 bytes, in the table's own B-tree (no rowid beside it).
    R"sql(
CREATE TABLE hashes_by_digest(
  sha256 BLOB PRIMARY KEY CHECK (length(sha256) = 32),
  size INTEGER,
  verdict TEXT NOT NULL,
  sig_id TEXT NOT NULL,
  name TEXT NOT NULL,
  family TEXT NOT NULL,
  category TEXT NOT NULL,
  severity TEXT NOT NULL,
  recommended_action TEXT NOT NULL,
  source TEXT NOT NULL) WITHOUT ROWID;
INSERT INTO hashes_by_digest SELECT halvorn_digest_from_text(sha256), size, verdict, sig_id, name,
  family, category, severity, recommended_action, source FROM hashes;
DROP TABLE hashes;
ALTER TABLE hashes_by_digest RENAME TO hashes;
)sql",
    // Version 4: the version each row last changed in, so the published list's updates name
    // what changed since a version. Changes before the upgrade were not recorded: updates start
    // from the version the database had then.
    R"sql(
ALTER TABLE hashes ADD COLUMN changed_in INTEGER NOT NULL DEFAULT 0;
CREATE INDEX hashes_changed_in ON hashes(changed_in);
INSERT OR REPLACE INTO meta(key, value) SELECT 'list_since', value FROM meta WHERE key = 'db_version';
)sql",
};
static_assert(std::size(kSqliteMigrations) == kStoreSchemaVersion);

// A read-only connection of its own with the lookups ready to run.
struct Reader {
  explicit Reader(sqlite3* d)
      : db(d),
        data_version(std::make_unique<Stmt>(d, "PRAGMA data_version")),
        version(std::make_unique<Stmt>(d, kReadVersion)) {
    for (int size : kLookupSizes)
      select.push_back(std::make_unique<Stmt>(d, lookup_sql(size).c_str()));
  }
  ~Reader() {
    select.clear();
    data_version.reset();
    version.reset();
    sqlite3_close(db);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  bool ok() const {
    return data_version->ok() && version->ok() &&
           std::all_of(select.begin(), select.end(), [](const auto& s) { return s->ok(); });
  }
  // The smallest lookup that takes n digests.
  Stmt& lookup_for(std::size_t n) {
    std::size_t i = 0;
    while (i + 1 < select.size() && static_cast<std::size_t>(kLookupSizes[i]) < n) ++i;
    return *select[i];
  }
  sqlite3* db;
  std::vector<std::unique_ptr<Stmt>> select;
  // SQLite's count of commits by other connections, and the version read when it last moved:
  // while the count stands, nothing changed, and the version is known without reading a table.
  std::unique_ptr<Stmt> data_version;
  std::unique_ptr<Stmt> version;
  std::optional<std::int64_t> seen_data_version;
  std::uint32_t seen_version = 0;
};

// More readers than cores add contention: in two bench runs on a shared two-core machine, 32
// readers took twice the CPU per 1000 digests of 8 at 64 clients, and served half the requests.
constexpr std::size_t kMaxReaders = 8;

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlite3* db, std::filesystem::path file) : db_(db), file_(std::move(file)) {}
  ~SqliteStore() override {
    idle_readers_.clear();
    sqlite3_close(db_);
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  Status init_schema();

  Result<HashLookup> lookup_hashes(const std::vector<Digest>& digests) override;
  Result<std::uint32_t> scan_hashes(
      const std::function<void(const Digest&, const HashRecord&)>& each) override;
  Result<std::uint32_t> served_version() override;
  Result<UpsertCounts> upsert_hashes(const std::vector<HashRecord>& records) override;
  Result<std::uint32_t> scan_known_bad(
      const std::function<void(const Digest&, const std::string&)>& each) override;
  Result<ChangesSince> changed_since(std::uint32_t since,
                                     const std::function<void(const Digest&)>& each) override;
  Result<std::uint32_t> db_version() override;
  Result<std::int64_t> hash_count() override;
  Result<std::uint32_t> schema_version() override;
  Result<std::optional<User>> create_user(const std::string& email,
                                          const std::string& password_hash, std::int64_t now,
                                          std::int64_t expires_at,
                                          const std::string& subscription_id) override;
  Result<std::optional<User>> find_user(const std::string& email) override;
  Status add_session(const std::string& token_digest, std::int64_t user_id, std::int64_t now,
                     std::int64_t expires_at) override;
  Result<std::optional<User>> user_for_session(const std::string& token_digest,
                                               std::int64_t now) override;
  Result<bool> end_session(const std::string& token_digest) override;
  Result<FeedState> feed_state(const std::string& url) override;
  Status set_feed_state(const std::string& url, const FeedState& state) override;

 private:
  Result<std::uint32_t> read_schema_version();
  // Runs `read` inside one read transaction on a reader, with the version of that state.
  template <typename T>
  Result<T> in_one_state(const std::function<Result<T>(sqlite3*, std::uint32_t)>& read);
  // Lookups run on connections of their own: in WAL mode readers work beside each other and
  // beside the writer, so hash checks neither queue behind one another nor behind an import.
  Result<std::unique_ptr<Reader>> take_reader();
  void give_back(std::unique_ptr<Reader> reader);

  sqlite3* db_;
  std::filesystem::path file_;
  std::mutex mu_;  // the writing connection
  std::mutex readers_mu_;
  std::condition_variable readers_cv_;
  std::vector<std::unique_ptr<Reader>> idle_readers_;
  std::size_t open_readers_ = 0;
};

Result<std::unique_ptr<Reader>> SqliteStore::take_reader() {
  std::unique_lock lock(readers_mu_);
  readers_cv_.wait(lock, [&] { return !idle_readers_.empty() || open_readers_ < kMaxReaders; });
  if (!idle_readers_.empty()) {
    auto r = std::move(idle_readers_.back());
    idle_readers_.pop_back();
    return r;
  }
  ++open_readers_;
  lock.unlock();
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10'000);
    // Lookups read the file through a shared memory map: no read call per page, and no private
    // page cache per connection for the same hot pages. A failure here only costs speed.
    sqlite3_exec(db, "PRAGMA mmap_size=1073741824", nullptr, nullptr, nullptr);
  }
  auto reader = std::make_unique<Reader>(db);
  if (rc != SQLITE_OK || !reader->ok()) {
    Error e = db_error(db, "lookup");
    reader.reset();
    std::lock_guard relock(readers_mu_);
    --open_readers_;
    readers_cv_.notify_one();
    return e;
  }
  return reader;
}

void SqliteStore::give_back(std::unique_ptr<Reader> reader) {
  std::lock_guard lock(readers_mu_);
  idle_readers_.push_back(std::move(reader));
  readers_cv_.notify_one();
}

Result<std::uint32_t> SqliteStore::read_schema_version() {
  Stmt get(db_, "SELECT value FROM meta WHERE key = 'schema_version'");
  if (!get.ok()) return db_error(db_, "schema");
  const int rc = get.step();
  if (rc == SQLITE_DONE) return 0u;
  if (rc != SQLITE_ROW) return db_error(db_, "schema");
  return parse_schema_version(get.text(0));
}

Status SqliteStore::init_schema() {
  std::lock_guard lock(mu_);
  if (sqlite3_create_function(db_, "halvorn_digest_from_text", 1,
                              SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, digest_from_text,
                              nullptr, nullptr) != SQLITE_OK) {
    return db_error(db_, "schema");
  }
  // Pages of 16 KiB make the known digests' B-tree a level shallower than the default 4 KiB, so
  // each lookup reads a page fewer. It takes effect only when the file is new.
  if (auto s = exec(db_, "PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;",
                    "pragmas");
      !s)
    return s;
  if (auto s = exec(db_, "BEGIN IMMEDIATE", "begin"); !s) return s;
  auto fail = [&](Status s) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return s;
  };
  if (auto s =
          exec(db_, "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
               "schema");
      !s) {
    return fail(s);
  }
  auto version = read_schema_version();
  if (!version) return fail(Error{version.error()});
  if (auto s = check_schema_version(*version); !s) return fail(s);
  for (std::uint32_t v = *version; v < kStoreSchemaVersion; ++v) {
    if (auto s = exec(db_, kSqliteMigrations[v], "schema"); !s) return fail(s);
  }
  Stmt put(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)");
  if (!put.ok()) return fail(db_error(db_, "schema"));
  put.bind(1, std::string("schema_version"));
  put.bind(2, std::to_string(kStoreSchemaVersion));
  if (put.step() != SQLITE_DONE) return fail(db_error(db_, "schema"));
  put.reset();
  if (*version == 0) {
    // A new database: start the version clients see, and seed the test file.
    for (const char* key : {"db_version", "list_since"}) {
      put.bind(1, std::string(key));
      put.bind(2, std::string("1"));
      if (put.step() != SQLITE_DONE) return fail(db_error(db_, "seed"));
      put.reset();
    }
    Stmt ins(db_, kInsertHash);
    if (!ins.ok() || !insert_hash(ins, seed_record(), 1)) return fail(db_error(db_, "seed"));
  }
  return exec(db_, "COMMIT", "commit");
}

Result<HashLookup> SqliteStore::lookup_hashes(const std::vector<Digest>& digests) {
  auto reader = take_reader();
  if (!reader) return Error{reader.error()};
  sqlite3* db = (*reader)->db;
  Stmt* s = nullptr;
  // More than one batch reads inside one transaction, so all of them see the same version.
  const bool batches = digests.size() > static_cast<std::size_t>(kLookupBatch);
  auto fail = [&](const std::string& what) -> Result<HashLookup> {
    Error e = db_error(db, what);
    if (s) s->reset();
    if (batches) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    give_back(std::move(*reader));
    return e;
  };
  if (batches && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("lookup");
  HashLookup out;
  std::unordered_map<Digest, HashRecord, DigestHash> by_digest;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(digests.size() - at, static_cast<std::size_t>(kLookupBatch));
    s = &(*reader)->lookup_for(n);
    for (std::size_t i = 0; i < n; ++i) s->bind(static_cast<int>(i + 1), digests[at + i]);
    int rc;
    bool versioned = false;
    while ((rc = s->step()) == SQLITE_ROW) {
      versioned = true;
      out.db_version = static_cast<std::uint32_t>(s->int64(0));
      if (s->is_null(1)) continue;
      const auto d = s->digest(1);
      if (!d) return fail("lookup: a stored digest is not 32 bytes");
      by_digest.emplace(*d, read_hash(SqliteHashRow{*s, 1}));
    }
    if (rc != SQLITE_DONE) return fail("lookup");
    if (!versioned) return fail("lookup: no version recorded");
    s->reset();
    at += n;
  } while (at < digests.size());
  if (batches) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  give_back(std::move(*reader));
  out.found.reserve(by_digest.size());
  for (const auto& d : digests) {
    if (auto it = by_digest.find(d); it != by_digest.end()) {
      out.found.push_back(std::move(it->second));
      by_digest.erase(it);
    }
  }
  return out;
}

template <typename T>
Result<T> SqliteStore::in_one_state(const std::function<Result<T>(sqlite3*, std::uint32_t)>& read) {
  auto reader = take_reader();
  if (!reader) return Error{reader.error()};
  sqlite3* db = (*reader)->db;
  auto done = [&](Result<T> r) {
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    give_back(std::move(*reader));
    return r;
  };
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return done(db_error(db, "scan"));
  std::uint32_t version = 0;
  {
    Stmt v(db, kReadVersion);
    if (!v.ok() || v.step() != SQLITE_ROW) return done(db_error(db, "scan"));
    version = static_cast<std::uint32_t>(v.int64(0));
  }
  return done(read(db, version));
}

Result<std::uint32_t> SqliteStore::scan_hashes(
    const std::function<void(const Digest&, const HashRecord&)>& each) {
  return in_one_state<std::uint32_t>(
      [&](sqlite3* db, std::uint32_t version) -> Result<std::uint32_t> {
        Stmt all(db, (std::string("SELECT ") + kHashColumns + " FROM hashes").c_str());
        if (!all.ok()) return db_error(db, "scan");
        int rc;
        while ((rc = all.step()) == SQLITE_ROW) {
          if (auto d = all.digest(0)) each(*d, read_hash(SqliteHashRow{all, 0}));
        }
        if (rc != SQLITE_DONE) return db_error(db, "scan");
        return version;
      });
}

Result<std::uint32_t> SqliteStore::scan_known_bad(
    const std::function<void(const Digest&, const std::string&)>& each) {
  return in_one_state<std::uint32_t>([&](sqlite3* db,
                                         std::uint32_t version) -> Result<std::uint32_t> {
    Stmt all(db, (std::string("SELECT sha256, name FROM hashes WHERE ") + kListedVerdict).c_str());
    if (!all.ok()) return db_error(db, "list");
    int rc;
    while ((rc = all.step()) == SQLITE_ROW) {
      if (auto d = all.digest(0)) each(*d, all.text(1));
    }
    if (rc != SQLITE_DONE) return db_error(db, "list");
    return version;
  });
}

Result<ChangesSince> SqliteStore::changed_since(std::uint32_t since,
                                                const std::function<void(const Digest&)>& each) {
  return in_one_state<ChangesSince>(
      [&](sqlite3* db, std::uint32_t version) -> Result<ChangesSince> {
        Stmt first(db, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'list_since'");
        if (!first.ok() || first.step() != SQLITE_ROW) return db_error(db, "list");
        const auto from = static_cast<std::uint32_t>(first.int64(0));
        if (since < from || since > version) return ChangesSince{version, false};
        Stmt changed(db, "SELECT sha256 FROM hashes WHERE changed_in > ?1");
        if (!changed.ok()) return db_error(db, "list");
        changed.bind(1, static_cast<std::int64_t>(since));
        int rc;
        while ((rc = changed.step()) == SQLITE_ROW) {
          if (auto d = changed.digest(0)) each(*d);
        }
        if (rc != SQLITE_DONE) return db_error(db, "list");
        return ChangesSince{version, true};
      });
}

Result<UpsertCounts> SqliteStore::upsert_hashes(const std::vector<HashRecord>& records) {
  std::lock_guard lock(mu_);
  if (auto s = exec(db_, "BEGIN IMMEDIATE", "begin"); !s) return Error{s.error()};
  auto fail = [&](Error e) -> Result<UpsertCounts> {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  };
  UpsertCounts counts;
  {
    Stmt current(db_, kReadVersion);
    if (!current.ok() || current.step() != SQLITE_ROW) return fail(db_error(db_, "import"));
    // The version this import makes, when it changes anything (it wraps as the bump below does).
    const auto next = static_cast<std::uint32_t>(current.int64(0) % 4294967295 + 1);
    Stmt get(db_, kSelectHash);
    Stmt ins(db_, kInsertHash);
    if (!get.ok() || !ins.ok()) return fail(db_error(db_, "import"));
    // In digest order the B-tree pages are visited one after another instead of at random: a
    // million rows go in several times faster. The sort is stable, so of a digest listed twice
    // the later row still wins.
    std::vector<const HashRecord*> ordered;
    ordered.reserve(records.size());
    for (const auto& r : records) ordered.push_back(&r);
    std::stable_sort(ordered.begin(), ordered.end(), [](const HashRecord* a, const HashRecord* b) {
      return a->sha256 < b->sha256;
    });
    for (const HashRecord* record : ordered) {
      const HashRecord& r = *record;
      const auto digest = digest_from_hex(r.sha256);
      if (!digest) return fail(make_error("import: not a SHA-256 digest: " + r.sha256));
      get.bind(1, *digest);
      const int rc = get.step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(db_error(db_, "import"));
      const bool existed = rc == SQLITE_ROW;
      const bool same = existed && read_hash(SqliteHashRow{get, 0}) == r;
      get.reset();
      if (same) {
        ++counts.unchanged;
        continue;
      }
      if (!insert_hash(ins, r, next)) return fail(db_error(db_, "import"));
      ++(existed ? counts.changed : counts.added);
    }
    if (counts.added + counts.changed > 0) {
      // The version wraps inside the unsigned 32-bit range that clients accept.
      Stmt bump(db_,
                "UPDATE meta SET value = CAST((CAST(value AS INTEGER) % 4294967295) + 1 AS TEXT) "
                "WHERE key = 'db_version'");
      if (!bump.ok() || bump.step() != SQLITE_DONE) return fail(db_error(db_, "import"));
    }
  }
  if (auto s = exec(db_, "COMMIT", "commit"); !s) return fail(Error{s.error()});
  return counts;
}

Result<std::uint32_t> SqliteStore::served_version() {
  auto reader = take_reader();
  if (!reader) return Error{reader.error()};
  Reader& r = **reader;
  auto fail = [&](Stmt& s) -> Result<std::uint32_t> {
    Error e = db_error(r.db, "version");
    s.reset();
    r.seen_data_version.reset();
    give_back(std::move(*reader));
    return e;
  };
  if (r.data_version->step() != SQLITE_ROW) return fail(*r.data_version);
  const std::int64_t data_version = r.data_version->int64(0);
  r.data_version->reset();
  if (r.seen_data_version != data_version) {
    if (r.version->step() != SQLITE_ROW) return fail(*r.version);
    r.seen_version = static_cast<std::uint32_t>(r.version->int64(0));
    r.version->reset();
    r.seen_data_version = data_version;
  }
  const std::uint32_t v = r.seen_version;
  give_back(std::move(*reader));
  return v;
}

Result<std::uint32_t> SqliteStore::db_version() {
  std::lock_guard lock(mu_);
  Stmt s(db_, kReadVersion);
  if (!s.ok() || s.step() != SQLITE_ROW) return db_error(db_, "version");
  return static_cast<std::uint32_t>(s.int64(0));
}

Result<std::int64_t> SqliteStore::hash_count() {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT COUNT(*) FROM hashes");
  if (!s.ok() || s.step() != SQLITE_ROW) return db_error(db_, "count");
  return s.int64(0);
}

Result<std::uint32_t> SqliteStore::schema_version() {
  std::lock_guard lock(mu_);
  return read_schema_version();
}

Result<std::optional<User>> SqliteStore::create_user(const std::string& email,
                                                     const std::string& password_hash,
                                                     std::int64_t now, std::int64_t expires_at,
                                                     const std::string& subscription_id) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "INSERT INTO users(email, email_key, password_hash, created_at, subscription_id, "
         "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(email_key) DO NOTHING");
  if (!s.ok()) return db_error(db_, "register");
  s.bind(1, email);
  s.bind(2, ascii_lower(email));
  s.bind(3, password_hash);
  s.bind(4, now);
  s.bind(5, subscription_id);
  s.bind(6, expires_at);
  if (s.step() != SQLITE_DONE) return db_error(db_, "register");
  if (sqlite3_changes(db_) == 0) return std::optional<User>{};
  return std::optional<User>{
      User{sqlite3_last_insert_rowid(db_), email, password_hash, now, subscription_id, expires_at}};
}

Result<std::optional<User>> SqliteStore::find_user(const std::string& email) {
  std::lock_guard lock(mu_);
  Stmt s(db_, (std::string("SELECT ") + kUserColumns + " FROM users WHERE email_key = ?1").c_str());
  if (!s.ok()) return db_error(db_, "sign-in");
  s.bind(1, ascii_lower(email));
  const int rc = s.step();
  if (rc == SQLITE_ROW) return std::optional<User>{read_user(s)};
  if (rc != SQLITE_DONE) return db_error(db_, "sign-in");
  return std::optional<User>{};
}

Status SqliteStore::add_session(const std::string& token_digest, std::int64_t user_id,
                                std::int64_t now, std::int64_t expires_at) {
  std::lock_guard lock(mu_);
  // Expired sessions are of no use to anyone; drop them while we are writing anyway.
  Stmt purge(db_, "DELETE FROM sessions WHERE expires_at <= ?1");
  if (!purge.ok()) return db_error(db_, "session");
  purge.bind(1, now);
  if (purge.step() != SQLITE_DONE) return db_error(db_, "session");
  Stmt s(
      db_,
      "INSERT INTO sessions(token_hash, user_id, created_at, expires_at) VALUES (?1, ?2, ?3, ?4)");
  if (!s.ok()) return db_error(db_, "session");
  s.bind(1, token_digest);
  s.bind(2, user_id);
  s.bind(3, now);
  s.bind(4, expires_at);
  if (s.step() != SQLITE_DONE) return db_error(db_, "session");
  return {};
}

Result<std::optional<User>> SqliteStore::user_for_session(const std::string& token_digest,
                                                          std::int64_t now) {
  std::lock_guard lock(mu_);
  Stmt s(db_, kSessionUserQuery);
  if (!s.ok()) return db_error(db_, "session");
  s.bind(1, token_digest);
  s.bind(2, now);
  const int rc = s.step();
  if (rc == SQLITE_ROW) return std::optional<User>{read_user(s)};
  if (rc != SQLITE_DONE) return db_error(db_, "session");
  return std::optional<User>{};
}

Result<bool> SqliteStore::end_session(const std::string& token_digest) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "DELETE FROM sessions WHERE token_hash = ?1");
  if (!s.ok()) return db_error(db_, "log-out");
  s.bind(1, token_digest);
  if (s.step() != SQLITE_DONE) return db_error(db_, "log-out");
  return sqlite3_changes(db_) > 0;
}

Result<FeedState> SqliteStore::feed_state(const std::string& url) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT key, value FROM meta WHERE key IN (?1, ?2)");
  if (!s.ok()) return db_error(db_, "feed");
  s.bind(1, "feed-etag:" + url);
  s.bind(2, "feed-modified:" + url);
  FeedState state;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    (s.text(0).rfind("feed-etag:", 0) == 0 ? state.etag : state.last_modified) = s.text(1);
  }
  if (rc != SQLITE_DONE) return db_error(db_, "feed");
  return state;
}

Status SqliteStore::set_feed_state(const std::string& url, const FeedState& state) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)");
  if (!s.ok()) return db_error(db_, "feed");
  for (const auto& [k, v] :
       {std::pair{"feed-etag:" + url, state.etag}, {"feed-modified:" + url, state.last_modified}}) {
    s.bind(1, k);
    s.bind(2, v);
    if (s.step() != SQLITE_DONE) return db_error(db_, "feed");
    s.reset();
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return make_error("cannot open database " + file.string() + ": " + why);
  }
  auto store = std::make_unique<SqliteStore>(db, file);
  // An import may run while the server answers: wait for the other writer instead of failing.
  sqlite3_busy_timeout(db, 10'000);
  if (auto s = store->init_schema(); !s) return Error{s.error()};
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace halvorn::services
