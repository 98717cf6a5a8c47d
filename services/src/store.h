#pragma once
// What the services keep: known digests, accounts and sessions. One interface, one
// implementation per database engine; every implementation is safe to share between the HTTP
// workers and passes the same store suite.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <halvorn/hash_check.h>
#include <halvorn/result.h>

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

// What an upsert did to each row it was given.
struct UpsertCounts {
  std::size_t added = 0;
  std::size_t changed = 0;
  std::size_t unchanged = 0;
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
inline constexpr std::uint32_t kStoreSchemaVersion = 2;

HashRecord seed_record();

class Store {
 public:
  virtual ~Store() = default;

  // Records for those of the given lower-case digests that are known, in the order asked.
  virtual Result<std::vector<HashRecord>> find_hashes(const std::vector<std::string>& digests) = 0;
  // Inserts or replaces the records in one transaction; the database version goes up once when
  // anything changed.
  virtual Result<UpsertCounts> upsert_hashes(const std::vector<HashRecord>& records) = 0;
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
};

// A SQLite file (created when missing, owner-only).
Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& file);

// A PostgreSQL database (postgresql://user[:password]@host:port/name); the schema is created or
// migrated on the first open.
Result<std::unique_ptr<Store>> open_postgres_store(const std::string& url);

// Where the data lives: a postgresql:// (or postgres://) URL, else the SQLite database in the
// data folder.
struct StoreLocation {
  std::string database_url;
  std::filesystem::path data_dir;
};
Result<std::unique_ptr<Store>> open_store(const StoreLocation& where);

// Creates the data folder (owner-only: it holds password hashes) and returns the database path.
Result<std::filesystem::path> prepare_data_dir(const std::filesystem::path& dir);

bool is_postgres_url(const std::string& url);
// The URL without a password, for messages and logs.
std::string redacted_url(const std::string& url);

}  // namespace halvorn::services
