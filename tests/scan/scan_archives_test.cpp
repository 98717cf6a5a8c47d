// Scans look inside archives: members are looked up with the files, a threat is named by the
// archive and the member, and what could not be unpacked is counted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "detection/hashing.h"
#include "halvorn/scan.h"
#include "scan/recorders.h"
#include "scan/scan_driver.h"
#include "state/app_state.h"
#include "support/archives.h"
#include "support/sandbox.h"
#include "support/threat_server.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::ArchiveKind;
using halvorn::testing::make_archive;
using halvorn::testing::sha256_of_bytes;
using halvorn::testing::ThreatServer;
using ::testing::HasSubstr;

// Only these bytes get a malicious verdict here. An archive around them has a different digest, so
// a detection on an archive can come only from looking at its members.
const std::string kThreat = "MZ a program the service knows to be bad\n";
// The separator between an archive and its member, a UTF-8 arrow with a space on each side. Nested
// members reported by the scan carry the same bytes between levels, so the expected names depend
// on an exact match.
const std::string kArrow = " \xE2\x80\xBA ";

class ScanArchivesTest : public halvorn::testing::SandboxTest {
 protected:
  ThreatServer server;
  // Built from the server's settings, so `server` has to stay declared above it: members are
  // initialised in declaration order.
  AppHandle app = [this] {
    AppHandle a;
    a.threat_api = server.settings();
    return a;
  }();

  void SetUp() override {
    server.set_verdict(sha256_of_bytes(kThreat), "malicious", "Trojan.Inside");
  }

  fs::path root() { return sandbox().home() / "mail"; }
  fs::path put(const std::string& name, const std::string& bytes) {
    const fs::path p = root() / name;
    fs::create_directories(p.parent_path());
    halvorn::testing::write_file(p, bytes);
    return p;
  }
  // Overwrites the roots and the worker count and leaves the other options as passed, so a test
  // sets only the archive options it is about.
  ScanReport scan(ScanOptions options = {}) {
    options.roots = {root()};
    options.workers = 2;
    return run_scan(app, options);
  }
  // "archive › member" of each detection, in scan order.
  static std::vector<std::string> named(const ScanReport& report) {
    std::vector<std::string> out;
    for (const Detection& d : report.detections) {
      // An empty member means the file itself matched, as with f.exe, and then no arrow is added.
      out.push_back(d.path.filename().string() + (d.member.empty() ? "" : kArrow + d.member));
    }
    return out;
  }
};

TEST_F(ScanArchivesTest, ThreatsInsideArchivesAreNamedByArchiveAndMember) {
  const std::string inner = make_archive(ArchiveKind::kZip, {{"setup.exe", kThreat}});
  put("a.zip",
      make_archive(ArchiveKind::kZip, {{"tools/setup.exe", kThreat}, {"readme.txt", "hi"}}));
  // The threat sits two levels down, so its member name is itself a chain: inner.zip, arrow,
  // setup.exe.
  put("b.zip", make_archive(ArchiveKind::kZip, {{"inner.zip", inner}}));
  put("c.tar.gz", make_archive(ArchiveKind::kTarGz, {{"bin/run", kThreat}}));
  put("d.7z", make_archive(ArchiveKind::kSevenZip, {{"x.exe", kThreat}}));
  put("e-clean.zip", make_archive(ArchiveKind::kZip, {{"notes.txt", "nothing here"}}));
  put("f.exe", kThreat);

  const ScanReport report = scan();
  ASSERT_EQ(report.outcome, ScanOutcome::kCompleted);
  EXPECT_THAT(named(report),
              ::testing::UnorderedElementsAre("a.zip" + kArrow + "tools/setup.exe",
                                              "b.zip" + kArrow + "inner.zip" + kArrow + "setup.exe",
                                              "c.tar.gz" + kArrow + "bin/run",
                                              "d.7z" + kArrow + "x.exe", "f.exe"));
  for (const Detection& d : report.detections) {
    EXPECT_EQ(d.name, "Trojan.Inside");
    // The digest is the file's own, so allowing or quarantining takes the archive whole.
    EXPECT_EQ(d.sha256, *sha256_of_file(d.path)) << d.path;
  }
  // Members are not counted as files: five archives and f.exe make 6.
  EXPECT_EQ(report.files_hashed, 6u);
  // Counts the archives found on disk; inner.zip inside b.zip does not raise it to 6.
  EXPECT_EQ(report.archives_opened, 5u);
  // Two from a.zip, two from b.zip (inner.zip and the setup.exe in it), and one each from
  // c.tar.gz, d.7z and e-clean.zip. A nested archive counts as a member as well as being opened.
  EXPECT_EQ(report.archive_members, 7u);
  EXPECT_EQ(report.archive_not_checked.total(), 0u);

  // One request for files and members alike; a member goes with its own size and extension.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // 6 files plus 7 members. The threat's digest is among them five times, so repeats are sent and
  // not merged.
  EXPECT_EQ(requests[0].digests().size(), 13u);
  const auto body = nlohmann::json::parse(requests[0].body);
  // Without this flag the checks in the loop would pass unnoticed if the member were never sent.
  bool member_sent = false;
  for (const auto& f : body["files"]) {
    if (f["sha256"] == sha256_of_bytes("hi")) {
      member_sent = true;
      EXPECT_EQ(f["size"], 2);
      EXPECT_EQ(f["extension"], "txt");
    }
  }
  EXPECT_TRUE(member_sent);
}

