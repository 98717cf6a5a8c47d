// The shared store: one PostgreSQL database that several instances of the services use at once.
// Each instance keeps a small pool of connections; every statement is parameterised.

#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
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
};
static_assert(std::size(kPostgresMigrations) == kStoreSchemaVersion);

// Serialises schema changes between instances starting at the same time.
constexpr const char* kSchemaLockKey = "7283469120";

constexpr std::size_t kMaxConnections = 16;

std::string pg_message(PGconn* conn) {
  std::string m = PQerrorMessage(conn);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// One row of a result, read the way the shared row readers expect.
struct PgRow {
  PGresult* result;
  int row;
  std::string text(int col) const { return PQgetvalue(result, row, col); }
  std::int64_t int64(int col) const { return std::stoll(PQgetvalue(result, row, col)); }
  bool is_null(int col) const { return PQgetisnull(result, row, col) != 0; }
};

// A text[] literal: every element quoted, so no value can change the array's shape.
std::string array_literal(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// One field of COPY's text format.
void copy_field(std::string& out, const std::string& value) {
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

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(std::string url) : url_(std::move(url)) {}
  ~PostgresStore() override {
    for (PGconn* c : idle_) PQfinish(c);
  }
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  Status init_schema();

  Result<std::vector<HashRecord>> find_hashes(const std::vector<std::string>& digests) override;
  Result<UpsertCounts> upsert_hashes(const std::vector<HashRecord>& records) override;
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
  // A pooled connection, returned on destruction (dropped when it broke).
  class Lease {
   public:
    Lease(PostgresStore& store, PGconn* conn) : store_(store), conn_(conn) {}
    ~Lease() { store_.give_back(conn_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PGconn* get() const { return conn_; }

   private:
    PostgresStore& store_;
    PGconn* conn_;
  };

  Result<std::unique_ptr<Lease>> lease();
  void give_back(PGconn* conn);

  // Runs one statement with text parameters; an error names `what`.
  Result<PgResult> run(PGconn* conn, const std::string& what, const char* sql,
                       const std::vector<std::string>& params = {},
                       const std::vector<bool>& nulls = {});
  Result<std::uint32_t> read_schema_version(PGconn* conn);

  std::string url_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;
  std::size_t open_ = 0;
};

Result<std::unique_ptr<PostgresStore::Lease>> PostgresStore::lease() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !idle_.empty() || open_ < kMaxConnections; });
  if (!idle_.empty()) {
    PGconn* c = idle_.back();
    idle_.pop_back();
    return std::make_unique<Lease>(*this, c);
  }
  ++open_;
  lock.unlock();
  PGconn* c = PQconnectdb(url_.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    const std::string why = pg_message(c);
    PQfinish(c);
    std::lock_guard relock(mu_);
    --open_;
    cv_.notify_one();
    return make_error("cannot connect to the database: " + why);
  }
  return std::make_unique<Lease>(*this, c);
}

void PostgresStore::give_back(PGconn* conn) {
  std::lock_guard lock(mu_);
  if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE) {
    idle_.push_back(conn);
  } else {
    PQfinish(conn);  // broken, or left inside a transaction: a fresh one replaces it
    --open_;
  }
  cv_.notify_one();
}

Result<PgResult> PostgresStore::run(PGconn* conn, const std::string& what, const char* sql,
                                    const std::vector<std::string>& params,
                                    const std::vector<bool>& nulls) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    values.push_back(i < nulls.size() && nulls[i] ? nullptr : params[i].c_str());
  }
  PgResult r(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0),
             PQclear);
  const auto status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_COPY_IN) {
    return make_error("database error (" + what + "): " + pg_message(conn));
  }
  return r;
}

Result<std::uint32_t> PostgresStore::read_schema_version(PGconn* conn) {
  auto r = run(conn, "schema", "SELECT value FROM meta WHERE key = 'schema_version'");
  if (!r) return Error{r.error()};
  if (PQntuples(r->get()) == 0) return 0u;
  return parse_schema_version(PQgetvalue(r->get(), 0, 0));
}

