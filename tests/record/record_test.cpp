// The record of detections: what it keeps across restarts, how states change, what it does
// with a damaged or unusable database, and the commands and event the page reads it through.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/sqlite_file.h"
#include "halvorn/commands.h"
#include "halvorn/record.h"
#include "record/record.h"
#include "record/record_commands.h"
#include "state/app_state.h"
#include "support/sandbox.h"
#include "support/threats.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Exercises DetectionRecord, the SQLite-backed list of detections, first directly and then through
// the command table and its event. The tests add detections, move them from open to quarantined or
// to a closed state, and read them back through lookups, lists and the summary. Opening another
// record on the same path stands for a restart, so what it returns must have come from disk. Tests
// about damaged, older or unusable storage prepare the path before a record opens it.
NewDetection found(const std::string& path, const std::string& digest = "aa",
                   const std::string& name = "Eicar") {
  return NewDetection{path, digest, name, DetectionSource::kQuickScan};
}

// Adds a batch of one and unwraps its id. A failed add marks the test as failed but lets it run on
// with 0, an id that no row gets because SQLite's automatic ids start at 1.
std::int64_t add_one(DetectionRecord& record, const NewDetection& d) {
  auto ids = record.add({d});
  EXPECT_TRUE(ids.ok()) << (ids.ok() ? "" : ids.error());
  return ids.ok() ? ids->front() : 0;
}

class RecordTest : public testing::SandboxTest {
 protected:
  // Only builds the path. Nothing is created by asking, so a test can plant an older or damaged
  // database there first.
  fs::path file() { return sandbox().app_dir() / "record.sqlite"; }
};

TEST_F(RecordTest, KeepsDetectionsAcrossARestartWithTheirExactBytes) {
  // Neither \xff nor \xfe is valid UTF-8, so both paths turn into the same display text with
  // U+FFFD in it, while their bytes still differ. A record that kept only the text would mix the
  // two up.
  const std::string twin_a = "/home/u/Downloads/\xff.exe";
  const std::string twin_b = "/home/u/Downloads/\xfe.exe";
  std::int64_t a = 0, b = 0;
  {
    // The inner scope closes this record before the next one opens the file.
    DetectionRecord record(file());
    auto ids = record.add({found(twin_a), found(twin_b, "bb", "Worm")});
    ASSERT_TRUE(ids.ok());
    a = ids->at(0);
    b = ids->at(1);
    EXPECT_NE(a, b);
  }
  DetectionRecord again(file());
  const auto entry = again.find(b);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->path, twin_b);
  EXPECT_EQ(entry->path_text, "/home/u/Downloads/\xef\xbf\xbd.exe");
  EXPECT_EQ(entry->sha256, "bb");
  EXPECT_EQ(entry->name, "Worm");
  EXPECT_EQ(entry->source, DetectionSource::kQuickScan);
  EXPECT_EQ(entry->state, DetectionState::kOpen);
  EXPECT_EQ(again.open_at(twin_a).size(), 1u) << "exact bytes first";
  // No stored path has these bytes, so the lookup falls back to the display text, which both twins
  // share. With the bytes of twin_a it stops at the one exact match.
  EXPECT_EQ(again.open_at("/home/u/Downloads/\xef\xbf\xbd.exe").size(), 2u) << "then the text";
  EXPECT_EQ(again.summary(), (RecordSummary{2, 0}));
  EXPECT_FALSE(again.notice().has_value());
}

TEST_F(RecordTest, OneOpenDetectionPerPathAndIdsAreNeverReused) {
  DetectionRecord record(file());
  const std::int64_t first = add_one(record, found("/d/a.exe"));
  const auto at = record.find(first)->detected_at;
  EXPECT_EQ(add_one(record, found("/d/a.exe")), first) << "found again: the same detection";
  EXPECT_EQ(record.find(first)->detected_at, at);
  // While a detection is open, its path identifies it: adding it again keeps the id and the time
  // of detection but takes over the latest digest.
  EXPECT_EQ(add_one(record, found("/d/a.exe", "cc", "Other")), first) << "new content, same place";
  EXPECT_EQ(record.find(first)->sha256, "cc");

  // The braces hold the name in quarantine, the folder the file came from and its mode. From here
  // on no open detection is left at the path, so the next add makes a new row.
  ASSERT_TRUE(record.mark_quarantined(first, {"a.exe", "/d", 0644u}).ok());
  const std::int64_t second = add_one(record, found("/d/a.exe"));
  EXPECT_NE(second, first) << "a new file at the path of a quarantined one";
  ASSERT_TRUE(record.close_open(second, DetectionState::kGone).ok());
  // Greater, not merely different: an id that was once handed out must not come to mean another
  // detection later.
  EXPECT_GT(add_one(record, found("/d/b.exe")), second);
}

