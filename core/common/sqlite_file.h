#pragma once
// The app's SQLite files (the digest cache, the record of detections) are opened and checked
// the same way: made owner-only before SQLite sees them, never through a link, and looked at
// with SQLite's own check before anything is read from them. What a caller does with a damaged
// file differs (a cache starts again, the record keeps it aside), so that stays with the caller.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace halvorn {

// A prepared statement used once, finalized with it.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, const char* sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void bind(int i, std::int64_t v);
  void bind_text(int i, const std::string& text);  // copied by SQLite
  void bind_blob(int i, const std::string& bytes);
  void bind_null(int i);
  int step();
  std::int64_t column_int(int i) const;
  bool column_is_null(int i) const;
  std::string column_text(int i) const;  // bytes of a TEXT or BLOB column, empty for NULL

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// One statement's single integer answer, or nullopt when it fails.
std::optional<std::int64_t> sqlite_one_integer(sqlite3* db, const char* sql);

struct SqliteOpened {
  sqlite3* db = nullptr;  // null when the file could not be opened at all
  int code = 0;           // SQLite's result code of the failure
  std::string why;        // the failure's text
};

// Makes `file` (and its folder) owner-only if it is missing, then opens it read-write without
// following a link. An empty path opens a private in-memory database.
SqliteOpened open_private_sqlite(const std::filesystem::path& file);

// SQLITE_CORRUPT or SQLITE_NOTADB: the file itself is bad, not the disk or a lock.
bool sqlite_code_means_damaged(int code);

// SQLite's quick structure check. nullopt when it passes; else why not, with the result code
// in `code` (SQLITE_CORRUPT when the check ran and found a fault).
std::optional<std::string> sqlite_check_fault(sqlite3* db, int* code);

}  // namespace halvorn
