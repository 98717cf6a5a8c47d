/*
 * Keeps threat detections as rows in one SQLite database and moves each through its states: open,
 * quarantined, or one of the closed ones. Writes go through change(), which takes mu_, runs the
 * work inside a transaction in write_locked(), and after releasing mu_ tells the listeners the new
 * counts, provided rows really changed. Reads take mu_ themselves and turn rows into entries with
 * select_rows() and entry_of(). A database found damaged is set aside and replaced by an empty
 * one, and one that cannot be used gives way to a database in memory, so callers go on working
 * with the same object. Methods ending in _locked expect mu_ to be held already.
 */
#include "record/record.h"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <utility>

#include "common/paths.h"
#include "common/sqlite_file.h"
#include "common/store_file.h"
#include "halvorn/log.h"
#include "halvorn/text.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// Stored in the database as user_version. A change to the tables needs a higher number here, the
// new layout in kRecordTables, and an upgrade branch in open_locked(), which sets aside a file
// whose version it has no branch for.
constexpr int kRecordVersion = 2;
// Version 1 had no member column; it is brought up to date when opened.
constexpr const char* kRecordFromVersion1 =
    "ALTER TABLE detections ADD COLUMN member TEXT NOT NULL DEFAULT '';";
constexpr const char* kWhat = "record of detections";

// A full flush at every commit: the record is small, written rarely, and must outlive a power
// cut. WAL lets the page's reads go on while a scan writes.
constexpr const char* kRecordSettings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;";

// The unique indexes are partial: a path has at most one open row but any number of closed or
// quarantined ones, and a quarantine name is taken only while its row is quarantined. Their WHERE
// clauses, like many queries below, spell out 'open' and 'quarantined', so these must stay equal
// to the texts in kStates.
constexpr const char* kRecordTables =
    "CREATE TABLE detections("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"  // never reused: an old id never names a new file
    " path BLOB NOT NULL, path_text TEXT NOT NULL, sha256 TEXT NOT NULL, name TEXT NOT NULL,"
    " source TEXT NOT NULL, detected_at TEXT NOT NULL, state TEXT NOT NULL,"
    " changed_at TEXT NOT NULL, quarantine_name TEXT, real_folder BLOB, mode INTEGER,"
    " member TEXT NOT NULL DEFAULT '');"
    "CREATE UNIQUE INDEX one_open_per_path ON detections(path) WHERE state = 'open';"
    "CREATE UNIQUE INDEX one_file_per_quarantine_name ON detections(quarantine_name)"
    " WHERE state = 'quarantined';"
    "CREATE INDEX detections_by_state ON detections(state);";

// entry_of() reads these columns by position, so a new one goes at the end or the numbers there
// change too. The trailing space lets select_rows() append its clause directly.
constexpr const char* kColumns =
    "SELECT id, path, path_text, sha256, name, source, detected_at, state, changed_at,"
    " quarantine_name, real_folder, mode, member FROM detections ";

// These texts are what the database holds. If one is renamed, rows already written with the old
// text are read back as kEarlier.
constexpr std::pair<DetectionSource, const char*> kSources[] = {
    {DetectionSource::kQuickScan, "quick_scan"},   {DetectionSource::kFullScan, "full_scan"},
    {DetectionSource::kFolderScan, "folder_scan"}, {DetectionSource::kRealtime, "realtime"},
    {DetectionSource::kCatchUp, "catch_up"},       {DetectionSource::kEarlier, "earlier"},
};
// Stored texts as well: a row whose text is missing here is read as kGone and so drops out of
// further handling.
constexpr std::pair<DetectionState, const char*> kStates[] = {
    {DetectionState::kOpen, "open"},         {DetectionState::kQuarantined, "quarantined"},
    {DetectionState::kRestored, "restored"}, {DetectionState::kDeleted, "deleted"},
    {DetectionState::kAllowed, "allowed"},   {DetectionState::kGone, "gone"},
};

std::string now_text() {
  return rfc3339_utc(std::chrono::system_clock::now());
}