// A threat inside an archive is recorded on the archive with the member beside it; the archive
// is one detection however many of its members are found, and the last one found is named.
TEST_F(RecordTest, KeepsTheMemberOfAThreatInsideAnArchive) {
  DetectionRecord record(file());
  NewDetection inside = found("/d/bundle.zip", "zz");
  inside.member = "tools/setup.exe";
  const std::int64_t id = add_one(record, inside);
  EXPECT_EQ(record.find(id)->member, "tools/setup.exe");
  // The bytes between the two names are the UTF-8 form of U+203A, which separates an inner archive
  // from its own member. The path is unchanged, so the same row is updated and only the member is
  // replaced.
  inside.member = "inner.zip \xE2\x80\xBA b.exe";
  EXPECT_EQ(add_one(record, inside), id);
  EXPECT_EQ(record.find(id)->member, "inner.zip \xE2\x80\xBA b.exe");
  const OrderedJson listed = to_json(*record.find(id));
  EXPECT_EQ(listed["path"], "/d/bundle.zip");
  EXPECT_EQ(listed["member"], "inner.zip \xE2\x80\xBA b.exe");
  // A detection without a member leaves the key out of the JSON altogether instead of sending an
  // empty string.
  EXPECT_FALSE(to_json(*record.find(add_one(record, found("/d/plain.exe")))).contains("member"));
}

// A record an earlier version wrote, without members, is brought up to date and keeps its rows.
TEST_F(RecordTest, AnEarlierVersionsRecordIsUpgradedInPlace) {
  {
    // Builds the old layout by hand: no member column, user_version 1 and one open row. The path
    // is cast to a BLOB because SQLite never treats a text value as equal to a blob, so a plain
    // string would not match lookups by bytes.
    SqliteOpened opened = open_private_sqlite(file());
    ASSERT_NE(opened.db, nullptr);
    ASSERT_EQ(sqlite3_exec(opened.db,
                           "CREATE TABLE detections(id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " path BLOB NOT NULL, path_text TEXT NOT NULL, sha256 TEXT NOT NULL,"
                           " name TEXT NOT NULL, source TEXT NOT NULL, detected_at TEXT NOT NULL,"
                           " state TEXT NOT NULL, changed_at TEXT NOT NULL, quarantine_name TEXT,"
                           " real_folder BLOB, mode INTEGER);"
                           "INSERT INTO detections(path, path_text, sha256, name, source,"
                           " detected_at, state, changed_at) VALUES (CAST('/d/old.exe' AS BLOB),"
                           " '/d/old.exe', 'aa', 'Eicar', 'realtime', 't', 'open', 't');"
                           "PRAGMA user_version=1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(opened.db);
  }
  DetectionRecord record(file());
  // An upgrade is not damage, so nothing is reported. The old row stays open and reads back with
  // an empty member.
  EXPECT_FALSE(record.notice().has_value());
  const auto open = record.list_in(DetectionState::kOpen);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].path, "/d/old.exe");
  EXPECT_EQ(open[0].member, "");
  NewDetection inside = found("/d/new.zip");
  inside.member = "a.exe";
  EXPECT_EQ(record.find(add_one(record, inside))->member, "a.exe");
}

TEST_F(RecordTest, StatesChangeOnlyFromWhereTheyStart) {
  DetectionRecord record(file());
  const std::int64_t id = add_one(record, found("/d/a.exe"));
  // Still open, so there is no quarantine to leave.
  EXPECT_FALSE(record.leave_quarantine(id, DetectionState::kRestored).ok());
  ASSERT_TRUE(record.mark_quarantined(id, {"a.exe", "/d", std::nullopt}).ok());
  // The second call must fail without touching the row: the next lookup still finds it under
  // a.exe, not b.exe.
  EXPECT_EQ(record.mark_quarantined(id, {"b.exe", "/d", std::nullopt}).error(),
            "detection " + std::to_string(id) + " is not open");
  EXPECT_EQ(record.in_quarantine("a.exe")->id, id);
  EXPECT_EQ(record.quarantined_from("/d/a.exe").size(), 1u);
  ASSERT_TRUE(record.leave_quarantine(id, DetectionState::kRestored).ok());
  EXPECT_FALSE(record.in_quarantine("a.exe").has_value());
  // Leaving quarantine also clears the quarantine details, so a restored detection no longer
  // points at a stored file.
  EXPECT_FALSE(record.find(id)->quarantine.has_value());

  // Allowing a content closes every open detection of it, and only those.
  const std::int64_t x = add_one(record, found("/d/x", "same"));
  const std::int64_t y = add_one(record, found("/e/y", "same"));
  const std::int64_t z = add_one(record, found("/e/z", "other"));
  // The ids of the detections it closed are returned, in the order they were added. The folders
  // differ on purpose: the digest alone decides.
  EXPECT_EQ(record.allow_digest("same"), (std::vector<std::int64_t>{x, y}));
  EXPECT_EQ(record.find(z)->state, DetectionState::kOpen);
}