TEST_F(ScanArchivesTest, WhatCouldNotBeUnpackedIsCountedNeverClean) {
  const std::string zip = make_archive(ArchiveKind::kZip, {{"a.exe", std::string(5000, 'a')}});
  // A zip keeps its directory of entries at the end, so the first half alone has lost it.
  put("cut.zip", zip.substr(0, zip.size() / 2));
  put("locked.zip", halvorn::testing::make_encrypted_zip({{"a", "1"}, {"b", "2"}}, "aes256"));

  const ScanReport report = scan();
  EXPECT_EQ(report.outcome, ScanOutcome::kCompleted);
  EXPECT_TRUE(report.detections.empty());
  // Counted by member, not by archive: locked.zip holds two.
  EXPECT_EQ(report.archive_not_checked.encrypted, 2u);
  EXPECT_GE(report.archive_not_checked.damaged, 1u);
  // The total of 3 is the two encrypted members plus one for the cut archive. Both archives count
  // as looked into although neither yielded a member.
  EXPECT_THAT(logs().out(), ::testing::Contains(HasSubstr(
                                "looked into 2 archive(s): 0 member(s) checked, 3 not checked.")));
}

TEST_F(ScanArchivesTest, TheOptionsTurnArchivesOffOrLimitTheirDepth) {
  const std::string inner = make_archive(ArchiveKind::kZip, {{"setup.exe", kThreat}});
  put("nested.zip", make_archive(ArchiveKind::kZip, {{"inner.zip", inner}}));

  ScanOptions off;
  off.look_in_archives = false;
  const ScanReport unopened = scan(off);
  EXPECT_TRUE(unopened.detections.empty());
  EXPECT_EQ(unopened.archives_opened, 0u);
  // The one digest is nested.zip's own. The last request is taken because the server keeps those
  // of earlier scans too.
  EXPECT_EQ(server.requests().back().digests().size(), 1u);

  ScanOptions shallow;
  // At depth 1 nested.zip is opened and inner.zip is looked up as a member, but inner.zip is not
  // opened. That gives one member checked, one counted as too deep, and no threat.
  shallow.archive_depth = 1;
  const ScanReport one_level = scan(shallow);
  EXPECT_TRUE(one_level.detections.empty());
  EXPECT_EQ(one_level.archive_members, 1u);
  EXPECT_EQ(one_level.archive_not_checked.too_deep, 1u);

  // The default depth reaches the second level. The threat must turn up even though two scans of
  // the same unchanged file have just found nothing.
  const ScanReport deep = scan();
  EXPECT_EQ(named(deep),
            std::vector<std::string>{"nested.zip" + kArrow + "inner.zip" + kArrow + "setup.exe"});
}

// Adds a recorder to the same sandbox, server and verdict, for scans that go through report_scan
// instead of run_scan.
class ScanArchivesDriverTest : public ScanArchivesTest {
 protected:
  std::shared_ptr<halvorn::testing::AppRecorder> recorder =
      std::make_shared<halvorn::testing::AppRecorder>();
};

// The app's scans: the record keeps the member, the event names it, and the notification says
// what was not checked.
TEST_F(ScanArchivesDriverTest, TheRecordEventAndNotificationNameTheMember) {
  // A handle separate from the fixture's `app`, which has no recorder attached; the record is read
  // back through this same handle below.
  AppHandle recording = halvorn::testing::recording_app(recorder, server.settings());
  const fs::path zip =
      put("bundle.zip", make_archive(ArchiveKind::kZip, {{"tools/setup.exe", kThreat}}));
  put("locked.zip", halvorn::testing::make_encrypted_zip({{"a", "1"}}, "zipcrypt"));
  ScanRun run;
  run.label = "Custom scan";
  run.source = DetectionSource::kFolderScan;
  ASSERT_TRUE(report_scan(recording, WalkPlan{{root()}, {}, {}}, run).ok());

  const auto finished = recorder->events("scan_finished");
  ASSERT_EQ(finished.size(), 1u);
  const auto payload = nlohmann::json::parse(finished[0]);
  // Each threat is a row of name, archive path and member, with the member apart from the path and
  // not joined by the arrow.
  EXPECT_EQ(payload["threats"][0],
            nlohmann::json::array({"Trojan.Inside", zip.string(), "tools/setup.exe"}));
  EXPECT_EQ(payload["archiveNotChecked"]["encrypted"], 1);
  EXPECT_EQ(payload["archiveNotChecked"]["count"], 1);
  EXPECT_THAT(recorder->notifications().back(),
              HasSubstr("1 threat(s) found. 1 archive member not checked: encrypted."));

  // The threat must also be stored as an open detection, with the digest of the whole zip and not
  // of the member.
  const auto open = state_of(recording).record()->list_in(DetectionState::kOpen);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].path, zip.native());
  EXPECT_EQ(open[0].member, "tools/setup.exe");
  EXPECT_EQ(open[0].sha256, *sha256_of_file(zip));
}

}  // namespace
}  // namespace halvorn