Status PostgresStore::init_schema() {
  auto l = lease();
  if (!l) return Error{l.error()};
  PGconn* c = (*l)->get();
  auto fail = [&](const std::string& e) -> Status {
    PQclear(PQexec(c, "ROLLBACK"));
    return make_error(e);
  };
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
  auto version = read_schema_version(c);
  if (!version) return fail(version.error());
  if (auto s = check_schema_version(*version); !s) return fail(s.error());
  for (std::uint32_t v = *version; v < kStoreSchemaVersion; ++v) {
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
  if (*version == 0) {
    // A new database: start the version clients see, and seed the test file.
    const HashRecord s = seed_record();
    if (auto r = run(c, "seed", "INSERT INTO meta(key, value) VALUES ('db_version', '1')"); !r)
      return fail(r.error());
    if (auto r = run(
            c, "seed",
            "INSERT INTO hashes(sha256, size, verdict, sig_id, name, family, category, severity, "
            "recommended_action, source) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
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

Result<std::vector<HashRecord>> PostgresStore::find_hashes(
    const std::vector<std::string>& digests) {
  if (digests.empty()) return std::vector<HashRecord>{};
  auto l = lease();
  if (!l) return Error{l.error()};
  auto r =
      run((*l)->get(), "lookup",
          (std::string("SELECT ") + kHashColumns + " FROM hashes WHERE sha256 = ANY($1::text[])")
              .c_str(),
          {array_literal(digests)});
  if (!r) return Error{r.error()};
  std::unordered_map<std::string, HashRecord> by_digest;
  for (int i = 0; i < PQntuples(r->get()); ++i) {
    HashRecord h = read_hash(PgRow{r->get(), i});
    by_digest.emplace(h.sha256, std::move(h));
  }
  std::vector<HashRecord> out;
  for (const auto& d : digests) {
    if (auto it = by_digest.find(d); it != by_digest.end()) out.push_back(it->second);
  }
  return out;
}

Result<UpsertCounts> PostgresStore::upsert_hashes(const std::vector<HashRecord>& records) {
  UpsertCounts counts;
  if (records.empty()) return counts;
  auto l = lease();
  if (!l) return Error{l.error()};
  PGconn* c = (*l)->get();
  auto fail = [&](const std::string& e) -> Result<UpsertCounts> {
    PQclear(PQexec(c, "ROLLBACK"));
    return make_error(e);
  };
  if (auto r = run(c, "begin", "BEGIN"); !r) return Error{r.error()};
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
  if (auto r = run(c, "import", "COPY incoming FROM STDIN"); !r) return fail(r.error());
  std::string batch;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const HashRecord& h = records[i];
    batch += std::to_string(i);
    for (const std::string* f : {&h.sha256}) {
      batch += '\t';
      copy_field(batch, *f);
    }
    batch += '\t';
    batch += h.size ? std::to_string(*h.size) : std::string("\\N");
    for (const std::string* f :
         {&h.verdict, &h.signature.id, &h.signature.name, &h.signature.family,
          &h.signature.category, &h.signature.severity, &h.recommended_action, &h.source}) {
      batch += '\t';
      copy_field(batch, *f);
    }
    batch += '\n';
    if (batch.size() > (1u << 20) || i + 1 == records.size()) {
      if (PQputCopyData(c, batch.data(), static_cast<int>(batch.size())) != 1) {
        return fail("database error (import): " + pg_message(c));
      }
      batch.clear();
    }
  }
  if (PQputCopyEnd(c, nullptr) != 1) return fail("database error (import): " + pg_message(c));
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
  INSERT INTO hashes(sha256, size, verdict, sig_id, name, family, category, severity, recommended_action, source)
  SELECT sha256, size, verdict, sig_id, name, family, category, severity, recommended_action, source FROM src
  ON CONFLICT (sha256) DO UPDATE SET
    size = EXCLUDED.size, verdict = EXCLUDED.verdict, sig_id = EXCLUDED.sig_id, name = EXCLUDED.name,
    family = EXCLUDED.family, category = EXCLUDED.category, severity = EXCLUDED.severity,
    recommended_action = EXCLUDED.recommended_action, source = EXCLUDED.source
  WHERE (hashes.size, hashes.verdict, hashes.sig_id, hashes.name, hashes.family, hashes.category,
         hashes.severity, hashes.recommended_action, hashes.source)
    IS DISTINCT FROM (EXCLUDED.size, EXCLUDED.verdict, EXCLUDED.sig_id, EXCLUDED.name, EXCLUDED.family,
                      EXCLUDED.category, EXCLUDED.severity, EXCLUDED.recommended_action, EXCLUDED.source)
  RETURNING (xmax = 0) AS inserted)
SELECT count(*) FILTER (WHERE inserted), count(*) FILTER (WHERE NOT inserted) FROM up
)sql");
  if (!merged) return fail(merged.error());
  counts.added = std::stoull(PQgetvalue(merged->get(), 0, 0));
  counts.changed = std::stoull(PQgetvalue(merged->get(), 0, 1));
  counts.unchanged = records.size() - counts.added - counts.changed;
  if (counts.added + counts.changed > 0) {
    // The version wraps inside the unsigned 32-bit range that clients accept.
    if (auto r = run(c, "import",
                     "UPDATE meta SET value = ((value::bigint % 4294967295) + 1)::text WHERE key = "
                     "'db_version'");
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
  return static_cast<std::uint32_t>(std::stoull(PQgetvalue(r->get(), 0, 0)));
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
  auto r = run(
      (*l)->get(), "register",
      "INSERT INTO users(email, email_key, password_hash, created_at, subscription_id, expires_at) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (email_key) DO NOTHING RETURNING id",
      {email, ascii_lower(email), password_hash, std::to_string(now), subscription_id,
       std::to_string(expires_at)});
  if (!r) return Error{r.error()};
  if (PQntuples(r->get()) == 0) return std::optional<User>{};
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
  if (PQntuples(r->get()) == 0) return std::optional<User>{};
  return std::optional<User>{read_user(PgRow{r->get(), 0})};
}

Result<bool> PostgresStore::end_session(const std::string& token_digest) {
  auto l = lease();
  if (!l) return Error{l.error()};
  auto r =
      run((*l)->get(), "log-out", "DELETE FROM sessions WHERE token_hash = $1", {token_digest});
  if (!r) return Error{r.error()};
  return std::string(PQcmdTuples(r->get())) != "0";
}

Result<FeedState> PostgresStore::feed_state(const std::string& url) {
  auto l = lease();
  if (!l) return Error{l.error()};
  auto r = run((*l)->get(), "feed", "SELECT key, value FROM meta WHERE key IN ($1, $2)",
               {"feed-etag:" + url, "feed-modified:" + url});
  if (!r) return Error{r.error()};
  FeedState state;
  for (int i = 0; i < PQntuples(r->get()); ++i) {
    const std::string key = PQgetvalue(r->get(), i, 0);
    (key.rfind("feed-etag:", 0) == 0 ? state.etag : state.last_modified) =
        PQgetvalue(r->get(), i, 1);
  }
  return state;
}

Status PostgresStore::set_feed_state(const std::string& url, const FeedState& state) {
  auto l = lease();
  if (!l) return Error{l.error()};
  auto r = run((*l)->get(), "feed",
               "INSERT INTO meta(key, value) VALUES ($1, $2), ($3, $4) "
               "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
               {"feed-etag:" + url, state.etag, "feed-modified:" + url, state.last_modified});
  if (!r) return Error{r.error()};
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> open_postgres_store(const std::string& url) {
  auto store = std::make_unique<PostgresStore>(url);
  if (auto s = store->init_schema(); !s) return Error{s.error()};
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace halvorn::services