TEST(RecordHistory, ClosedDetectionsBeyondTheBoundLeaveOldestFirst) {
  DetectionRecord record{fs::path()};  // in memory: the bound, not the disk, is under test
  std::vector<std::int64_t> closed;
  // Three more than the bound are closed, so the three oldest, at indexes 0 to 2, must leave. That
  // makes closed[2] the last one dropped and closed[3] the oldest one kept.
  for (std::size_t i = 0; i < DetectionRecord::kClosedKept + 3; ++i) {
    const std::int64_t id = add_one(record, found("/d/" + std::to_string(i)));
    ASSERT_TRUE(record.close_open(id, DetectionState::kDeleted).ok());
    closed.push_back(id);
  }
  const std::int64_t waiting = add_one(record, found("/d/open"));
  EXPECT_FALSE(record.find(closed[2]).has_value());
  EXPECT_TRUE(record.find(closed[3]).has_value());
  const auto all = record.list(true);
  // The extra one is the open detection, which does not count towards the bound.
  EXPECT_EQ(all.size(), DetectionRecord::kClosedKept + 1);
  EXPECT_EQ(all.front().id, waiting) << "what waits comes first";
}

// A damaged record is never emptied in place: it is kept aside under a new name, reported once,
// and the new record beside it works.
TEST_F(RecordTest, ADamagedOrForeignDatabaseIsKeptAsideAndReported) {
  const struct {
    const char* what;
    std::function<void()> damage;
    std::string why;
  } cases[] = {
      {"not a database", [&] { write_file(file(), std::string(8192, 'x')); },
       "file is not a database"},
      {"a newer version's record",
       [&] {
         { DetectionRecord made(file()); }
         // The block before this line creates a proper record and closes it again; raising
         // user_version then makes it look like one from a later version.
         SqliteOpened opened = open_private_sqlite(file());
         ASSERT_NE(opened.db, nullptr);
         sqlite3_exec(opened.db, "PRAGMA user_version=9", nullptr, nullptr, nullptr);
         sqlite3_close(opened.db);
       },
       "written by a newer version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, including its set-aside file; otherwise the count of one
    // below would fail in the second case.
    fs::remove_all(sandbox().app_dir());
    fs::create_directories(sandbox().app_dir());
    c.damage();
    // Read before a record opens the path, so that the set-aside copy can be compared byte for
    // byte.
    const std::string before = read_file(file());
    logs().clear();
    DetectionRecord record(file());
    ASSERT_TRUE(record.notice().has_value());
    EXPECT_NE(record.notice()->text.find(c.why), std::string::npos) << record.notice()->text;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(sandbox().app_dir())) {
      if (e.path().filename().string().starts_with("record.sqlite.damaged-"))
        aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside.front()), before) << "kept as it was";
    ASSERT_EQ(logs().err().size(), 1u);
    EXPECT_NE(logs().err().front().find("kept as"), std::string::npos);
    EXPECT_GT(add_one(record, found("/d/a.exe")), 0) << "the new record works";
    // Opened on the replacement: it holds the detection just added and has no notice, which shows
    // that the damage is reported only by the record that found it.
    DetectionRecord reopened(file());
    EXPECT_EQ(reopened.summary().open_detections, 1u);
    EXPECT_FALSE(reopened.notice().has_value());
  }
}

TEST_F(RecordTest, AFolderThatCannotHoldItKeepsTheRecordInMemoryForThisRun) {
  // A plain file takes the folder's place, so no database can be created below it. The record must
  // still accept and find detections, and its notice must say that they will not outlive the run.
  write_file(sandbox().app_dir(), "a file where the folder should be");
  DetectionRecord record(file());
  ASSERT_TRUE(record.notice().has_value());
  EXPECT_NE(record.notice()->text.find("kept only until the app quits"), std::string::npos);
  const std::int64_t id = add_one(record, found("/d/a.exe"));
  EXPECT_EQ(record.find(id)->path, "/d/a.exe");
}

