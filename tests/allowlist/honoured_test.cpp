// Scans and real-time protection pass allowed files over, while the loopback service still
// calls them malicious; a changed file or a removed entry is reported again.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "detection/hashing.h"
#include "realtime/checker.h"
#include "realtime/realtime_thread.h"
#include "scan/recorders.h"
#include "scan/scan_driver.h"
#include "state/app_state.h"
#include "support/sandbox.h"
#include "support/threat_server.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using testing::ThreatServer;
using testing::write_file;

// Runs each test on an app wired to the loopback service and to a recorder of its events. A test
// edits the allow-list through `list`, then reads the outcome back with `reported`.
class AllowListHonouredTest : public testing::SandboxTest {
 protected:
  // This is the app's own list, so an entry added or removed by a test counts from the next scan
  // on.
  AllowListHonouredTest() { list = state_of(app).allowlist(); }

  fs::path file(const std::string& name, const std::string& content) {
    const fs::path p = sandbox().home() / "Downloads" / name;
    write_file(p, content);
    return p;
  }
  void allow(const fs::path& p) {
    // The entry is keyed by the digest of what the file holds now, so the file must be written
    // first. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(
        list->add({*sha256_of_file(p), "Trojan.X", p.string(), "2026-01-01T00:00:00Z"}).ok());
  }
  // The paths of every threat the recorder saw in `event`, in order.
  std::vector<std::string> reported(const std::string& event) {
    std::vector<std::string> paths;
    // Walks every payload recorded since the test began, so results add up from scan to scan. Each
    // threat is an array with the path at index 1.
    for (const auto& payload : recorder->events(event)) {
      const auto parsed = nlohmann::json::parse(payload);
      for (const auto& pair : parsed["threats"]) {
        paths.push_back(pair[1].get<std::string>());
      }
    }
    return paths;
  }

  ThreatServer server;
  std::shared_ptr<testing::AppRecorder> recorder = std::make_shared<testing::AppRecorder>();
  // Members are built in declaration order: the recorder and the server must exist before the app
  // that takes them.
  AppHandle app = testing::recording_app(recorder, server.settings());
  std::shared_ptr<AllowList> list;
};

TEST_F(AllowListHonouredTest, AScanPassesAllowedFilesOverAndReportsChangedOnes) {
  const fs::path tool = file("tool.exe", "trusted tool");
  const fs::path copy = file("renamed copy.exe", "trusted tool");
  const fs::path other = file("other.exe", "other threat");
  for (const char* content : {"trusted tool", "trusted tool v2", "other threat"}) {
    // Verdicts go by digest, so a scratch file outside Downloads is rewritten with each content.
    // All three are malicious, "v2" included, so only the allow-list can keep a file out of the
    // report.
    write_file(sandbox().root() / "x", content);
    server.set_verdict(*sha256_of_file(sandbox().root() / "x"), "malicious", "Trojan.X");
  }
  allow(tool);

  ASSERT_TRUE(run_hash_lookup_scan(app, {tool, copy, other}, "Quick scan").ok());
  // `copy` has the same bytes as `tool`, so one entry covers both: two files are passed over and
  // only `other` is reported.
  EXPECT_EQ(reported("scan_finished"), std::vector<std::string>{other.string()});
  const auto out = logs().out();
  EXPECT_NE(std::find(out.begin(), out.end(), "[SCAN] Quick scan passed over 2 allowed file(s)."),
            out.end());

  // Same name, new content: not what the user allowed.
  write_file(tool, "trusted tool v2");
  ASSERT_TRUE(run_hash_lookup_scan(app, {tool, copy}, "Quick scan").ok());
  // The entry removed: the copy is reported again.
  ASSERT_TRUE(list->remove(*sha256_of_file(copy)).value());
  ASSERT_TRUE(run_hash_lookup_scan(app, {copy}, "Quick scan").ok());
  // Three scans added up: `other` from the first, the changed `tool` from the second, `copy` from
  // the third.
  EXPECT_EQ(reported("scan_finished"),
            (std::vector<std::string>{other.string(), tool.string(), copy.string()}));
}

TEST_F(AllowListHonouredTest, RealTimePassesAllowedFilesOverTheTestFileIncluded) {
  const fs::path tool = file("tool.exe", "trusted tool");
  const fs::path test_file = file("halvorn-test.bin", "");
  write_file(sandbox().root() / "x", "trusted tool");
  // Only the tool's digest gets a verdict; the test file is given none, yet the fresh checker must
  // report it too.
  server.set_verdict(*sha256_of_file(sandbox().root() / "x"), "malicious", "Trojan.X");
  allow(tool);
  allow(test_file);

  RealtimeChecker checker(sandbox().root() / "quarantine", live_checker_deps(app));
  checker.handle(ChangeEvent{ChangeKind::kCreate, {tool}});
  checker.handle(ChangeEvent{ChangeKind::kCreate, {test_file}});
  EXPECT_TRUE(reported("realtime_threat_detected").empty());
  EXPECT_EQ(server.request_count(), 0u) << "an allowed file is not even asked about";

  // Without the entries, a fresh checker (no repeat window) reports both.
  ASSERT_TRUE(list->remove(*sha256_of_file(tool)).value());
  ASSERT_TRUE(list->remove(*sha256_of_file(test_file)).value());
  RealtimeChecker fresh(sandbox().root() / "quarantine", live_checker_deps(app));
  fresh.handle(ChangeEvent{ChangeKind::kCreate, {tool}});
  fresh.handle(ChangeEvent{ChangeKind::kCreate, {test_file}});
  EXPECT_EQ(reported("realtime_threat_detected"),
            (std::vector<std::string>{tool.string(), test_file.string()}));
}

}  // namespace
}  // namespace halvorn
