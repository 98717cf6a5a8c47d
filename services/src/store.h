#pragma once
// What the services keep: known digests, accounts and sessions. One interface, one
// implementation per database engine; every implementation is safe to share between the HTTP
// workers and passes the same store suite.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <halvorn/hash_check.h>
#include <halvorn/result.h>

#include "digest.h"

namespace halvorn::services {

using Signature = SignatureRecord;
using halvorn::ascii_lower;

struct HashRecord {
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::optional<std::uint64_t> size;
  std::string verdict;
  Signature signature;
  std::string recommended_action;
  std::string source;  // where the record came from ("seed", or the imported file's name)

  bool operator==(const HashRecord&) const = default;
};

struct User {
  std::int64_t id = 0;
  std::string email;  // as registered (trimmed)
  std::string password_hash;
  std::int64_t created_at = 0;  // Unix seconds
  std::string subscription_id;
  std::int64_t expires_at = 0;  // Unix seconds
};

// What one hash check read: the database version and the records of the digests that are known,
// both from the same state of the database.
struct HashLookup {
  std::uint32_t db_version = 0;
  std::vector<HashRecord> found;  // in the order asked; unknown digests left out
};

// What an upsert did to each row it was given.
struct UpsertCounts {
  std::size_t added = 0;
  std::size_t changed = 0;
  std::size_t unchanged = 0;
};

// What a list of changes since a version could tell.
struct ChangesSince {
  std::uint32_t version = 0;  // the state the changes lead to
  // False when the database cannot tell what changed since that version: older than the record
  // of changes, or newer than the database.
  bool known = false;
};

// The validators a feed's server gave for what was last imported from it.
struct FeedState {
  std::string etag;
  std::string last_modified;
};

// The standard anti-virus test file's digest; seeded into every new database so a newcomer's
// first scan has something to find.
inline constexpr const char* kEicarSha256 =
    "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

// The version of the hash-check answer's layout, sent with every answer.
inline constexpr std::uint32_t kSchemaVersion = 1;
// The version of the database's tables; a store migrates an older one at start and refuses a
// newer one.
inline constexpr std::uint32_t kStoreSchemaVersion = 4;

HashRecord seed_record();

class Store {
 public:
  using LogLine = std::function<void(const std::string&)>;

  virtual ~Store() = default;

  // Where a store says what an operator should know (a replica skipped); set before serving.
  void set_log(LogLine log) { log_ = std::move(log); }

  // The hash check's read: one statement for the whole request (a request asks about up to 1000
  // digests, so a round trip or a statement per digest would cost more than the rest together).
  virtual Result<HashLookup> lookup_hashes(const std::vector<Digest>& digests) = 0;
  // The records for those of these digests (hexadecimal, either case) that are known, in order.
  Result<std::vector<HashRecord>> find_hashes(const std::vector<std::string>& hex_digests);
  // Every known digest and its record, read from one state of the database, whose version it
  // returns. The hash check's table in memory is built from this.
  virtual Result<std::uint32_t> scan_hashes(
      const std::function<void(const Digest&, const HashRecord&)>& each) = 0;
  // The version a hash check would read now, told as cheaply as the engine can: the hash check
  // asks it before every answer from its table in memory. By default, a lookup of no digests.
  virtual Result<std::uint32_t> served_version();
  // Inserts or replaces the records in one transaction; the database version goes up once when
  // anything changed. The version moves with every change to the known digests and only in the
  // same transaction: two reads that see the same version see the same set.
  virtual Result<UpsertCounts> upsert_hashes(const std::vector<HashRecord>& records) = 0;
  // The published known-bad list: every digest the app reports as a threat (a verdict other than
  // clean or unknown) with its detection name, read from one state, whose version it returns.
  virtual Result<std::uint32_t> scan_known_bad(
      const std::function<void(const Digest&, const std::string& name)>& each) = 0;
  // The digests whose rows an import changed after version `since` (whatever they are now),
  // read from one state.
  virtual Result<ChangesSince> changed_since(std::uint32_t since,
                                             const std::function<void(const Digest&)>& each) = 0;
  virtual Result<std::uint32_t> db_version() = 0;
  virtual Result<std::int64_t> hash_count() = 0;
  virtual Result<std::uint32_t> schema_version() = 0;

  // Creates the account; nullopt when the e-mail (compared without regard to ASCII case) is taken.
  virtual Result<std::optional<User>> create_user(const std::string& email,
                                                  const std::string& password_hash,
                                                  std::int64_t now, std::int64_t expires_at,
                                                  const std::string& subscription_id) = 0;
  virtual Result<std::optional<User>> find_user(const std::string& email) = 0;

  virtual Status add_session(const std::string& token_digest, std::int64_t user_id,
                             std::int64_t now, std::int64_t expires_at) = 0;
  // The account of a session that has not expired at `now`.
  virtual Result<std::optional<User>> user_for_session(const std::string& token_digest,
                                                       std::int64_t now) = 0;
  // Ends the session; false when there was no such session.
  virtual Result<bool> end_session(const std::string& token_digest) = 0;

  // What the last successful import from a feed URL was told to ask next time (validators).
  virtual Result<FeedState> feed_state(const std::string& url) = 0;
  virtual Status set_feed_state(const std::string& url, const FeedState& state) = 0;

 protected:
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

 private:
  LogLine log_;
};

// A SQLite file (created when missing, owner-only).
Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& file);

// A PostgreSQL database (postgresql://user[:password]@host:port/name); the schema is created or
// migrated on the first open. The hash check reads from the replicas, when given, and from the
// primary only when none of them can answer or all are behind it; everything else goes to the
// primary.
Result<std::unique_ptr<Store>> open_postgres_store(
    const std::string& url, const std::vector<std::string>& replica_urls = {});

// Where the data lives: a postgresql:// (or postgres://) URL, else the SQLite database in the
// data folder.
struct StoreLocation {
  std::string database_url;
  std::filesystem::path data_dir;
  std::vector<std::string> read_database_urls;  // PostgreSQL streaming replicas
};
Result<std::unique_ptr<Store>> open_store(const StoreLocation& where);

// Creates the data folder (owner-only: it holds password hashes) and returns the database path.
Result<std::filesystem::path> prepare_data_dir(const std::filesystem::path& dir);

bool is_postgres_url(const std::string& url);
// The URL without a password, for messages and logs.
std::string redacted_url(const std::string& url);

}  // namespace halvorn::services