// Expects a row selected with kColumns. Unknown source or state texts do not fail the read; they
// fall back to the values set before each loop.
DetectionEntry entry_of(const SqliteStatement& row) {
  DetectionEntry e;
  e.id = row.column_int(0);
  e.path = row.column_text(1);
  e.path_text = row.column_text(2);
  e.sha256 = row.column_text(3);
  e.name = row.column_text(4);
  const std::string source = row.column_text(5);
  e.source = DetectionSource::kEarlier;
  for (const auto& [value, text] : kSources) {
    if (source == text) e.source = value;
  }
  e.detected_at = row.column_text(6);
  const std::string state = row.column_text(7);
  // A state this version does not know is no detection it may act on.
  e.state = DetectionState::kGone;
  for (const auto& [value, text] : kStates) {
    if (state == text) e.state = value;
  }
  e.changed_at = row.column_text(8);
  e.member = row.column_text(12);
  // The place is filled in only while the file is in quarantine. A restored or deleted row still
  // has the columns in the table, but its entry carries no place.
  if (e.state == DetectionState::kQuarantined && !row.column_is_null(9)) {
    QuarantinePlace place{row.column_text(9), row.column_text(10), std::nullopt};
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 0100644
    // becomes 0644. A NULL mode stays nullopt, so "not known" differs from a mode of 0.
    if (!row.column_is_null(11)) place.mode = static_cast<unsigned>(row.column_int(11)) & 07777u;
    e.quarantine = std::move(place);
  }
  return e;
}

using Binder = std::function<void(SqliteStatement&)>;

// The rows `tail` (a WHERE and ORDER clause) selects; nullopt when the query fails.
std::optional<std::vector<DetectionEntry>> select_rows(sqlite3* db, const std::string& tail,
                                                       const Binder& bind) {
  // The statement is prepared before `bind` runs; an empty `bind` is allowed for clauses without
  // parameters, as list() uses it.
  SqliteStatement st(db, (std::string(kColumns) + tail).c_str());
  if (!st.ok()) return std::nullopt;
  if (bind) bind(st);
  std::vector<DetectionEntry> rows;
  for (;;) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) return rows;
    // Any other result, such as a busy or damaged database, discards the rows read so far, so a
    // caller never takes a partial list for a whole one.
    if (rc != SQLITE_ROW) return std::nullopt;
    rows.push_back(entry_of(st));
  }
}

// Binds ?1 to ?6 of an insert: what was found, where, by what, and when.
void bind_found(SqliteStatement& st, const std::string& path, const std::string& sha256,
                const std::string& name, DetectionSource source, const std::string& at) {
  // The path is stored byte for byte as a blob, because a file name on Linux need not be valid
  // UTF-8. The text form beside it is what at_path() tries second.
  st.bind_blob(1, path);
  st.bind_text(2, path_text(path));
  st.bind_text(3, sha256);
  st.bind_text(4, name);
  st.bind_text(5, source_name(source));
  st.bind_text(6, at);
}

}  // namespace

// The fallback is the same one entry_of() uses, so a value missing from kSources reads back as
// kEarlier.
const char* source_name(DetectionSource source) {
  for (const auto& [value, text] : kSources) {
    if (value == source) return text;
  }
  return "earlier";
}

const char* state_name(DetectionState state) {
  for (const auto& [value, text] : kStates) {
    if (value == state) return text;
  }
  return "gone";
}

// Opening reports no error to the caller: trouble ends in a fresh file, a database in memory, or a
// null db_, and notice() tells the user about the first two.
DetectionRecord::DetectionRecord(fs::path file) : file_(std::move(file)) {
  std::lock_guard lock(mu_);
  open_locked();
}

