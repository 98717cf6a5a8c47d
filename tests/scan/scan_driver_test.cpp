/*
 * Calls the scan driver directly with ready-made file lists and checks what it tells the outside.
 * A scan reports progress as it reads and hashes the files, asks the lookup server about the
 * hashes it got, joins the verdicts back to the paths, then sends a finish event and, unless the
 * list was empty, a notification. The driver returns when all this is done, so the recorder and
 * the server can be read at once. Smaller tests cover the extension rule, the wording of the
 * notification and the board of running scans.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "detection/detection.h"
#include "detection/hashing.h"
#include "scan/recorders.h"
#include "scan/scan_board.h"
#include "scan/scan_driver.h"
#include "scan/scan_engine.h"
#include "support/sandbox.h"
#include "support/threat_server.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::AppRecorder;
using halvorn::testing::RecordedRequest;
using halvorn::testing::Reply;
using halvorn::testing::Sent;
using halvorn::testing::ThreatServer;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

const std::string kDash = "\xE2\x80\x93";

class ScanDriverTest : public halvorn::testing::SandboxTest {
 protected:
  ThreatServer server;
  std::shared_ptr<AppRecorder> recorder = std::make_shared<AppRecorder>();
  AppHandle app = halvorn::testing::recording_app(recorder, server.settings());

  fs::path file(const std::string& name, const std::string& content) {
    const fs::path p = sandbox().home() / name;
    halvorn::testing::write_file(p, content);
    return p;
  }
  // Hashes a temporary copy with sha256_of_file, so a verdict set under this digest fits any
  // scanned file with the same contents, whatever its name.
  static std::string digest_of(const std::string& content) {
    halvorn::testing::TempDir d;
    halvorn::testing::write_file(d.path() / "x", content);
    return *sha256_of_file(d.path() / "x");
  }
  // The payload of a completed scan that hashed `scanned` files and could not read `unreadable`;
  // each test's record is new, so its threats are recorded under the ids 1, 2, ...
  static std::string finished(const std::vector<std::pair<std::string, std::string>>& threats,
                              std::uint64_t scanned, std::uint64_t unreadable = 0) {
    std::vector<Detection> found;
    for (const auto& [name, path] : threats) found.push_back(Detection{name, path, {}});
    OrderedJson payload = threats_payload(found);
    if (!threats.empty()) {
      payload["ids"] = OrderedJson::array();
      for (std::size_t i = 1; i <= threats.size(); ++i) payload["ids"].push_back(i);
    }
    payload["outcome"] = "completed";
    payload["filesScanned"] = scanned;
    if (unreadable > 0) payload["unreadable"] = unreadable;
    return payload.dump();
  }
};

TEST_F(ScanDriverTest, EmptyListReportsAnEmptyFinishAndNothingElse) {
  EXPECT_TRUE(run_hash_lookup_scan(app, {}, "Quick scan").ok());
  const auto sent = recorder->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "scan_finished");
  EXPECT_EQ(sent[0].data, finished({}, 0));
  EXPECT_TRUE(logs().lines().empty());
  EXPECT_EQ(server.request_count(), 0u);
}

// Neither path exists. Progress is told before a file is read, so both still get an event, but no
// hash comes out and the lookup is left out altogether.
TEST_F(ScanDriverTest, UnreadableFilesAreLeftOutAndNothingIsAsked) {
  const fs::path a = sandbox().home() / "gone-a";
  const fs::path b = sandbox().home() / "gone-b";
  EXPECT_TRUE(run_hash_lookup_scan(app, {a, b}, "Quick scan").ok());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(recorder->events("scan_progress").size(), 2u);
  EXPECT_THAT(recorder->events("scan_finished"), ElementsAre(finished({}, 0, 2)));
  // Nothing was checked, and the notification says so rather than only "no threats found".
  EXPECT_THAT(recorder->notifications(),
              ElementsAre("Quick scan completed " + kDash +
                          " 0 files checked, no threats found. 2 files or folders could not be "
                          "read."));
  EXPECT_THAT(recorder->titles(), ElementsAre("Halvorn Antivirus"));
  EXPECT_THAT(
      logs().out(),
      ElementsAre(
          "[SCAN] Quick scan starting. paths_to_scan=2",
          MatchesRegex(
              R"(\[SCAN\] Quick scan hashing done in [0-9.]+(s|ms|µs|ns)\. hashed_ok=0/2)")));
}

// Verdicts are looked up by digest for each scanned path, so the order of the report comes from
// the file list and not from the reply. The same digest fits first, later and third; other is
// flagged without a name and gets "Unknown threat".
TEST_F(ScanDriverTest, EveryFlaggedPathIsReportedOnceInScanOrder) {
  const auto first = file("first.bin", "same contents");
  const auto other = file("other.doc", "other contents");
  const auto later = file("later.bin", "same contents");
  const auto fine = file("fine.txt", "harmless");
  const auto third = file("third.bin", "same contents");
  const std::string same = digest_of("same contents");
  std::string upper = digest_of("other contents");
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The reply is deliberately untidy: out of scan order, one digest in upper case, one listed
  // twice, and one of 64 f's that belongs to no scanned file and must not turn up in the report.
  server.set_handler([&](const RecordedRequest&) {
    return Reply::ok(nlohmann::json::array({
        ThreatServer::result(upper, "suspicious"),
        ThreatServer::result(same, "malicious", "Trojan.Same"),
        ThreatServer::result(digest_of("harmless"), "CLEAN", "ignored"),
        ThreatServer::result(std::string(64, 'f'), "malicious", "NotSent"),
        ThreatServer::result(same, "malicious", "Trojan.Same"),
    }));
  });
  EXPECT_TRUE(run_hash_lookup_scan(app, {first, other, later, fine, third}, "Full scan").ok());

  // Three copies are three threats; the digest listed twice adds none; the upper-case digest
  // still names its file.
  EXPECT_THAT(recorder->events("scan_finished"),
              ElementsAre(finished({{"Trojan.Same", first.string()},
                                    {"Unknown threat", other.string()},
                                    {"Trojan.Same", later.string()},
                                    {"Trojan.Same", third.string()}},
                                   5)));
  EXPECT_THAT(recorder->notifications(),
              ElementsAre("Full scan completed " + kDash + " 5 files checked, 4 threat(s) found."));
  // Every copy was still asked about.
  EXPECT_EQ(server.requests().at(0).digests().size(), 5u);
}

TEST_F(ScanDriverTest, TwoCopiesOfAFlaggedFileAreBothReported) {
  const auto a = file("setup.exe", "payload");
  const auto b = file("copy of setup.exe", "payload");
  server.set_verdict(digest_of("payload"), "malicious", "Trojan.X");
  EXPECT_TRUE(run_hash_lookup_scan(app, {a, b}, "Quick scan").ok());
  EXPECT_THAT(recorder->events("scan_finished"),
              ElementsAre(finished({{"Trojan.X", a.string()}, {"Trojan.X", b.string()}}, 2)));
  EXPECT_THAT(recorder->notifications(), ElementsAre("Quick scan completed " + kDash +
                                                     " 2 files checked, 2 threat(s) found."));
}

TEST_F(ScanDriverTest, TestFileNameCountsOnlyByTheServicesVerdict) {
  const auto test_file = file("halvorn-test.bin", "just bytes");
  const std::string d = digest_of("just bytes");

  server.set_verdict(d, "clean");
  EXPECT_TRUE(run_hash_lookup_scan(app, {test_file}, "Quick scan").ok());
  EXPECT_THAT(recorder->events("scan_finished"), ElementsAre(finished({}, 1)));

  server.set_verdict(d, "malicious", "Halvorn.Test");
  EXPECT_TRUE(run_hash_lookup_scan(app, {test_file}, "Quick scan").ok());
  // The id is 1 even though this is the second scan, because the first one found nothing and so
  // recorded no threat.
  EXPECT_EQ(recorder->events("scan_finished").back(),
            finished({{"Halvorn.Test", test_file.string()}}, 1));
  EXPECT_THAT(recorder->notifications(),
              ElementsAre("Quick scan completed " + kDash + " 1 file checked, no threats found.",
                          "Quick scan completed " + kDash + " 1 file checked, 1 threat(s) found."));
}

TEST_F(ScanDriverTest, UnreachableServiceEndsWithAnEmptyFinishThenTheFailureNotice) {
  const auto f = file("a.txt", "a");
  {
    ThreatServer gone;
    app.threat_api.base_url = gone.base_url();
  }
  const Status st = run_hash_lookup_scan(app, {f}, "Quick scan");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error(), StartsWith("API request error: "));
  // The service state is told separately (and only when it changes).
  std::vector<Sent> sent;
  // service_status events are dropped from the copy because they are not part of the order under
  // test: one progress event, the finish, then the notification.
  for (const auto& s : recorder->sent()) {
    if (s.name != "service_status") sent.push_back(s);
  }
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].name, "scan_progress");
  EXPECT_EQ(sent[1].name, "scan_finished");
  // The page learns of the failure before anything could read as a clean scan.
  EXPECT_EQ(
      sent[1].data,
      OrderedJson({{"threats", OrderedJson::array()}, {"outcome", "failed"}, {"error", st.error()}})
          .dump());
  EXPECT_EQ(sent[2].kind, Sent::kNotification);
  EXPECT_EQ(sent[2].data, "Quick scan failed " + kDash + " could not verify results.");
  EXPECT_THAT(logs().err(), ElementsAre("[SCAN] Quick scan API error: " + st.error()));
}

// The percentage is current * 100 / 251 in whole numbers: file 1 gives 0, file 3 gives 1 and file
// 251 gives 100. A complete run therefore shows 101 different values, while the number of events
// stays below the number of files.
TEST_F(ScanDriverTest, ProgressNamesEachPercentInOrderWithThePathsText) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 250; ++i) paths.push_back(file("f" + std::to_string(i), std::to_string(i)));
  paths.push_back(file("bad-\xFF-name.txt", "x"));  // not UTF-8
  EXPECT_TRUE(run_hash_lookup_scan(app, paths, "Full scan").ok());
  // At least one event per whole percent (a slow file may add one), in file order, each naming
  // the file about to be read; never one per file, which the page could not keep up with.
  std::set<std::uint64_t> percents;
  std::uint64_t previous = 0;
  const auto progress = recorder->events("scan_progress");
  for (const std::string& text : progress) {
    const auto event = nlohmann::json::parse(text);
    const std::uint64_t current = event["current"];
    ASSERT_GT(current, previous);
    previous = current;
    EXPECT_EQ(event["total"], 251);
    // current counts from 1, hence the index current - 1. The last file is left out here because
    // its name is changed for the event and is checked on its own below.
    if (current <= 250) {
      EXPECT_EQ(event["file"], paths[current - 1].string());
    }
    percents.insert(current * 100 / 251);
  }
  EXPECT_EQ(percents.size(), 101u);
  EXPECT_LT(progress.size(), 251u);
  // The byte that is not UTF-8 becomes the replacement character U+FFFD, since JSON text has to be
  // valid UTF-8. This scan was given no id and no sizes, so scanId and bytesTotal are absent.
  EXPECT_EQ(progress.back(), "{\"file\":\"" +
                                 (sandbox().home() / "bad-\xEF\xBF\xBD-name.txt").string() +
                                 "\",\"current\":251,\"total\":251}");
  EXPECT_EQ(recorder->sent().back().kind, Sent::kNotification);
}

// The missing file is dropped from the request, so the entries after it move up: README is
// files[1] and .profile is files[2]. An empty file is still hashed and sent, with size 0.
TEST_F(ScanDriverTest, RequestCarriesSizeAndExtensionOfEachHashedFile) {
  const auto pdf = file("Report.PDF", "12345");
  const auto bare = file("README", "");
  const auto dot = file(".profile", "ab");
  EXPECT_TRUE(
      run_hash_lookup_scan(app, {pdf, sandbox().home() / "not-there", bare, dot}, "Quick scan")
          .ok());
  const auto body = nlohmann::json::parse(server.requests().at(0).body);
  const auto& files = body["files"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["sha256"], digest_of("12345"));
  EXPECT_EQ(files[0]["size"], 5);
  EXPECT_EQ(files[0]["extension"], "pdf");
  EXPECT_EQ(files[1]["size"], 0);
  EXPECT_TRUE(files[1]["extension"].is_null());
  EXPECT_TRUE(files[2]["extension"].is_null());
}

// What follows the last dot counts, in lower case, and this goes beyond ASCII as the last case
// shows. A dot at the very start makes no extension, but in "..hidden" the second dot does. A
// trailing dot gives an empty extension, which is not the same as none; bytes that are not UTF-8
// in the extension give none.
TEST(FileExtensionForLookup, Rule) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"/a/archive.tar.gz", "gz"},
      {"/a/Photo.JPEG", "jpeg"},
      {"/a/.profile", std::nullopt},
      {"/a/..hidden", "hidden"},
      {"/a/trailing.", ""},
      {"/a/noext", std::nullopt},
      {"/a/..", std::nullopt},
      {"/a/x.\xFF", std::nullopt},
      {"/a/\xFF.txt", "txt"},  // only the extension has to be text
      {"/a/file.\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(file_extension_for_lookup(path), expected) << path;
  }
}

class ThrowingSink : public EventSink {
 public:
  void emit(const std::string&, const OrderedJson&) override {
    throw std::runtime_error("page gone");
  }
};

TEST_F(ScanDriverTest, FailingEventDeliveryDoesNotStopTheScan) {
  const auto f = file("a.txt", "a");
  server.set_verdict(digest_of("a"), "malicious", "X");
  // Just the event sink is replaced, so notifications still reach the recorder. The progress and
  // finish events both throw, and the scan must get past each of them to return ok and notify.
  app.events = std::make_shared<ThrowingSink>();
  EXPECT_TRUE(run_hash_lookup_scan(app, {f}, "Quick scan").ok());
  EXPECT_THAT(recorder->notifications(),
              ElementsAre("Quick scan completed " + kDash + " 1 file checked, 1 threat(s) found."));
}

// The first four counts are files checked, threats, files past the limits and unreadable ones.
// Numbers get thousands separators, 1 takes the singular ("1 file was") while "threat(s)" stays
// fixed, and a count of 0 drops its sentence. For archives, each reason with a count gets its own
// sentence: 3 encrypted and 1 damaged make two.
TEST(ScanCompletedText, SaysWhatWasCheckedAndWhatWasLeftOut) {
  struct Case {
    CompletedCounts counts;
    std::string body;
  };
  const std::string head = "Full scan completed " + kDash + " ";
  for (const Case& c : std::vector<Case>{
           {{1, 0, 0, 0}, "1 file checked, no threats found."},
           {{3000, 2, 0, 0}, "3,000 files checked, 2 threat(s) found."},
           {{1234567, 0, 1, 1},
            "1,234,567 files checked, no threats found. 1 file was not checked because of this "
            "scan's limits. 1 file or folder could not be read."},
           {{150, 1, 1200, 3},
            "150 files checked, 1 threat(s) found. 1,200 files were not checked because of this "
            "scan's limits. 3 files or folders could not be read."},
           {{12, 0, 0, 0, ArchiveNotChecked{3, 1, 0, 0, 0}},
            "12 files checked, no threats found. 3 archive members not checked: encrypted. "
            "1 archive member not checked: damaged archive."},
       }) {
    EXPECT_EQ(scan_completed_text("Full scan", c.counts), head + c.body);
  }
}

// What the board said at the moment each event went out.
class BoardWatcher : public EventSink {
 public:
  void emit(const std::string& name, const OrderedJson& payload) override {
    // The board is copied inside emit because the scan is gone from it by the time report_scan
    // returns.
    seen.push_back({name, payload, scan_board().list()});
  }
  struct Seen {
    std::string name;
    OrderedJson payload;
    OrderedJson board;
  };
  std::vector<Seen> seen;
};

// report_scan is called directly because run carries the label, source, tag and folder that the
// board entry must show. The source kFolderScan appears there as the kind "folder".
TEST_F(ScanDriverTest, TheBoardShowsTheScanWithItsLastProgressUntilItsEndIsTold) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 30; ++i) paths.push_back(file("f" + std::to_string(i), std::to_string(i)));
  auto watcher = std::make_shared<BoardWatcher>();
  app.events = watcher;
  Collection collection;
  collection.files = PathList(paths);
  ScanRun run;
  run.label = "Custom scan";
  run.source = DetectionSource::kFolderScan;
  run.scan_id = "tag-1";
  run.folder = sandbox().home().string();
  ASSERT_TRUE(report_scan(app, std::move(collection), run).ok());

  ASSERT_GE(watcher->seen.size(), 2u);
  for (const auto& seen : watcher->seen) {
    if (seen.name == "scan_finished") {
      EXPECT_EQ(seen.board, OrderedJson::array()) << "the end is told after the scan left";
      continue;
    }
    // Other events may go out during a scan, and this test makes no claim about the board for
    // them.
    if (seen.name != "scan_progress") continue;
    ASSERT_EQ(seen.board.size(), 1u);
    const OrderedJson& entry = seen.board[0];
    EXPECT_EQ(entry["kind"], "folder");
    EXPECT_EQ(entry["label"], "Custom scan");
    EXPECT_EQ(entry["scanId"], "tag-1");
    EXPECT_EQ(entry["folder"], sandbox().home().string());
    EXPECT_THAT(entry["startedAt"].get<std::string>(), MatchesRegex("....-..-..T..:..:..Z"));
    // The entry must already agree with the event being sent, so the board has to be updated
    // before the progress event goes out.
    for (const char* key : {"current", "total", "file"}) EXPECT_EQ(entry[key], seen.payload[key]);
  }
  EXPECT_EQ(watcher->seen.back().name, "scan_finished");
  // scan_board() is reached without the app handle, so an entry left behind could show up in a
  // later scan's list.
  EXPECT_EQ(scan_board().list(), OrderedJson::array());
}

}  // namespace
}  // namespace halvorn
