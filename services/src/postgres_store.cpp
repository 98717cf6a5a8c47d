// The shared store: one PostgreSQL database that several instances of the services use at once,
// optionally with streaming replicas that answer the hash check's reads. Each instance keeps a
// small pool of connections per server; every statement is parameterised.

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "store.h"
#include "store_rows.h"

namespace halvorn::services {

namespace {

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Version 1: the tables. Each later entry migrates from the one before it.
constexpr const char* kPostgresMigrations[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS hashes(
  sha256 TEXT PRIMARY KEY,
  size BIGINT,
  verdict TEXT NOT NULL,
  sig_id TEXT NOT NULL,
  name TEXT NOT NULL,
  family TEXT NOT NULL,
  category TEXT NOT NULL,
  severity TEXT NOT NULL,
  recommended_action TEXT NOT NULL,
  source TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users(
  id BIGSERIAL PRIMARY KEY,
  email TEXT NOT NULL,
  email_key TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  subscription_id TEXT NOT NULL UNIQUE,
  expires_at BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  token_hash TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL);
)sql",
    // Version 2: expired sessions are purged on every sign-in; find them without a full scan.
    R"sql(
CREATE INDEX IF NOT EXISTS sessions_expires_at ON sessions(expires_at);
CREATE INDEX IF NOT EXISTS sessions_user_id ON sessions(user_id);
)sql",
    // Version 3: digests keyed by their 32 bytes (half the index, and compared as bytes rather
    // than by the database's collation). A key that is not hexadecimal stops the migration.
    R"sql(
ALTER TABLE hashes ALTER COLUMN sha256 TYPE bytea USING decode(sha256, 'hex');
ALTER TABLE hashes ADD CONSTRAINT hashes_sha256_is_a_digest CHECK (octet_length(sha256) = 32);
)sql",
    // Version 4: the version each row last changed in, so the published list's updates name
    // what changed since a version. Changes before the upgrade were not recorded: updates start
    // from the version the database had then.
    R"sql(
ALTER TABLE hashes ADD COLUMN changed_in BIGINT NOT NULL DEFAULT 0;
CREATE INDEX hashes_changed_in ON hashes(changed_in);
INSERT INTO meta(key, value) SELECT 'list_since', value FROM meta WHERE key = 'db_version'
  ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;
)sql",
};
// Entry v takes a database from version v to v + 1, so a new migration goes at the end of the
// array and kStoreSchemaVersion rises with it.
static_assert(std::size(kPostgresMigrations) == kStoreSchemaVersion);

// Serialises schema changes between instances starting at the same time.
constexpr const char* kSchemaLockKey = "7283469120";

// The limit holds for one pool, and the primary and each replica have their own: with two replicas
// an instance can hold up to 48 connections.
constexpr std::size_t kMaxConnections = 16;

// The hash check's one statement: the version and the known ones among the digests, read in one
// snapshot. The version comes in every row, and in one row of NULL hash columns when none is
// known. Digests go as a binary bytea[] and rows come back binary, so no hexadecimal is written
// or parsed on either side.
constexpr const char* kLookupName = "halvorn_lookup";
// The column order is a contract: the version is column 0 and the ten hash columns follow from
// column 1, which BinaryHashRow makes up for by adding one. Adding or moving a column here means
// changing the row reader too.
constexpr const char* kLookupSql =
    "SELECT m.value, h.sha256, h.size, h.verdict, h.sig_id, h.name, h.family, h.category, "
    "h.severity, h.recommended_action, h.source FROM meta m LEFT JOIN hashes h ON h.sha256 = "
    "ANY($1::bytea[]) WHERE m.key = 'db_version'";
// The parameter's type is given when the statement is prepared, and the element type is repeated
// inside the binary array; the two must agree or the server refuses the value.
constexpr Oid kByteaArrayOid = 1001;
constexpr Oid kByteaOid = 17;

// The text belongs to the last operation on the connection, so it has to be read before another
// command runs. The `fail` helpers below depend on that: their argument is built before they send
// ROLLBACK.
std::string pg_message(PGconn* conn) {
  std::string m = PQerrorMessage(conn);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// One row of a text result, read the way the shared row readers expect.
struct PgRow {
  // The row borrows the result and must not outlive it.
  PGresult* result;
  int row;
  std::string text(int col) const { return PQgetvalue(result, row, col); }
  // libpq gives an empty string for NULL, on which stoll throws, so a nullable column needs
  // is_null first.
  std::int64_t int64(int col) const { return std::stoll(PQgetvalue(result, row, col)); }
  bool is_null(int col) const { return PQgetisnull(result, row, col) != 0; }
};

// PostgreSQL's binary formats are big-endian whatever the host is: 17 becomes the bytes 00 00 00
// 11.
void put_be32(std::string& out, std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v >> 24),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  out.append(reinterpret_cast<const char*>(b), 4);
}

