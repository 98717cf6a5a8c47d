/*
 * Runs the scan commands through a CommandTable, with a name and JSON arguments going in and a
 * reply coming back through a callback. A scan's reply tells success or an error text; what the
 * scan did is read from the recorder's events and notifications, the log lines and the number of
 * requests at the local lookup server. Tests put their files in place first, then dispatch, then
 * wait for the reply before they look at these records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <utility>

#include "halvorn/commands.h"
#include "halvorn/scan.h"
#include "scan/recorders.h"
#include "scan/scan_commands.h"
#include "support/sandbox.h"
#include "support/threat_server.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::AppRecorder;
using halvorn::testing::ThreatServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Member order matters: app is built from recorder and server.settings(), so both stand above it.
// Destruction runs the other way, taking table down before the objects its commands use.
class ScanCommandsTest : public halvorn::testing::SandboxTest {
 protected:
  ThreatServer server;
  std::shared_ptr<AppRecorder> recorder = std::make_shared<AppRecorder>();
  AppHandle app = halvorn::testing::recording_app(recorder, server.settings());
  CommandTable table{2};

  void SetUp() override { register_scan_commands(table, app); }

  // The size is set with resize_file instead of writing bytes, which keeps the 26214400-byte cases
  // cheap. Such a file reads as zeros.
  fs::path file(const std::string& rel, std::uintmax_t size) {
    const fs::path p = sandbox().home() / rel;
    fs::create_directories(p.parent_path());
    halvorn::testing::write_file(p, "");
    if (size > 0) fs::resize_file(p, size);
    return p;
  }

  // Starts a command without waiting, so two can be under way at once. The promise is in a
  // shared_ptr because it must outlive this function when the reply comes later, and because a
  // std::promise held by value would make the callback impossible to copy. A second reply would
  // make set_value throw.
  std::future<CommandReply> call(const std::string& name, const Json& args) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    table.dispatch(name, args, [promise](CommandReply r) { promise->set_value(std::move(r)); });
    return future;
  }

  CommandReply run(const std::string& name, const Json& args) {
    auto f = call(name, args);
    // A hang guard only: a scan of a few files takes well under a second.
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not reply";
      return CommandReply::failure("no reply");
    }
    return f.get();
  }

  // Gives the first matching line, or an empty string if no walk was logged. A test that scans
  // repeatedly must clear the logs in between, or it reads an earlier scan's line.
  std::string collect_line() {
    for (const auto& l : logs().out()) {
      if (l.rfind("[SCAN] collect_paths", 0) == 0) return l;
    }
    return "";
  }
};

// Four files are in reach and Documents is left out, so kept and skipped add up to 4 in each case.
// With the default limit, the file of exactly 26214400 bytes stays and the one a byte larger is
// skipped. With 1048576, the empty file and one-mib stay, giving 2 and 2.
TEST_F(ScanCommandsTest, QuickScanSizeLimitComesFromMaxBytes) {
  file("Downloads/one-mib", 1048576);
  file("Downloads/exact", 26214400);
  file("Downloads/over", 26214401);
  file("Desktop/empty", 0);
  file("Documents/never", 0);

  struct Case {
    Json args;
    std::string tail;
  };
  // A null maxBytes counts as left out and brings the default. Zero is a real limit and does not
  // switch the check off: just the empty file passes it.
  const std::vector<Case> cases{
      {Json::object(), "limit_bytes=Some(26214400) -> kept=3 skipped_too_big=1"},
      {Json{{"maxBytes", nullptr}}, "limit_bytes=Some(26214400) -> kept=3 skipped_too_big=1"},
      {Json{{"maxBytes", 1048576}}, "limit_bytes=Some(1048576) -> kept=2 skipped_too_big=2"},
      {Json{{"maxBytes", 0}}, "limit_bytes=Some(0) -> kept=1 skipped_too_big=3"},
  };
  for (const auto& c : cases) {
    logs().clear();
    const CommandReply reply = run("quick_scan", c.args);
    EXPECT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(
        collect_line(),
        "[SCAN] collect_paths depth=2 max_files=150 include_docs=false include_desktop=true " +
            c.tail)
        << c.args.dump();
  }
}

TEST_F(ScanCommandsTest, BadMaxBytesIsRefusedBeforeAnyScan) {
  file("Downloads/a", 1);
  for (const Json& bad : {Json("1024"), Json(-1), Json(1.5), Json(true), Json::array()}) {
    const CommandReply reply = run("quick_scan", Json{{"maxBytes", bad}});
    ASSERT_FALSE(reply.ok) << bad.dump();
    EXPECT_THAT(reply.error, StartsWith("invalid args `maxBytes` for command `quick_scan`: "));
  }
  // Work still running in the table could log or send something after the reply, so the table is
  // drained before both records are checked for being empty.
  table.wait_idle();
  EXPECT_TRUE(logs().lines().empty());
  EXPECT_TRUE(recorder->sent().empty());
}

// The file is three levels below Documents (a, b, then the file itself), just within depth=3. It
// can be read, so one progress event goes out before the lookup fails, and the same error text
// must reach both the reply and the finish event.
TEST_F(ScanCommandsTest, FullScanWithTheServiceUnreachableFailsWithTheLookupError) {
  const auto doc = file("Documents/a/b/deep.txt", 3);
  {
    // The server stops at the end of this block, which leaves the app with an address where
    // nothing listens.
    ThreatServer gone;
    app.threat_api.base_url = gone.base_url();
  }
  register_scan_commands(table, app);  // the commands keep the handle they were given
  // The full scan takes no arguments and ignores whatever it is given.
  const CommandReply reply = run("fake_full_scan", Json{{"maxBytes", "junk"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_THAT(reply.error, StartsWith("API request error: "));
  EXPECT_EQ(collect_line(),
            "[SCAN] collect_paths depth=3 max_files=500 include_docs=true include_desktop=true "
            "limit_bytes=Some(209715200) -> kept=1 skipped_too_big=0");
  EXPECT_EQ(recorder->events("scan_progress").size(), 1u);
  ASSERT_EQ(recorder->events("scan_finished").size(), 1u);
  const auto finished = Json::parse(recorder->events("scan_finished")[0]);
  EXPECT_EQ(finished["outcome"], "failed");
  EXPECT_EQ(finished["error"], reply.error);
  EXPECT_EQ(finished["threats"], Json::array());
  EXPECT_THAT(recorder->notifications(), ElementsAre(HasSubstr("Full scan failed")));
}

// Both commands are dispatched before either is waited for. The scans share no results: each walks
// both files, so 2 progress events each make 4, and each sends its own lookup.
TEST_F(ScanCommandsTest, TwoQuickScansRunSideBySideToTheEnd) {
  file("Downloads/a", 10);
  file("Desktop/b", 20);
  auto first = call("quick_scan", Json::object());
  auto second = call("quick_scan", Json::object());
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_TRUE(f->get().ok);
  }
  EXPECT_EQ(recorder->events("scan_finished").size(), 2u);
  EXPECT_EQ(recorder->events("scan_progress").size(), 4u);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(ScanCommandsTest, NoUserFoldersMeansOneEmptyFinishAndNoNotice) {
  const CommandReply reply = run("quick_scan", Json::object());
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value.is_null());
  const auto sent = recorder->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "scan_finished");
  EXPECT_EQ(sent[0].data, R"({"threats":[],"outcome":"completed","filesScanned":0})");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ScanCommandsTest, ScanIdIsEchoedInEveryEventOfItsScan) {
  file("Downloads/a", 10);
  file("Desktop/b", 20);
  const CommandReply reply = run("quick_scan", Json{{"scanId", "scan-7"}});
  ASSERT_TRUE(reply.ok) << reply.error;
  const auto progress = recorder->events("scan_progress");
  ASSERT_EQ(progress.size(), 2u);
  for (const auto& p : progress) {
    const auto j = Json::parse(p);
    EXPECT_EQ(j["scanId"], "scan-7");
    // Every scan carries its bytes, for the page's time left.
    EXPECT_EQ(j["bytesTotal"], 30);
  }
  const auto finished = Json::parse(recorder->events("scan_finished").at(0));
  EXPECT_EQ(finished["scanId"], "scan-7");
  EXPECT_EQ(finished["outcome"], "completed");
  EXPECT_EQ(finished["filesScanned"], 2);

  // A number, an empty string and 65 characters are refused. The full scan ignores a maxBytes it
  // is given, but its scanId is checked.
  for (const Json& bad : {Json(5), Json(""), Json(std::string(65, 'x'))}) {
    const CommandReply refused = run("fake_full_scan", Json{{"scanId", bad}});
    ASSERT_FALSE(refused.ok) << bad.dump();
    EXPECT_THAT(refused.error, StartsWith("invalid args `scanId` for command `fake_full_scan`: "));
  }
}

// Two promises fix the order: reached tells the test that the scan is inside its first progress
// event, and cancelled lets it go on. In between the scan is surely running, so the cancel comes
// neither too early nor too late, with 39 files still to go.
TEST_F(ScanCommandsTest, CancelEndsTheScanWithoutLookupOrNotification) {
  for (int i = 0; i < 40; ++i) file("Downloads/f" + std::to_string(i), 10);
  // The first progress event holds the scan until the cancel has been answered.
  std::promise<void> cancelled;
  auto cancelled_future = cancelled.get_future().share();
  std::promise<void> reached;
  struct Gate : EventSink {
    std::shared_ptr<AppRecorder> rec;
    std::shared_future<void> open;
    std::promise<void>* reached;
    void emit(const std::string& name, const OrderedJson& payload) override {
      rec->emit(name, payload);
      if (name != "scan_progress") return;
      // The pointer is cleared as it is used, because setting a promise twice throws and a further
      // progress event would do just that.
      if (reached != nullptr) std::exchange(reached, nullptr)->set_value();
      open.wait();
    }
  };
  auto gate = std::make_shared<Gate>();
  gate->rec = recorder;
  gate->open = cancelled_future;
  gate->reached = &reached;
  app.events = gate;
  // A separate table is needed because the fixture's commands were registered before the gate was
  // put into app.
  CommandTable gated{2};
  register_scan_commands(gated, app);

  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto scan = promise->get_future();
  gated.dispatch("quick_scan", Json{{"scanId", "s1"}},
                 [promise](CommandReply r) { promise->set_value(std::move(r)); });
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // The cancel callbacks write to locals that are read right after dispatch, without a wait. The
  // test thus relies on cancel_scan answering before dispatch returns, even while a scan is
  // blocked.
  CommandReply other{}, answer{};
  gated.dispatch("cancel_scan", Json{{"scanId", "other"}}, [&](CommandReply r) { other = r; });
  gated.dispatch("cancel_scan", Json{{"scanId", "s1"}}, [&](CommandReply r) { answer = r; });
  EXPECT_EQ(other.value, false);
  EXPECT_EQ(answer.value, true);
  cancelled.set_value();

  ASSERT_EQ(scan.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const CommandReply reply = scan.get();
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(recorder->events("scan_progress").size(), 1u);
  const auto finished = Json::parse(recorder->events("scan_finished").at(0));
  EXPECT_EQ(finished["outcome"], "cancelled");
  EXPECT_EQ(finished["scanId"], "s1");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(recorder->notifications().empty());
  // Over: the id no longer names a running scan.
  CommandReply late{};
  gated.dispatch("cancel_scan", Json{{"scanId", "s1"}}, [&](CommandReply r) { late = r; });
  EXPECT_EQ(late.value, false);
}

// Downloads holds 152 files for a limit of 150, so 2 are past the count. Desktop/a/b/too-deep is
// at level 3 where 2 are allowed, and big is one byte over the size limit: 2 + 1 + 1 = 4. Both
// Desktop files are counted under their own reason although the count limit was already reached.
TEST_F(ScanCommandsTest, LimitsLeftOutAreCountedInLogPayloadAndNotification) {
  for (int i = 0; i < 152; ++i) file("Downloads/f" + std::to_string(i), 1);
  file("Desktop/a/b/too-deep", 1);
  file("Desktop/big", 26214401);
  const CommandReply reply = run("quick_scan", Json::object());
  ASSERT_TRUE(reply.ok) << reply.error;
  const auto finished = Json::parse(recorder->events("scan_finished").at(0));
  EXPECT_EQ(finished["notChecked"],
            (Json{{"count", 4}, {"pastCount", 2}, {"pastDepth", 1}, {"overSize", 1}}));
  EXPECT_THAT(
      recorder->notifications(),
      ElementsAre("Quick scan completed \xE2\x80\x93 150 files checked, no threats found. 4 "
                  "files were not checked because of this scan's limits."));
  EXPECT_THAT(logs().out(), ::testing::Contains("[SCAN] Quick scan not_checked=4 (past_count=2 "
                                                "past_depth=1 over_size=1)"));
}

// There are 161 files, more than a quick scan's 150, and one lies five levels down, yet all are
// checked. bytesTotal is 160 * 3 + 5 = 485.
TEST_F(ScanCommandsTest, FolderScanHasNoCountOrDepthLimitAndCarriesBytes) {
  const fs::path stick = sandbox().home() / "stick";
  for (int i = 0; i < 160; ++i) file("stick/f" + std::to_string(i), 3);
  file("stick/a/b/c/d/deep", 5);
  remember_chosen_folder(stick);  // as the folder chooser does
  const CommandReply reply = run("scan_folder", Json{{"path", stick.string()}, {"scanId", "f1"}});
  ASSERT_TRUE(reply.ok) << reply.error;
  const auto progress = recorder->events("scan_progress");
  ASSERT_GE(progress.size(), 101u);  // one per whole percent at least
  const auto last = Json::parse(progress.back());
  EXPECT_EQ(last["current"], 161);
  EXPECT_EQ(last["bytesTotal"], 485);
  EXPECT_EQ(last["scanId"], "f1");
  const auto finished = Json::parse(recorder->events("scan_finished").at(0));
  EXPECT_FALSE(finished.contains("notChecked"));
  EXPECT_THAT(
      recorder->notifications(),
      ElementsAre("Custom scan completed \xE2\x80\x93 161 files checked, no threats found."));

  // Having chosen stick does not admit a file inside it, and a relative, missing or absent path is
  // refused too. The finish count below stays at 1, so a refusal is not told as a scan that ended.
  for (const Json& args : {Json{{"path", (stick / "f1").string()}}, Json{{"path", "relative"}},
                           Json{{"path", (stick / "missing").string()}}, Json::object()}) {
    const CommandReply refused = run("scan_folder", args);
    EXPECT_FALSE(refused.ok) << args.dump();
  }
  EXPECT_EQ(recorder->events("scan_finished").size(), 1u);
}

// The page names a folder; the core walks it only when the user chose it in the folder chooser
// during this run, or when it is a protected folder: a scan's progress names every file it
// walks, so a folder the page picks by itself (~/.ssh, /etc) is refused before any event.
TEST_F(ScanCommandsTest, FolderScanOnlyOfAChosenOrProtectedFolder) {
  const fs::path home = sandbox().home();
  file(".ssh/id_ed25519", 3);
  file("Downloads/a", 3);
  file("Documents/b", 3);
  file("chosen/c", 3);
  remember_chosen_folder(home / "chosen");
  // The path must match exactly: choosing a folder admits neither its parent nor the same name
  // with a slash at the end. Errors are matched as part of the reply's text.
  const struct {
    Json args;
    std::string error;  // empty: scanned
  } cases[] = {
      {{{"path", (home / ".ssh").string()}},
       "scan_folder: \"" + (home / ".ssh").string() +
           "\" was not chosen in the folder chooser; only a folder the user chose there during "
           "this run, or a protected folder, is scanned"},
      {{{"path", home.string()}}, "not chosen"},
      {{{"path", (home / "chosen/").string()}}, "not chosen"},
      {{{"path", (home / "chosen").string()}}, ""},
      {{{"path", (home / "Downloads").string()}}, ""},
      {{{"protectedFolders", true}}, ""},
      {{{"protectedFolders", false}}, "give exactly one of `path` and `protectedFolders`: true"},
      {{{"protectedFolders", true}, {"path", (home / "chosen").string()}},
       "give exactly one of `path` and `protectedFolders`: true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    recorder->clear();
    const CommandReply reply = run("scan_folder", c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok) << reply.error;
      EXPECT_EQ(recorder->events("scan_finished").size(), 1u);
    } else {
      EXPECT_NE(reply.error.find(c.error), std::string::npos) << reply.error;
      EXPECT_TRUE(recorder->sent().empty());
    }
  }
  // Every protected folder without limits, and nothing else.
  recorder->clear();
  ASSERT_TRUE(run("scan_folder", Json{{"protectedFolders", true}}).ok);
  std::vector<std::string> walked;
  // With two files each is its own percentage step (50 and 100), so the progress events name the
  // complete walk and can serve as the file list.
  for (const auto& e : recorder->events("scan_progress")) walked.push_back(Json::parse(e)["file"]);
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<std::string>{(home / "Documents/b").string(),
                                              (home / "Downloads/a").string()}));
  EXPECT_THAT(
      recorder->notifications(),
      ElementsAre("Scan without limits completed \xE2\x80\x93 2 files checked, no threats found."));
}

}  // namespace
}  // namespace halvorn
