/*
 * Wraps SQLite statements in an owning class and opens and checks database files. Opening creates
 * the file first and then passes it to SQLite, and the caller gets either a usable handle or a
 * null one with a code and a text. The integer query and the structure check each run one
 * short-lived statement on such a handle.
 */
#include "common/sqlite_file.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/closing_fd.h"

namespace halvorn {

namespace fs = std::filesystem;

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql) {
  // A statement that fails to compile leaves stmt_ null, which ok() reports; finalizing null later
  // does nothing.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(stmt_);
}

void SqliteStatement::bind(int i, std::int64_t v) {
  sqlite3_bind_int64(stmt_, i, v);
}

void SqliteStatement::bind_text(int i, const std::string& text) {
  // The length is passed explicitly, so text with a NUL inside is bound whole, and an empty string
  // is bound as empty text, not as NULL.
  sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void SqliteStatement::bind_blob(int i, const std::string& bytes) {
  sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

void SqliteStatement::bind_null(int i) {
  sqlite3_bind_null(stmt_, i);
}

int SqliteStatement::step() {
  return sqlite3_step(stmt_);
}

std::int64_t SqliteStatement::column_int(int i) const {
  return sqlite3_column_int64(stmt_, i);
}

bool SqliteStatement::column_is_null(int i) const {
  return sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

std::string SqliteStatement::column_text(int i) const {
  // The data is fetched before its size, the order SQLite asks for, since fetching may convert the
  // value and change its length.
  const void* data = sqlite3_column_blob(stmt_, i);
  const int size = sqlite3_column_bytes(stmt_, i);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::int64_t> sqlite_one_integer(sqlite3* db, const char* sql) {
  SqliteStatement st(db, sql);
  if (!st.ok() || st.step() != SQLITE_ROW) return std::nullopt;
  return st.column_int(0);
}

SqliteOpened open_private_sqlite(const fs::path& file) {
  SqliteOpened opened;
  const bool in_memory = file.empty();
  if (!in_memory) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // Made here, not by SQLite, so that only its owner may read it; its journal files take the
    // same mode.
    ClosingFd made{::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    // O_NOFOLLOW makes a link in the file's place fail here. A folder that could not be created
    // shows up here too, as its own error is not looked at.
    if (made.fd < 0) {
      opened.code = SQLITE_CANTOPEN;
      opened.why = std::strerror(errno);
      return opened;
    }
  }
  // The descriptor made above is closed by now, before SQLite takes its locks: closing one on the
  // same file later would drop this process's POSIX locks. NOMUTEX means that two threads must not
  // use the connection at once.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_NOFOLLOW | (in_memory ? SQLITE_OPEN_MEMORY : 0);
  if (sqlite3_open_v2(in_memory ? ":memory:" : file.c_str(), &opened.db, flags, nullptr) !=
      SQLITE_OK) {
    // A failed open can still leave a handle, which holds the error and must be closed. The code
    // and text are copied out first.
    opened.code = opened.db != nullptr ? sqlite3_errcode(opened.db) : SQLITE_NOMEM;
    opened.why = opened.db != nullptr ? sqlite3_errmsg(opened.db) : "out of memory";
    sqlite3_close_v2(opened.db);
    opened.db = nullptr;
  }
  return opened;
}

bool sqlite_code_means_damaged(int code) {
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

std::optional<std::string> sqlite_check_fault(sqlite3* db, int* code) {
  SqliteStatement check(db, "PRAGMA quick_check");
  if (!check.ok() || check.step() != SQLITE_ROW) {
    *code = sqlite3_errcode(db);
    return std::string(sqlite3_errmsg(db));
  }
  const std::string verdict = check.column_text(0);
  if (verdict == "ok") return std::nullopt;
  *code = SQLITE_CORRUPT;
  return "failed its check";
}

}  // namespace halvorn