std::uint64_t be64(const char* p) {
  std::uint64_t v = 0;
  // Without the cast, a byte of 0x80 or more could be sign-extended and overwrite the higher bits.
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// The binary form of a one-dimensional bytea[] (as array_send writes it).
std::string bytea_array(const std::vector<Digest>& digests) {
  std::string out;
  // Five 32-bit words of header make 20 bytes, and each digest adds a 4-byte length and its 32
  // bytes, so two digests take 92. An empty array has zero dimensions and stops after three words,
  // 12 bytes.
  out.reserve(20 + digests.size() * 36);
  put_be32(out, digests.empty() ? 0 : 1);  // dimensions
  put_be32(out, 0);                        // no NULL elements
  put_be32(out, kByteaOid);
  if (!digests.empty()) {
    put_be32(out, static_cast<std::uint32_t>(digests.size()));
    put_be32(out, 1);  // the lower bound
  }
  for (const auto& d : digests) {
    put_be32(out, static_cast<std::uint32_t>(d.size()));
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  return out;
}

std::optional<Digest> binary_digest(PGresult* r, int row, int col) {
  // The lookup's row for "nothing known" has a NULL digest and ends up here as an empty optional,
  // which callers skip.
  if (PQgetisnull(r, row, col) || PQgetlength(r, row, col) != 32) return std::nullopt;
  Digest d;
  std::memcpy(d.data(), PQgetvalue(r, row, col), d.size());
  return d;
}

// One row of the lookup's binary result, from its hash columns on (the first is the version).
struct BinaryHashRow {
  // Column numbers given to these methods count from the digest, as the shared reader expects; the
  // + 1 steps over the leading column. As with PgRow, the result must outlive the row.
  PGresult* result;
  int row;
  std::string text(int col) const {
    if (col == 0) {
      // The digest arrives as 32 raw bytes and is turned back into hexadecimal, the form a record
      // carries.
      auto d = binary_digest(result, row, 1);
      return d ? digest_hex(*d) : std::string();
    }
    // The length comes from libpq rather than from a terminator, as is right for a binary value.
    return std::string(PQgetvalue(result, row, col + 1),
                       static_cast<std::size_t>(PQgetlength(result, row, col + 1)));
  }
  std::int64_t int64(int col) const {
    // A BIGINT in binary form is exactly eight bytes, so this fits BIGINT columns and would read
    // past the value of a narrower type.
    return static_cast<std::int64_t>(be64(PQgetvalue(result, row, col + 1)));
  }
  bool is_null(int col) const { return PQgetisnull(result, row, col + 1) != 0; }
};

// One field of COPY's text format.
void copy_field(std::string& out, const std::string& value) {
  // Tabs separate COPY's columns, newlines its rows, and a backslash starts an escape. Escaping
  // the backslash also keeps a value that reads \N from being taken for NULL.
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

// Runs one statement with text parameters; an error names `what`.
Result<PgResult> run(PGconn* conn, const std::string& what, const char* sql,
                     const std::vector<std::string>& params = {},
                     const std::vector<bool>& nulls = {}) {
  // The pointers refer to the strings in `params`, which stay in place for the whole call. An
  // index beyond the end of `nulls` counts as not NULL.
  std::vector<const char*> values;
  values.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    values.push_back(i < nulls.size() && nulls[i] ? nullptr : params[i].c_str());
  }
  // This call accepts a single statement, which is why the migrations go through PQexec instead.
  // The final 0 asks for text results.
  PgResult r(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0),
             PQclear);
  const auto status = PQresultStatus(r.get());
  // COPY_IN counts as success because the import starts its COPY through this function; the
  // connection then waits for data.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_COPY_IN) {
    return make_error("database error (" + what + "): " + pg_message(conn));
  }
  return r;
}

// The connections to one server (the primary or a replica). A connection is opened when none is
// idle, up to a limit, and dropped when it broke or was left inside a transaction.
class PgPool {
  // Passed around by value: the flag travels with the connection from the pool to the lease and
  // back, so a statement prepared once stays known.
  struct Conn {
    PGconn* conn;
    bool prepared;  // the lookup statement is ready on it
  };

 public:
  explicit PgPool(std::string url) : url_(std::move(url)) {}
  // Only idle connections are closed here. A lease keeps a reference to its pool, so it must be
  // gone before the pool is.
  ~PgPool() {
    for (const Conn& c : idle_) PQfinish(c.conn);
  }
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // Holds one connection for as long as it lives and returns it in its destructor, so an early
  // return on an error cannot lose a slot. It cannot be copied, since that would return the
  // connection twice.
  class Lease {
   public:
    Lease(PgPool& pool, Conn conn) : pool_(pool), conn_(conn) {}
    ~Lease() { pool_.give_back(conn_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PGconn* get() const { return conn_.conn; }
    // Prepares the lookup the first time this connection runs it (once the schema has it).
    Status prepare_lookup() {
      if (conn_.prepared) return {};
      // A prepared statement belongs to its server session, so each connection needs its own. When
      // preparing fails the flag stays false and the next use tries again.
      PgResult r(PQprepare(conn_.conn, kLookupName, kLookupSql, 1, &kByteaArrayOid), PQclear);
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
        return make_error("database error (lookup): " + pg_message(conn_.conn));
      conn_.prepared = true;
      return {};
    }

   private:
    PgPool& pool_;
    Conn conn_;
  };

  Result<std::unique_ptr<Lease>> lease() {
    std::unique_lock lock(mu_);
    // Waits without a time limit until a connection comes back or a slot is free. A thread that
    // already holds a lease should not ask for another: with the pool used up, it could wait for
    // itself.
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < kMaxConnections; });
    if (!idle_.empty()) {
      // The connection returned last goes out first.
      Conn c = idle_.back();
      idle_.pop_back();
      return std::make_unique<Lease>(*this, c);
    }
    // The slot is counted before the lock is released, so slow connects run side by side without
    // passing the limit, and other threads can still return connections meanwhile.
    ++open_;
    lock.unlock();
    PGconn* c = PQconnectdb(url_.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      const std::string why = pg_message(c);
      PQfinish(c);
      // The failed attempt gives its slot back and wakes a waiter, which would otherwise sleep on
      // although it may now open a connection.
      std::lock_guard relock(mu_);
      --open_;
      cv_.notify_one();
      return make_error("cannot connect to the database: " + why);
    }
    return std::make_unique<Lease>(*this, Conn{c, false});
  }