TEST_F(RecordTest, ListenersHearEveryChangeUntilRemoved) {
  DetectionRecord record(file());
  std::vector<RecordSummary> heard;
  const int id = record.add_listener([&](const RecordSummary& s) { heard.push_back(s); });
  const std::int64_t a = add_one(record, found("/d/a"));
  add_one(record, found("/d/b"));
  ASSERT_TRUE(record.mark_quarantined(a, {"a", "/d", std::nullopt}).ok());
  // A quarantined detection is not open, so closing it is refused.
  EXPECT_FALSE(record.close_open(a, DetectionState::kGone).ok());  // no change, nothing heard
  record.remove_listener(id);
  add_one(record, found("/d/c"));
  // Each pair is open, then quarantined. Adding a gives {1, 0}, adding b {2, 0}, and quarantining
  // a moves one across to {1, 1}. The add of c comes after the removal and is not heard.
  EXPECT_EQ(heard, (std::vector<RecordSummary>{{1, 0}, {2, 0}, {1, 1}}));
}

// ---- through the command table ----

CommandReply call(CommandTable& table, const std::string& name) {
  // Turns the callback style of dispatch into a plain call: the future blocks until the reply is
  // set, whichever thread sets it. A command that never replied would hang the test here.
  std::promise<CommandReply> done;
  table.dispatch(name, Json::object(), [&](CommandReply r) { done.set_value(std::move(r)); });
  return done.get_future().get();
}

// Keeps each event as its name, a space and the JSON payload, so that a whole sequence can be
// compared as strings. The lock lets events arrive on another thread while the test reads, and
// seen() returns a copy for the same reason.
class Events : public EventSink {
 public:
  void emit(const std::string& name, const OrderedJson& payload) override {
    std::lock_guard lock(mu_);
    seen_.push_back(name + " " + payload.dump());
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(RecordTest, ThePageListsDetectionsAndHearsOfChanges) {
  auto events = std::make_shared<Events>();
  AppHandle app;
  app.events = events;
  const auto record = [&]() -> DetectionRecord& { return *state_of(app).record(); };
  const fs::path there = sandbox().home() / "Downloads" / "there.exe";
  std::int64_t there_id = 0, vanished_id = 0;
  {
    CommandTable table;
    // Registering comes before the first detection, because the commands' listener is what turns
    // changes of the record into events; detections added earlier would go unheard.
    register_record_commands(table, app);
    there_id = testing::threat_file(record(), there, "x", "Eicar");
    vanished_id =
        testing::threat_file(record(), sandbox().home() / "Downloads" / "vanished.exe", "y");
    // Only the file on disk goes. The record still has the detection as open until the list is
    // asked for.
    fs::remove(sandbox().home() / "Downloads" / "vanished.exe");

    // Listing is not a pure read: it looks for the files of open detections and closes those that
    // are missing as gone, which also causes the third event below.
    const CommandReply listed = call(table, "list_detections");
    ASSERT_TRUE(listed.ok) << listed.error;
    ASSERT_EQ(listed.value.size(), 2u);
    EXPECT_EQ(listed.value[0]["id"], there_id);
    EXPECT_EQ(listed.value[0]["path"], there.string());
    EXPECT_EQ(listed.value[0]["fileName"], "there.exe");
    EXPECT_EQ(listed.value[0]["detectionName"], "Eicar");
    EXPECT_EQ(listed.value[0]["source"], "realtime");
    EXPECT_EQ(listed.value[0]["state"], "open");
    EXPECT_EQ(listed.value[1]["id"], vanished_id);
    EXPECT_EQ(listed.value[1]["state"], "gone") << "a file no longer there waits for nothing";

    const CommandReply status = call(table, "record_status");
    EXPECT_EQ(status.value.dump(), R"({"openDetections":1,"quarantined":0})");
  }
  // One event for each of the two adds, then one when listing found the vanished file and the open
  // count fell from 2 to 1.
  EXPECT_EQ(events->seen(),
            (std::vector<std::string>{R"(record_changed {"openDetections":1,"quarantined":0})",
                                      R"(record_changed {"openDetections":2,"quarantined":0})",
                                      R"(record_changed {"openDetections":1,"quarantined":0})"}));
  // The table is gone, and so is its listener.
  testing::threat_file(record(), sandbox().home() / "Downloads" / "later.exe", "z");
  // The change is still recorded but no longer sent: the event count stays at 3, while the summary
  // counts there.exe and later.exe as open.
  EXPECT_EQ(events->seen().size(), 3u);
  EXPECT_EQ(record_summary(app).open_detections, 2u);
}

}  // namespace
}  // namespace halvorn