DetectionRecord::~DetectionRecord() {
  std::lock_guard lock(mu_);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Called by the constructor and again by keep_aside_locked(). sqlite3_close_v2 is used because a
// failing caller may still hold a prepared statement; the old connection is then released once
// that statement is finalized.
void DetectionRecord::open_locked() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  in_memory_ = file_.empty();
  const fs::path file = in_memory_ ? fs::path() : file_;
  SqliteOpened opened = open_private_sqlite(file);
  if (opened.db == nullptr) {
    if (sqlite_code_means_damaged(opened.code)) return keep_aside_locked(opened.why);
    return fall_back_to_memory_locked(opened.why);
  }
  db_ = opened.db;
  // Waits up to five seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  const auto fail = [&] {
    const int code = sqlite3_errcode(db_);
    const std::string why = sqlite3_errmsg(db_);
    if (sqlite_code_means_damaged(code)) return keep_aside_locked(why);
    fall_back_to_memory_locked(why);
  };
  if (sqlite3_exec(db_, kRecordSettings, nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  int code = 0;
  if (const auto fault = sqlite_check_fault(db_, &code)) {
    if (sqlite_code_means_damaged(code)) return keep_aside_locked(*fault);
    return fall_back_to_memory_locked(*fault);
  }
  // Together these tell a new database from a foreign one: version 0 with no objects is new and
  // gets the tables, while version 0 with tables already in it belongs to something else and is
  // set aside.
  const auto version = sqlite_one_integer(db_, "PRAGMA user_version");
  const auto objects = sqlite_one_integer(db_, "SELECT count(*) FROM sqlite_schema");
  if (!version || !objects) return fail();
  if (*version == 0 && *objects == 0) {
    // The tables and the version are committed together, so an interruption leaves either an empty
    // database or a complete one, never tables with version 0, which the next start would set
    // aside.
    const std::string schema = std::string("BEGIN IMMEDIATE;") + kRecordTables +
                               "PRAGMA user_version=" + std::to_string(kRecordVersion) + ";COMMIT;";
    if (sqlite3_exec(db_, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return fail();
    }
  } else if (*version == 1) {
    // Existing rows get an empty member. The version rises in the same transaction, since running
    // the ALTER a second time would fail on the duplicate column.
    const std::string upgrade = std::string("BEGIN IMMEDIATE;") + kRecordFromVersion1 +
                                "PRAGMA user_version=" + std::to_string(kRecordVersion) +
                                ";COMMIT;";
    if (sqlite3_exec(db_, upgrade.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return fail();
    }
  } else if (*version != kRecordVersion) {
    // With kRecordVersion at 2, version 3 counts as newer. Neither kind is altered; the file is
    // moved away whole.
    return keep_aside_locked(*version > kRecordVersion ? "written by a newer version"
                                                       : "not a record of detections");
  }
}

// The connection is closed first so that nothing is still writing to the file while it is moved.
void DetectionRecord::keep_aside_locked(const std::string& why) {
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  // A database in memory has no file to move. keeping_aside_ is set while the replacement is being
  // opened: if that fails as damaged too, this goes to memory instead of calling itself without
  // end.
  if (in_memory_ || keeping_aside_) return fall_back_to_memory_locked(why);
  const fs::path aside = keep_damaged_aside(file_, kWhat, why);
  std::error_code ec;
  if (!aside.empty()) {
    // The log of the last writes belongs with the file it was kept aside with.
    fs::rename(fs::path(file_.native() + "-wal"), fs::path(aside.native() + "-wal"), ec);
  }
  // A log left under the old name would be taken for the new database's own. After a successful
  // rename there is nothing to remove, and errors are ignored either way.
  fs::remove(fs::path(file_.native() + "-wal"), ec);
  fs::remove(fs::path(file_.native() + "-shm"), ec);
  // Set before reopening on purpose: if the new file cannot be used either,
  // fall_back_to_memory_locked() replaces this notice with its own, which then matters more.
  notice_ = RecordNotice{"The record of earlier detections could not be read (" + why + ")" +
                             (aside.empty() ? std::string()
                                            : "; it was kept as " + path_text(aside.filename()) +
                                                  " in " + path_text(aside.parent_path())) +
                             ". Threats found before now are not listed: run a full scan.",
                         now_text()};
  keeping_aside_ = true;
  open_locked();
  keeping_aside_ = false;
}

// Once here, the object stays in memory for its lifetime, as nothing tries the file again. Rows
// already in the file are not copied over. If even this database cannot be set up, db_ stays null:
// reads then return nothing and writes an error.
void DetectionRecord::fall_back_to_memory_locked(const std::string& why) {
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  // A database that was in memory from the start, because no file was given, has lost nothing, so
  // neither log nor notice is written.
  if (!in_memory_) {
    log_err("The " + std::string(kWhat) + " " + quoted_path(file_) + " cannot be used (" + why +
            "); detections are kept in memory until the app quits");
    notice_ = RecordNotice{"The record of detections cannot be written (" + why +
                               "): what is found now is kept only until the app quits.",
                           now_text()};
  }
  in_memory_ = true;
  SqliteOpened opened = open_private_sqlite(fs::path());
  if (opened.db == nullptr) return;
  db_ = opened.db;
  // No transaction is needed here: if the tables cannot be made, the whole database is dropped.
  const std::string schema =
      std::string(kRecordTables) + "PRAGMA user_version=" + std::to_string(kRecordVersion) + ";";
  if (sqlite3_exec(db_, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

bool DetectionRecord::usable_locked() {
  return db_ != nullptr;
}

// Ends a failed step: rolls back, sets the file aside if the error means damage, and builds the
// message, where `what` completes the sentence ("read", "changed"). db_ may be another, empty
// database afterwards, so the caller must return at once without using its statements or db_
// again.
Status DetectionRecord::failure_locked(const std::string& what) {
  // The code and message are read before the ROLLBACK, which would overwrite both.
  const int code = db_ != nullptr ? sqlite3_errcode(db_) : SQLITE_ERROR;
  const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "not open";
  if (db_ != nullptr) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (sqlite_code_means_damaged(code)) keep_aside_locked(why);
  return make_error("The record of detections could not be " + what + ": " + why);
}

// Runs `work` as all or nothing, with mu_ held throughout, so `work` must use only the _locked
// methods and db_ itself.
Status DetectionRecord::write_locked(const std::function<Status()>& work) {
  if (!usable_locked()) return make_error("The record of detections cannot be used");
  // IMMEDIATE takes the write lock at the start, so a wait for another writer happens here and not
  // halfway through `work`.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failure_locked("changed");
  }
  Status done = work();
  if (!done) {
    // If `work` failed through failure_locked(), the transaction is already over and this has no
    // effect; it is needed for errors such as a wrong state, which leave it open.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return done;
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failure_locked("written");
  }
  return done;
}

Status DetectionRecord::change(const std::function<Status()>& work) {
  RecordSummary after;
  {
    std::lock_guard lock(mu_);
    // The counter belongs to the connection and grows with each row inserted, updated or deleted.
    // Comparing it is sound because a write that led to a new connection has failed and returned
    // before the comparison.
    const int before = db_ != nullptr ? sqlite3_total_changes(db_) : 0;
    if (Status written = write_locked(work); !written) return written;
    // A change that found nothing to change (an entry already taken in) is no news.
    if (db_ == nullptr || sqlite3_total_changes(db_) == before) return Status::success();
    after = summary_locked();
  }
  // Called after mu_ is released, so a listener may call back into the record, for instance
  // summary(), without a deadlock.
  changed(after);
  return Status::success();
}

// Returns one id per detection, in the order given, or an error with nothing stored. A path
// repeated in the list finds the row made moments before: new paths A, B, A may give 7, 8, 7.
Result<std::vector<std::int64_t>> DetectionRecord::add(
    const std::vector<NewDetection>& detections) {
  std::vector<std::int64_t> ids;
  const std::string now = now_text();
  Status written = change([&]() -> Status {
    for (const NewDetection& d : detections) {
      SqliteStatement same(db_,
                           "SELECT id, sha256, name, member FROM detections"
                           " WHERE path = ?1 AND state = 'open'");
      if (!same.ok()) return failure_locked("read");
      // Must be bound as a blob: SQLite never treats a text value as equal to a blob, even with
      // the same bytes.
      same.bind_blob(1, d.path);
      const int rc = same.step();
      if (rc == SQLITE_ROW) {
        const std::int64_t id = same.column_int(0);
        // The same threat found again keeps its time; new content is a new finding.
        if (same.column_text(1) != d.sha256 || same.column_text(2) != d.name ||
            same.column_text(3) != d.member) {
          // The row keeps its id, so ids handed out earlier now refer to the new content. When
          // hash, name and member all match, nothing is written, and the source stays that of the
          // first finding.
          SqliteStatement update(db_,
                                 "UPDATE detections SET sha256 = ?2, name = ?3, source = ?4,"
                                 " detected_at = ?5, changed_at = ?5, member = ?6 WHERE id = ?1");
          if (!update.ok()) return failure_locked("changed");
          update.bind(1, id);
          update.bind_text(2, d.sha256);
          update.bind_text(3, d.name);
          update.bind_text(4, source_name(d.source));
          update.bind_text(5, now);
          update.bind_text(6, d.member);
          if (update.step() != SQLITE_DONE) return failure_locked("changed");
        }
        ids.push_back(id);
        continue;
      }
      // SQLITE_DONE means the path has no open row; closed or quarantined rows do not count, so a
      // threat that returns gets a new id.
      if (rc != SQLITE_DONE) return failure_locked("read");
      SqliteStatement insert(
          db_,
          "INSERT INTO detections(path, path_text, sha256, name, source, detected_at, state,"
          " changed_at, member) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'open', ?6, ?7)");
      if (!insert.ok()) return failure_locked("changed");
      bind_found(insert, d.path, d.sha256, d.name, d.source, now);
      insert.bind_text(7, d.member);
      if (insert.step() != SQLITE_DONE) return failure_locked("changed");
      // The id column is SQLite's rowid, and mu_ keeps other inserts on this connection from
      // coming in between.
      ids.push_back(sqlite3_last_insert_rowid(db_));
    }
    return Status::success();
  });
  if (!written) return make_error(written.error());
  return ids;
}

// Finds entries in any state. A failed query looks the same to the caller as an unknown id.
std::optional<DetectionEntry> DetectionRecord::find(std::int64_t id) {
  std::lock_guard lock(mu_);
  if (!usable_locked()) return std::nullopt;
  auto rows = select_rows(db_, "WHERE id = ?1", [&](SqliteStatement& st) { st.bind(1, id); });
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// Tries the exact bytes first and the displayed text only when they match nothing, so a path that
// came back as text still finds its file. Different byte paths can share one text, so the second
// try may return several files.
std::vector<DetectionEntry> DetectionRecord::at_path(DetectionState state,
                                                     const std::string& path) {
  std::lock_guard lock(mu_);
  if (!usable_locked()) return {};
  // One binder serves both queries: the first reads ?1 and ?2, the second ?1 and ?3.
  const auto bind = [&](SqliteStatement& st) {
    st.bind_text(1, state_name(state));
    st.bind_blob(2, path);
    st.bind_text(3, path);
  };
  auto exact = select_rows(db_, "WHERE state = ?1 AND path = ?2 ORDER BY id", bind);
  if (exact && !exact->empty()) return std::move(*exact);
  auto shown = select_rows(db_, "WHERE state = ?1 AND path_text = ?3 ORDER BY id", bind);
  return shown ? std::move(*shown) : std::vector<DetectionEntry>{};
}

std::vector<DetectionEntry> DetectionRecord::open_at(const std::string& path) {
  return at_path(DetectionState::kOpen, path);
}

std::vector<DetectionEntry> DetectionRecord::quarantined_from(const std::string& path) {
  return at_path(DetectionState::kQuarantined, path);
}

std::optional<DetectionEntry> DetectionRecord::in_quarantine(const std::string& quarantine_name) {
  std::lock_guard lock(mu_);
  if (!usable_locked()) return std::nullopt;
  auto rows = select_rows(db_, "WHERE state = 'quarantined' AND quarantine_name = ?1",
                          [&](SqliteStatement& st) { st.bind_text(1, quarantine_name); });
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// Open and quarantined entries come first, oldest first, then the closed ones, newest first. With
// 3 open, 5 quarantined, and 2 and 4 closed, the order is 3, 5, 4, 2.
std::vector<DetectionEntry> DetectionRecord::list(bool with_closed) {
  std::lock_guard lock(mu_);
  if (!usable_locked()) return {};
  auto rows = select_rows(db_, "WHERE state IN ('open', 'quarantined') ORDER BY id", {});
  std::vector<DetectionEntry> out = rows ? std::move(*rows) : std::vector<DetectionEntry>{};
  if (with_closed) {
    auto closed =
        select_rows(db_, "WHERE state NOT IN ('open', 'quarantined') ORDER BY id DESC", {});
    if (closed) out.insert(out.end(), closed->begin(), closed->end());
  }
  return out;
}

std::vector<DetectionEntry> DetectionRecord::list_in(DetectionState state) {
  std::lock_guard lock(mu_);
  if (!usable_locked()) return {};
  auto rows = select_rows(db_, "WHERE state = ?1 ORDER BY id",
                          [&](SqliteStatement& st) { st.bind_text(1, state_name(state)); });
  return rows ? std::move(*rows) : std::vector<DetectionEntry>{};
}

// Moves a row only if it is still in `from`, checked by the UPDATE itself. Must run inside
// change(), so that its error also undoes the steps before it.
Status DetectionRecord::set_state_locked(std::int64_t id, DetectionState from, DetectionState to) {
  SqliteStatement st(db_,
                     "UPDATE detections SET state = ?3, changed_at = ?4 WHERE id = ?1 AND"
                     " state = ?2");
  if (!st.ok()) return failure_locked("changed");
  st.bind(1, id);
  st.bind_text(2, state_name(from));
  st.bind_text(3, state_name(to));
  st.bind_text(4, now_text());
  if (st.step() != SQLITE_DONE) return failure_locked("changed");
  // No row changed means the id is unknown or its state has moved on, for example when the same
  // detection is closed twice.
  if (sqlite3_changes(db_) != 1) {
    return make_error("detection " + std::to_string(id) + " is not " + state_name(from));
  }
  // A closed detection is history: the oldest leave once there are more than the record keeps.
  if (to != DetectionState::kOpen && to != DetectionState::kQuarantined) {
    // Skips the newest kClosedKept closed rows and deletes the rest; LIMIT -1 means no limit and
    // is there because SQLite accepts OFFSET only after LIMIT. Age goes by id, not closing time:
    // if three were kept, closing 2 while 5, 7 and 9 are closed would delete 2 itself.
    SqliteStatement prune(db_,
                          "DELETE FROM detections WHERE id IN (SELECT id FROM detections WHERE"
                          " state NOT IN ('open', 'quarantined') ORDER BY id DESC LIMIT -1"
                          " OFFSET ?1)");
    if (!prune.ok()) return failure_locked("changed");
    prune.bind(1, static_cast<std::int64_t>(kClosedKept));
    if (prune.step() != SQLITE_DONE) return failure_locked("changed");
  }
  return Status::success();
}

// The state moves first, so a detection that is no longer open is refused before its place is
// written. Both updates share one transaction, so no quarantined row is committed without its
// name.
Status DetectionRecord::mark_quarantined(std::int64_t id, const QuarantinePlace& place) {
  return change([&]() -> Status {
    if (Status st = set_state_locked(id, DetectionState::kOpen, DetectionState::kQuarantined);
        !st) {
      return st;
    }
    SqliteStatement st(db_,
                       "UPDATE detections SET quarantine_name = ?2, real_folder = ?3,"
                       " mode = ?4 WHERE id = ?1");
    if (!st.ok()) return failure_locked("changed");
    st.bind(1, id);
    st.bind_text(2, place.name);
    st.bind_blob(3, place.real_folder);
    if (place.mode) {
      st.bind(4, *place.mode);
    } else {
      // NULL records that the mode is unknown; entry_of() turns it back into nullopt.
      st.bind_null(4);
    }
    if (st.step() != SQLITE_DONE) return failure_locked("changed");
    return Status::success();
  });
}

Status DetectionRecord::close_open(std::int64_t id, DetectionState state) {
  return change([&] { return set_state_locked(id, DetectionState::kOpen, state); });
}

// The quarantine name stays in the row but leaves the unique index with the state, so a later file
// may use the same name.
Status DetectionRecord::leave_quarantine(std::int64_t id, DetectionState state) {
  return change([&] { return set_state_locked(id, DetectionState::kQuarantined, state); });
}

// Allows every open detection of this content, at whatever path. If one step fails all are rolled
// back, the error is logged, and the empty result says that nothing was allowed.
std::vector<std::int64_t> DetectionRecord::allow_digest(const std::string& sha256) {
  std::vector<std::int64_t> ids;
  Status written = change([&]() -> Status {
    auto rows = select_rows(db_, "WHERE state = 'open' AND sha256 = ?1 ORDER BY id",
                            [&](SqliteStatement& st) { st.bind_text(1, sha256); });
    if (!rows) return failure_locked("read");
    for (const DetectionEntry& e : *rows) {
      if (Status st = set_state_locked(e.id, DetectionState::kOpen, DetectionState::kAllowed);
          !st) {
        return st;
      }
      ids.push_back(e.id);
    }
    return Status::success();
  });
  if (!written) {
    log_err("[RECORD] " + written.error());
    return {};
  }
  return ids;
}

// Deletes the rows instead of closing them, so a withdrawn detection leaves no history. Only open
// ones whose name contains `marker` go; other findings for the same content stay.
std::vector<std::int64_t> DetectionRecord::withdraw_digest(const std::string& sha256,
                                                           const std::string& marker) {
  std::vector<std::int64_t> ids;
  Status written = change([&]() -> Status {
    auto rows = select_rows(db_, "WHERE state = 'open' AND sha256 = ?1 ORDER BY id",
                            [&](SqliteStatement& st) { st.bind_text(1, sha256); });
    if (!rows) return failure_locked("read");
    for (const DetectionEntry& e : *rows) {
      if (e.name.find(marker) == std::string::npos) continue;
      SqliteStatement st(db_, "DELETE FROM detections WHERE id = ?1 AND state = 'open'");
      st.bind(1, e.id);
      if (st.step() != SQLITE_DONE) return failure_locked("changed");
      ids.push_back(e.id);
    }
    return Status::success();
  });
  if (!written) {
    log_err("[RECORD] " + written.error());
    return {};
  }
  return ids;
}

// Can be repeated: if a quarantined row already has this name, the SELECT yields nothing, no row
// is inserted, and change() returns success without telling the listeners.
Status DetectionRecord::import_quarantined(const DetectionEntry& entry) {
  if (!entry.quarantine) return make_error("no quarantine name");
  return change([&]() -> Status {
    SqliteStatement st(
        db_,
        "INSERT INTO detections(path, path_text, sha256, name, source, detected_at, state,"
        " changed_at, quarantine_name, real_folder, mode) SELECT ?1, ?2, ?3, ?4, ?5, ?6,"
        " 'quarantined', ?6, ?7, ?8, ?9 WHERE NOT EXISTS (SELECT 1 FROM detections WHERE"
        " state = 'quarantined' AND quarantine_name = ?7)");
    if (!st.ok()) return failure_locked("changed");
    // An entry without a time gets the present one. It fills both detected_at and changed_at, as
    // ?6 is used twice.
    bind_found(st, entry.path, entry.sha256, entry.name, entry.source,
               entry.detected_at.empty() ? now_text() : entry.detected_at);
    st.bind_text(7, entry.quarantine->name);
    st.bind_blob(8, entry.quarantine->real_folder);
    if (entry.quarantine->mode) {
      st.bind(9, *entry.quarantine->mode);
    } else {
      st.bind_null(9);
    }
    if (st.step() != SQLITE_DONE) return failure_locked("changed");
    return Status::success();
  });
}

// Closed rows are not counted. GROUP BY gives no row for a state without entries, so that count
// keeps its initial value, as both do when the query fails.
RecordSummary DetectionRecord::summary_locked() {
  RecordSummary s;
  if (!usable_locked()) return s;
  SqliteStatement st(db_,
                     "SELECT state, count(*) FROM detections WHERE state IN"
                     " ('open', 'quarantined') GROUP BY state");
  if (!st.ok()) return s;
  while (st.step() == SQLITE_ROW) {
    const auto n = static_cast<std::size_t>(st.column_int(1));
    if (st.column_text(0) == "open") {
      s.open_detections = n;
    } else {
      s.quarantined = n;
    }
  }
  return s;
}

RecordSummary DetectionRecord::summary() {
  std::lock_guard lock(mu_);
  return summary_locked();
}

std::optional<RecordNotice> DetectionRecord::notice() {
  std::lock_guard lock(mu_);
  return notice_;
}

// Copies the listeners and releases listeners_mu_ before calling them, so a listener may add or
// remove listeners, itself included.
void DetectionRecord::changed(RecordSummary summary) {
  std::vector<RecordListener> calls;
  {
    std::lock_guard lock(listeners_mu_);
    for (const auto& [id, listener] : listeners_) calls.push_back(listener);
  }
  for (const auto& call : calls) {
    try {
      call(summary);
    } catch (...) {
      // A listener's fault must not undo or hide a change already made.
    }
  }
}

// For callers that can only log a failed write; a success logs nothing.
void log_record_failure(const Status& status) {
  if (!status) log_err("[RECORD] " + status.error());
}

fs::path record_path() {
  return halvorn_dir() / "record.sqlite";
}

int DetectionRecord::add_listener(RecordListener listener) {
  std::lock_guard lock(listeners_mu_);
  const int id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

// An unknown id is ignored. A call that changed() copied just before can still run after this
// returns, so what the listener uses must live that long.
void DetectionRecord::remove_listener(int id) {
  std::lock_guard lock(listeners_mu_);
  listeners_.erase(id);
}

}  // namespace halvorn