 private:
  void give_back(Conn conn) {
    std::lock_guard lock(mu_);
    // Closing a connection that is still inside a transaction makes the server roll it back, so
    // the next user cannot inherit half-done work or its locks.
    if (PQstatus(conn.conn) == CONNECTION_OK && PQtransactionStatus(conn.conn) == PQTRANS_IDLE) {
      idle_.push_back(conn);
    } else {
      PQfinish(conn.conn);  // broken, or left inside a transaction: a fresh one replaces it
      --open_;
    }
    // Either branch makes room for one waiter: an idle connection or a free slot.
    cv_.notify_one();
  }

  std::string url_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> idle_;
  // Counts leased and idle connections and those still being opened, so it is at least
  // idle_.size() and at most kMaxConnections. Guarded by mu_, as idle_ is.
  std::size_t open_ = 0;
};

// Versions wrap inside 32 bits; of two, the one less than half the range ahead is the newer.
bool older(std::uint32_t a, std::uint32_t b) {
  // The unsigned difference is read as signed: for 4294967295 and 1 it is 4294967294, or -2, so
  // the version before the wrap is older. Equal versions give 0, which is not older.
  return static_cast<std::int32_t>(a - b) < 0;
}

// Everything but the hash lookup runs on the primary; lookup_hashes may be answered by a replica,
// provided it is not known to be behind. To judge that, the store remembers the newest version it
// has seen from any of its reads.
class PostgresStore final : public Store {
  using Clock = std::chrono::steady_clock;

 public:
  PostgresStore(const std::string& url, const std::vector<std::string>& replica_urls)
      : primary_(url) {
    // No connection is opened here; a pool connects on its first lease. Replicas are held by
    // pointer because their mutexes cannot be moved, which also keeps the pointers from
    // usable_replicas valid.
    for (const auto& r : replica_urls) replicas_.push_back(std::make_unique<Replica>(r));
  }
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  Status init_schema();

  Result<HashLookup> lookup_hashes(const std::vector<Digest>& digests) override;
  Result<std::uint32_t> scan_hashes(
      const std::function<void(const Digest&, const HashRecord&)>& each) override;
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
  // A streaming replica: skipped for a while after it failed, and until it has caught up once
  // it was found behind.
  struct Replica {
    explicit Replica(const std::string& url) : pool(url), shown(redacted_url(url)) {}
    PgPool pool;
    // The redacted form of the URL, for the log.
    std::string shown;
    std::mutex mu;
    // This and the two fields below are guarded by mu. The initial value lies in the past, so a
    // new replica is tried at once.
    Clock::time_point skip_until{};
    std::chrono::milliseconds backoff{0};
    // Remembers that the skip has been logged, so an outage gives one line when it starts and one
    // when it ends.
    bool skipped = false;
  };

  Result<std::unique_ptr<PgPool::Lease>> lease() { return primary_.lease(); }
  Result<std::uint32_t> read_schema_version(PGconn* conn);
  // Runs `read` in one read-only snapshot of the primary, with the version of that state.
  template <typename T>
  Result<T> in_one_state(const std::function<Result<T>(PGconn*, std::uint32_t)>& read);
  Result<HashLookup> lookup_on(PgPool& pool, const std::vector<Digest>& digests);
  // The replicas to try now, in turn (a different one first each time).
  std::vector<Replica*> usable_replicas();
  void skip(Replica& r, const std::string& why, std::chrono::milliseconds backoff);
  void recovered(Replica& r);
  // Learns the primary's version, at most once a second: a replica behind it is skipped.
  void check_primary();
  void saw_version(std::uint32_t v);

  PgPool primary_;
  std::vector<std::unique_ptr<Replica>> replicas_;
  std::atomic<std::size_t> next_replica_{0};
  // Means something only once newest_known_ is true. The two are atomics, so lookups can compare
  // versions without a lock.
  std::atomic<std::uint32_t> newest_{0};
  std::atomic<bool> newest_known_{false};
  std::mutex check_mu_;
  // Guarded by check_mu_.
  Clock::time_point checked_at_{};
};

Result<std::uint32_t> PostgresStore::read_schema_version(PGconn* conn) {
  auto r = run(conn, "schema", "SELECT value FROM meta WHERE key = 'schema_version'");
  if (!r) return Error{r.error()};
  // A meta table without this row belongs to a new database; version 0 makes init_schema run the
  // migrations from the first one and add the seed.
  if (PQntuples(r->get()) == 0) return 0u;
  return parse_schema_version(PQgetvalue(r->get(), 0, 0));
}

