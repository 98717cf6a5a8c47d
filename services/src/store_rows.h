#pragma once
// What the stores share about their rows: the columns they select, in this order, how a row of
// them becomes a record, and the checks on the recorded schema version. Each engine supplies a
// row with text(i), int64(i) and is_null(i).

#include <cstdint>
#include <string>

#include "store.h"

namespace halvorn::services {

inline constexpr const char* kHashColumns =
    "sha256, size, verdict, sig_id, name, family, category, severity, recommended_action, source";
inline constexpr const char* kUserColumns =
    "id, email, password_hash, created_at, subscription_id, expires_at";

// The account behind a session that has not expired: $1 the token's digest, $2 the time now.
// (SQLite numbers $1 and $2 as the first and second parameter too.)
inline constexpr const char* kSessionUserQuery =
    "SELECT u.id, u.email, u.password_hash, u.created_at, u.subscription_id, u.expires_at "
    "FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.token_hash = $1 AND "
    "s.expires_at > $2";

// The verdicts the app does not report; every other verdict puts a digest on the known-bad list.
inline constexpr const char* kListedVerdict = "lower(verdict) NOT IN ('clean', 'unknown')";

template <typename Row>
HashRecord read_hash(const Row& row) {
  HashRecord h;
  h.sha256 = row.text(0);
  if (!row.is_null(1)) h.size = static_cast<std::uint64_t>(row.int64(1));
  h.verdict = row.text(2);
  h.signature = {row.text(3), row.text(4), row.text(5), row.text(6), row.text(7)};
  h.recommended_action = row.text(8);
  h.source = row.text(9);
  return h;
}

template <typename Row>
User read_user(const Row& row) {
  return User{row.int64(0), row.text(1), row.text(2), row.int64(3), row.text(4), row.int64(5)};
}

// The schema version as the meta table keeps it (text).
Result<std::uint32_t> parse_schema_version(const std::string& text);
// Refuses a database whose schema is newer than this program's.
Status check_schema_version(std::uint32_t found);

}  // namespace halvorn::services