// Brings the primary to the current schema in one transaction: take the lock, read the version,
// run the missing migrations, record the new version. A failure on the way rolls the lot back, so
// no half-migrated schema remains.
Status PostgresStore::init_schema() {
  auto l = lease();
  if (!l) return Error{l.error()};
  PGconn* c = (*l)->get();
  auto fail = [&](const std::string& e) -> Status {
    PQclear(PQexec(c, "ROLLBACK"));
    return make_error(e);
  };
  // Keeps "already exists" notices from the IF NOT EXISTS statements quiet. It is set for the
  // session, outside the transaction, and so stays on this pooled connection.
  if (auto r = run(c, "schema", "SET client_min_messages = warning"); !r) return Error{r.error()};
  if (auto r = run(c, "begin", "BEGIN"); !r) return Error{r.error()};
  if (auto r = run(c, "schema",
                   (std::string("SELECT pg_advisory_xact_lock(") + kSchemaLockKey + ")").c_str());
      !r) {
    return fail(r.error());
  }
  if (auto r = run(c, "schema",
                   "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
      !r) {
    return fail(r.error());
  }
  // Read after the lock is held: an instance that had to wait must see what the one before it
  // committed, or it would run the same migrations again.
  auto version = read_schema_version(c);
  if (!version) return fail(version.error());
  if (auto s = check_schema_version(*version); !s) return fail(s.error());
  // A database at version 2 runs entries 2 and 3 and ends at version 4; one that is up to date
  // runs none.
  for (std::uint32_t v = *version; v < kStoreSchemaVersion; ++v) {
    // An entry holds several statements, which PQexec accepts in one string. They run inside the
    // transaction opened above.
    PgResult r(PQexec(c, kPostgresMigrations[v]), PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      return fail("database error (schema): " + pg_message(c));
  }
  if (auto r = run(c, "schema",
                   "INSERT INTO meta(key, value) VALUES ('schema_version', $1) "
                   "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                   {std::to_string(kStoreSchemaVersion)});
      !r) {
    return fail(r.error());
  }
  // `version` still holds what was read before the migrations, so 0 marks a database made just
  // now.
  if (*version == 0) {
    // A new database: start the version clients see, and seed the test file.
    const HashRecord s = seed_record();
    // A plain INSERT is enough: migration 4 copies db_version into list_since, but a new database
    // has no db_version for it to copy. Both start at 1, and the seed row is tagged with the same
    // version.
    if (auto r =
            run(c, "seed",
                "INSERT INTO meta(key, value) VALUES ('db_version', '1'), ('list_since', '1')");
        !r)
      return fail(r.error());
    if (auto r = run(
            c, "seed",
            "INSERT INTO hashes(sha256, size, verdict, sig_id, name, family, category, severity, "
            "recommended_action, source, changed_in) VALUES (decode($1, 'hex'), $2, $3, $4, $5, "
            "$6, "
            "$7, $8, $9, $10, 1)",
            {s.sha256, std::to_string(*s.size), s.verdict, s.signature.id, s.signature.name,
             s.signature.family, s.signature.category, s.signature.severity, s.recommended_action,
             s.source});
        !r) {
      return fail(r.error());
    }
  }
  if (auto r = run(c, "commit", "COMMIT"); !r) return Error{r.error()};
  return {};
}

Result<HashLookup> PostgresStore::lookup_on(PgPool& pool, const std::vector<Digest>& digests) {
  auto l = pool.lease();
  if (!l) return Error{l.error()};
  if (auto s = (*l)->prepare_lookup(); !s) return Error{s.error()};
  PGconn* c = (*l)->get();
  const std::string array = bytea_array(digests);
  const char* values[] = {array.data()};
  // The array contains zero bytes, so its length is passed explicitly; the format 1 marks it as
  // binary, and the last argument asks for binary rows.
  const int lengths[] = {static_cast<int>(array.size())};
  const int formats[] = {1};
  PgResult r(PQexecPrepared(c, kLookupName, 1, values, lengths, formats, 1), PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
    return make_error("database error (lookup): " + pg_message(c));
  const int rows = PQntuples(r.get());
  // The LEFT JOIN yields the version row even when no digest is known, so an empty result means
  // that meta has no db_version.
  if (rows == 0) return make_error("database error (lookup): no version recorded");
  HashLookup out;
  const std::string version(PQgetvalue(r.get(), 0, 0),
                            static_cast<std::size_t>(PQgetlength(r.get(), 0, 0)));
  // The value column is TEXT, and text in binary format is just its characters, so the version is
  // still parsed as decimal digits.
  auto parsed = parse_schema_version(version);
  if (!parsed) return make_error("database error (lookup): the version is not a number");
  out.db_version = *parsed;
  // The server returns rows in no particular order; the map lets the answer follow the order of
  // the request.
  std::unordered_map<Digest, HashRecord, DigestHash> by_digest;
  for (int i = 0; i < rows; ++i) {
    if (auto d = binary_digest(r.get(), i, 1))
      by_digest.emplace(*d, read_hash(BinaryHashRow{r.get(), i}));
  }
  out.found.reserve(by_digest.size());
  for (const auto& d : digests) {
    if (auto it = by_digest.find(d); it != by_digest.end()) {
      out.found.push_back(std::move(it->second));
      // Removing the entry makes a digest asked for twice appear once: for A, B, A with only A
      // known, the result holds one A.
      by_digest.erase(it);
    }
  }
  return out;
}

void PostgresStore::saw_version(std::uint32_t v) {
  // The remembered version moves forward only: with 7 known, a late 5 changes nothing. When
  // another thread gets in first, the exchange reloads `known` and the test runs again. The flag
  // is set after the value, so whoever sees the flag finds a version there.
  std::uint32_t known = newest_.load();
  while ((!newest_known_ || older(known, v)) && !newest_.compare_exchange_weak(known, v)) {
  }
  newest_known_ = true;
}

void PostgresStore::check_primary() {
  {
    std::lock_guard lock(check_mu_);
    const auto now = Clock::now();
    if (now - checked_at_ < std::chrono::seconds(1)) return;
    // The time is noted before the query and the lock released, so other lookups pass by without
    // waiting, and a primary that is down is also asked at most once a second.
    checked_at_ = now;
  }
  // When the primary cannot be reached the replicas go on answering with what they have.
  if (auto v = db_version()) saw_version(*v);
}

std::vector<PostgresStore::Replica*> PostgresStore::usable_replicas() {
  std::vector<Replica*> out;
  if (replicas_.empty()) return out;
  // The counter moves the starting point: with three replicas and a count of 4, the order is 1, 2,
  // 0. Load is spread and each usable replica still gets its turn.
  const std::size_t first = next_replica_++ % replicas_.size();
  const auto now = Clock::now();
  for (std::size_t i = 0; i < replicas_.size(); ++i) {
    Replica& r = *replicas_[(first + i) % replicas_.size()];
    std::lock_guard lock(r.mu);
    if (now >= r.skip_until) out.push_back(&r);
  }
  return out;
}

// Takes a replica out of use for `backoff` and logs the reason only when it was in use before. The
// log call comes after the lock is released, so other lookups do not wait for it.
void PostgresStore::skip(Replica& r, const std::string& why, std::chrono::milliseconds backoff) {
  bool first;
  {
    std::lock_guard lock(r.mu);
    r.skip_until = Clock::now() + backoff;
    r.backoff = backoff;
    first = !r.skipped;
    r.skipped = true;
  }
  if (first) log("[SERVICES] replica " + r.shown + " skipped: " + why);
}

// Resets the backoff, so the next failure starts again from one second. It leaves skip_until
// alone, so a skip that another request has just set still runs its course.
void PostgresStore::recovered(Replica& r) {
  bool was;
  {
    std::lock_guard lock(r.mu);
    was = r.skipped;
    r.skipped = false;
    r.backoff = std::chrono::milliseconds(0);
  }
  if (was) log("[SERVICES] replica " + r.shown + " answers again");
}

// Tries the usable replicas in turn and takes the first answer that is not out of date; when none
// gives one, the primary decides, and its error is the one the caller sees.
Result<HashLookup> PostgresStore::lookup_hashes(const std::vector<Digest>& digests) {
  if (!replicas_.empty()) {
    check_primary();
    for (Replica* r : usable_replicas()) {
      auto found = lookup_on(r->pool, digests);
      if (!found) {
        std::chrono::milliseconds backoff;
        {
          std::lock_guard lock(r->mu);
          // Doubles the last wait within its bounds: repeated failures give 1, 2, 4, 8, 16 and
          // then 30 seconds.
          backoff = std::clamp(r->backoff * 2, std::chrono::milliseconds(1000),
                               std::chrono::milliseconds(30'000));
        }
        skip(*r, found.error(), backoff);
        continue;
      }
      // Behind the primary: its answer would miss what was imported since. Checked again a
      // second later.
      if (newest_known_ && older(found->db_version, newest_.load())) {
        skip(*r,
             "behind the primary (version " + std::to_string(found->db_version) + " of " +
                 std::to_string(newest_.load()) + ")",
             std::chrono::milliseconds(1000));
        continue;
      }
      saw_version(found->db_version);
      recovered(*r);
      return found;
    }
  }
  auto found = lookup_on(primary_, digests);
  if (found) saw_version(found->db_version);
  return found;
}

template <typename T>
Result<T> PostgresStore::in_one_state(
    const std::function<Result<T>(PGconn*, std::uint32_t)>& read) {
  // Runs on the primary and holds one connection until `read` is done, so a slow callback keeps a
  // slot busy. `read` must use the connection it is given and leave the transaction open.
  auto l = lease();
  if (!l) return Error{l.error()};
  PGconn* c = (*l)->get();
  auto fail = [&](const std::string& e) -> Result<T> {
    PQclear(PQexec(c, "ROLLBACK"));
    return make_error(e);
  };
  // REPEATABLE READ gives the statements that follow one snapshot, so the version read first fits
  // the rows read later, even when an import commits in between.
  if (auto r = run(c, "scan", "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !r)
    return Error{r.error()};
  auto version = run(c, "scan", "SELECT value FROM meta WHERE key = 'db_version'");
  if (!version) return fail(version.error());
  if (PQntuples(version->get()) != 1) return fail("database error (scan): no version recorded");
  auto parsed = parse_schema_version(PQgetvalue(version->get(), 0, 0));
  if (!parsed) return fail("database error (scan): the version is not a number");
  // Rows may already have been passed to the caller's callback when this or the COMMIT fails, so a
  // caller must drop what it collected when it gets an error.
  auto out = read(c, *parsed);
  if (!out) return fail(out.error());
  if (auto r = run(c, "scan", "COMMIT"); !r) return Error{r.error()};
  saw_version(*parsed);
  return out;
}

// Streams a query's rows (binary) a batch at a time inside the current transaction, so memory
// stays small however many there are.
Status each_row(PGconn* c, const std::string& query,
                const std::function<void(PGresult*, int)>& row) {
  // A cursor of this kind exists only inside a transaction, so callers must have begun one.
  // `query` goes into the statement as it is and must be fixed text, never input.
  if (auto r = run(c, "scan", ("DECLARE rows_of_one_state NO SCROLL CURSOR FOR " + query).c_str());
      !r)
    return Error{r.error()};
  for (;;) {
    // With 120000 rows this fetches 50000, 50000 and 20000, and the empty fetch after that ends
    // the loop.
    PgResult r(PQexecParams(c, "FETCH FORWARD 50000 FROM rows_of_one_state", 0, nullptr, nullptr,
                            nullptr, nullptr, 1),
               PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
      return make_error("database error (scan): " + pg_message(c));
    const int rows = PQntuples(r.get());
    if (rows == 0) break;
    // The result is freed at the end of the batch, so the callback must copy what it wants to
    // keep.
    for (int i = 0; i < rows; ++i) row(r.get(), i);
  }
  // Frees the cursor's fixed name, so another scan could run in the same transaction.
  if (auto r = run(c, "scan", "CLOSE rows_of_one_state"); !r) return Error{r.error()};
  return {};
}

Result<std::uint32_t> PostgresStore::scan_hashes(
    const std::function<void(const Digest&, const HashRecord&)>& each) {
  return in_one_state<std::uint32_t>(
      [&](PGconn* c, std::uint32_t version) -> Result<std::uint32_t> {
        // A first column in place of the lookup's version, so the lookup's row reader fits.
        const std::string query = std::string("SELECT 0, ") + kHashColumns + " FROM hashes";
        auto s = each_row(c, query, [&](PGresult* r, int i) {
          // The record is a temporary that lasts for the call of `each`.
          if (auto d = binary_digest(r, i, 1)) each(*d, read_hash(BinaryHashRow{r, i}));
        });
        if (!s) return Error{s.error()};
        return version;
      });
}

Result<std::uint32_t> PostgresStore::scan_known_bad(
    const std::function<void(const Digest&, const std::string&)>& each) {
  return in_one_state<std::uint32_t>(
      [&](PGconn* c, std::uint32_t version) -> Result<std::uint32_t> {
        // The digest is column 0 and the name column 1 here, with no leading version, so the row
        // is read directly rather than through BinaryHashRow.
        auto s = each_row(c, std::string("SELECT sha256, name FROM hashes WHERE ") + kListedVerdict,
                          [&](PGresult* r, int i) {
                            if (auto d = binary_digest(r, i, 0))
                              each(*d, std::string(PQgetvalue(r, i, 1),
                                                   static_cast<std::size_t>(PQgetlength(r, i, 1))));
                          });
        if (!s) return Error{s.error()};
        return version;
      });
}

Result<ChangesSince> PostgresStore::changed_since(std::uint32_t since,
                                                  const std::function<void(const Digest&)>& each) {
  return in_one_state<ChangesSince>([&](PGconn* c, std::uint32_t version) -> Result<ChangesSince> {
    auto first = run(c, "list", "SELECT value::bigint FROM meta WHERE key = 'list_since'");
    if (!first) return Error{first.error()};
    if (PQntuples(first->get()) != 1) return make_error("database error (list): no start recorded");
    const auto from = std::stoull(PQgetvalue(first->get(), 0, 0));
    // With a recorded start of 10 and a current version of 15, asking from 9 or 16 returns false
    // without calling `each`, as the changes cannot be told. Asking from 15 returns true with no
    // digests. After the version wraps, a `since` from before the wrap is larger than the current
    // version and also gets false.
    if (since < from || since > version) return ChangesSince{version, false};
    const std::string value = std::to_string(since);
    // The parameter goes as text and the server casts it, while the digests come back as binary.
    const char* values[] = {value.c_str()};
    PgResult r(PQexecParams(c, "SELECT sha256 FROM hashes WHERE changed_in > $1::bigint", 1,
                            nullptr, values, nullptr, nullptr, 1),
               PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
      return make_error("database error (list): " + pg_message(c));
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      if (auto d = binary_digest(r.get(), i, 0)) each(*d);
    }
    return ChangesSince{version, true};
  });
}

Result<UpsertCounts> PostgresStore::upsert_hashes(const std::vector<HashRecord>& records) {
  UpsertCounts counts;
  // Nothing to import leaves the database untouched, and the code below can rely on there being a
  // last record to send the final batch.
  if (records.empty()) return counts;
  auto l = lease();
  if (!l) return Error{l.error()};
  PGconn* c = (*l)->get();
  // ROLLBACK also removes the scratch table and releases the lock on the version, so a failed
  // import leaves no trace and the connection can go back to the pool.
  auto fail = [&](const std::string& e) -> Result<UpsertCounts> {
    PQclear(PQexec(c, "ROLLBACK"));
    return make_error(e);
  };
  if (auto r = run(c, "begin", "BEGIN"); !r) return Error{r.error()};
  // The version this import makes when it changes anything, read under a lock on it: another
  // import waits here, so no two imports tag their rows with one version.
  auto current =
      run(c, "import", "SELECT value::bigint FROM meta WHERE key = 'db_version' FOR UPDATE");
  if (!current) return fail(current.error());
  if (PQntuples(current->get()) != 1) return fail("database error (import): no version recorded");
  // Steps through 1 to 4294967295 and leaves out 0: 7 becomes 8, 4294967294 becomes 4294967295,
  // and 4294967295 becomes 1.
  const std::string next =
      std::to_string(std::stoull(PQgetvalue(current->get(), 0, 0)) % 4294967295 + 1);
  // The rows travel in one COPY into a scratch table, then merge in one statement: a million
  // rows take seconds instead of a million round trips.
  if (auto r = run(c, "import",
                   "CREATE TEMP TABLE incoming (ord BIGINT, sha256 TEXT, size BIGINT, verdict "
                   "TEXT, sig_id TEXT, "
                   "name TEXT, family TEXT, category TEXT, severity TEXT, recommended_action TEXT, "
                   "source TEXT) "
                   "ON COMMIT DROP");
      !r) {
    return fail(r.error());
  }
  // From here until the end of the copy the connection accepts copy data, not other statements.
  // The scratch table is private to this session and dropped at commit, so its fixed name can be
  // used again by the next import.
  if (auto r = run(c, "import", "COPY incoming FROM STDIN"); !r) return fail(r.error());
  std::string batch;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const HashRecord& h = records[i];
    // The record's position, by which the merge finds the last of several records for one digest.
    // The fields must follow in the order of the scratch table's columns.
    batch += std::to_string(i);
    for (const std::string* f : {&h.sha256}) {
      batch += '\t';
      copy_field(batch, *f);
    }
    batch += '\t';
    // A bare \N is COPY's mark for NULL; it is added directly because copy_field would double its
    // backslash.
    batch += h.size ? std::to_string(*h.size) : std::string("\\N");
    for (const std::string* f :
         {&h.verdict, &h.signature.id, &h.signature.name, &h.signature.family,
          &h.signature.category, &h.signature.severity, &h.recommended_action, &h.source}) {
      batch += '\t';
      copy_field(batch, *f);
    }
    batch += '\n';
    // Sends whenever the batch has grown past 1 MiB and after the last record, which keeps memory
    // small during a large import.
    if (batch.size() > (1u << 20) || i + 1 == records.size()) {
      if (PQputCopyData(c, batch.data(), static_cast<int>(batch.size())) != 1) {
        return fail("database error (import): " + pg_message(c));
      }
      batch.clear();
    }
  }
  if (PQputCopyEnd(c, nullptr) != 1) return fail("database error (import): " + pg_message(c));
  // The server reports a bad row only now. The results must be read until libpq returns null
  // before the connection takes another statement; on an early exit, the PQexec in `fail` discards
  // what is left.
  for (PGresult* r; (r = PQgetResult(c)) != nullptr;) {
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) return fail("database error (import): " + pg_message(c));
  }
  // A digest listed twice counts once, with its last record.
  auto merged = run(c, "import", R"sql(
WITH src AS (
  SELECT DISTINCT ON (sha256) * FROM incoming ORDER BY sha256, ord DESC),
up AS (
  INSERT INTO hashes(sha256, size, verdict, sig_id, name, family, category, severity, recommended_action, source, changed_in)
  SELECT decode(sha256, 'hex'), size, verdict, sig_id, name, family, category, severity, recommended_action, source, $1::bigint FROM src
  ON CONFLICT (sha256) DO UPDATE SET
    size = EXCLUDED.size, verdict = EXCLUDED.verdict, sig_id = EXCLUDED.sig_id, name = EXCLUDED.name,
    family = EXCLUDED.family, category = EXCLUDED.category, severity = EXCLUDED.severity,
    recommended_action = EXCLUDED.recommended_action, source = EXCLUDED.source,
    changed_in = EXCLUDED.changed_in
  WHERE (hashes.size, hashes.verdict, hashes.sig_id, hashes.name, hashes.family, hashes.category,
         hashes.severity, hashes.recommended_action, hashes.source)
    IS DISTINCT FROM (EXCLUDED.size, EXCLUDED.verdict, EXCLUDED.sig_id, EXCLUDED.name, EXCLUDED.family,
                      EXCLUDED.category, EXCLUDED.severity, EXCLUDED.recommended_action, EXCLUDED.source)
  RETURNING (xmax = 0) AS inserted)
SELECT count(*) FILTER (WHERE inserted), count(*) FILTER (WHERE NOT inserted) FROM up
)sql",
                    {next});
  if (!merged) return fail(merged.error());
  // A new row has xmax = 0 and counts as added. A row whose fields are all equal is held back by
  // the WHERE clause, keeps its old changed_in and is not returned at all.
  counts.added = std::stoull(PQgetvalue(merged->get(), 0, 0));
  counts.changed = std::stoull(PQgetvalue(merged->get(), 0, 1));
  // What is left over includes repeated records: five records for four digests, with two added and
  // one changed, give 2 unchanged, one of them the repeat.
  counts.unchanged = records.size() - counts.added - counts.changed;
  // An import that changes nothing leaves the version alone. Otherwise it commits together with
  // the rows tagged with it, so a reader sees both or neither.
  if (counts.added + counts.changed > 0) {
    // The version wraps inside the unsigned 32-bit range that clients accept.
    if (auto r = run(c, "import", "UPDATE meta SET value = $1 WHERE key = 'db_version'", {next});
        !r) {
      return fail(r.error());
    }
  }
  if (auto r = run(c, "commit", "COMMIT"); !r) return fail(r.error());
  return counts;
}

Result<std::uint32_t> PostgresStore::db_version() {
  auto l = lease();
  if (!l) return Error{l.error()};
  auto r = run((*l)->get(), "version", "SELECT value::bigint FROM meta WHERE key = 'db_version'");
  if (!r) return Error{r.error()};
  if (PQntuples(r->get()) != 1) return make_error("database error (version): no version recorded");
  // Stored versions lie between 1 and 4294967295, so the cast loses nothing.
  const auto v = static_cast<std::uint32_t>(std::stoull(PQgetvalue(r->get(), 0, 0)));
  // Each read of the version also refreshes what replicas are measured against; check_primary uses
  // this method for that.
  saw_version(v);
  return v;
}

Result<std::int64_t> PostgresStore::hash_count() {
  auto l = lease();
  if (!l) return Error{l.error()};
  auto r = run((*l)->get(), "count", "SELECT count(*) FROM hashes");
  if (!r) return Error{r.error()};
  return std::stoll(PQgetvalue(r->get(), 0, 0));
}

Result<std::uint32_t> PostgresStore::schema_version() {
  auto l = lease();
  if (!l) return Error{l.error()};
  return read_schema_version((*l)->get());
}

Result<std::optional<User>> PostgresStore::create_user(const std::string& email,
                                                       const std::string& password_hash,
                                                       std::int64_t now, std::int64_t expires_at,
                                                       const std::string& subscription_id) {
  auto l = lease();
  if (!l) return Error{l.error()};
  // The unique index settles a race between two registrations: the loser gets no row back and the
  // caller an empty optional. Only a taken email_key is handled this way; a repeated
  // subscription_id is an ordinary error.
  auto r = run(
      (*l)->get(), "register",
      "INSERT INTO users(email, email_key, password_hash, created_at, subscription_id, expires_at) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (email_key) DO NOTHING RETURNING id",
      {email, ascii_lower(email), password_hash, std::to_string(now), subscription_id,
       std::to_string(expires_at)});
  if (!r) return Error{r.error()};
  if (PQntuples(r->get()) == 0) return std::optional<User>{};
  // Built from the arguments and the new id, so the row need not be read again.
  return std::optional<User>{
      User{PgRow{r->get(), 0}.int64(0), email, password_hash, now, subscription_id, expires_at}};
}

Result<std::optional<User>> PostgresStore::find_user(const std::string& email) {
  auto l = lease();
  if (!l) return Error{l.error()};
  auto r = run((*l)->get(), "sign-in",
               (std::string("SELECT ") + kUserColumns + " FROM users WHERE email_key = $1").c_str(),
               {ascii_lower(email)});
  if (!r) return Error{r.error()};
  if (PQntuples(r->get()) == 0) return std::optional<User>{};
  return std::optional<User>{read_user(PgRow{r->get(), 0})};
}

Status PostgresStore::add_session(const std::string& token_digest, std::int64_t user_id,
                                  std::int64_t now, std::int64_t expires_at) {
  // The two statements below commit separately, so the purge stands even if the insert fails. A
  // session that expires exactly at `now` is already removed.
  auto l = lease();
  if (!l) return Error{l.error()};
  // Expired sessions are of no use to anyone; drop them while we are writing anyway.
  if (auto r = run((*l)->get(), "session", "DELETE FROM sessions WHERE expires_at <= $1",
                   {std::to_string(now)});
      !r) {
    return Error{r.error()};
  }
  if (auto r = run(
          (*l)->get(), "session",
          "INSERT INTO sessions(token_hash, user_id, created_at, expires_at) VALUES ($1, $2, $3, "
          "$4)",
          {token_digest, std::to_string(user_id), std::to_string(now), std::to_string(expires_at)});
      !r) {
    return Error{r.error()};
  }
  return {};
}

Result<std::optional<User>> PostgresStore::user_for_session(const std::string& token_digest,
                                                            std::int64_t now) {
  auto l = lease();
  if (!l) return Error{l.error()};
  auto r = run((*l)->get(), "session", kSessionUserQuery, {token_digest, std::to_string(now)});
  if (!r) return Error{r.error()};
  // No matching session is an empty optional rather than an error, so a caller can tell it from a
  // database failure.
  if (PQntuples(r->get()) == 0) return std::optional<User>{};
  return std::optional<User>{read_user(PgRow{r->get(), 0})};
}

Result<bool> PostgresStore::end_session(const std::string& token_digest) {
  auto l = lease();
  if (!l) return Error{l.error()};
  auto r =
      run((*l)->get(), "log-out", "DELETE FROM sessions WHERE token_hash = $1", {token_digest});
  if (!r) return Error{r.error()};
  // libpq gives the number of deleted rows as text. The token hash is the primary key, so it is
  // "1" or "0", and false means there was no such session.
  return std::string(PQcmdTuples(r->get())) != "0";
}

Result<FeedState> PostgresStore::feed_state(const std::string& url) {
  auto l = lease();
  if (!l) return Error{l.error()};
  // A feed's state is kept as two rows of meta, with the URL in the key; the prefixes keep them
  // apart from each other and from the version rows.
  auto r = run((*l)->get(), "feed", "SELECT key, value FROM meta WHERE key IN ($1, $2)",
               {"feed-etag:" + url, "feed-modified:" + url});
  if (!r) return Error{r.error()};
  FeedState state;
  for (int i = 0; i < PQntuples(r->get()); ++i) {
    // The rows come in no fixed order, so the key's prefix decides which field a value fills. A
    // row that does not exist leaves its field at the default.
    const std::string key = PQgetvalue(r->get(), i, 0);
    (key.rfind("feed-etag:", 0) == 0 ? state.etag : state.last_modified) =
        PQgetvalue(r->get(), i, 1);
  }
  return state;
}

Status PostgresStore::set_feed_state(const std::string& url, const FeedState& state) {
  auto l = lease();
  if (!l) return Error{l.error()};
  // One statement writes both rows, so the two values always belong to the same save. The keys
  // must be built as in feed_state.
  auto r = run((*l)->get(), "feed",
               "INSERT INTO meta(key, value) VALUES ($1, $2), ($3, $4) "
               "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
               {"feed-etag:" + url, state.etag, "feed-modified:" + url, state.last_modified});
  if (!r) return Error{r.error()};
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> open_postgres_store(const std::string& url,
                                                   const std::vector<std::string>& replica_urls) {
  auto store = std::make_unique<PostgresStore>(url, replica_urls);
  // The schema must be in place before the store is handed out, since the lookup names its tables
  // and columns when it is prepared. Only the primary is set up; streaming replicas receive the
  // schema through replication.
  if (auto s = store->init_schema(); !s) return Error{s.error()};
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace halvorn::services
