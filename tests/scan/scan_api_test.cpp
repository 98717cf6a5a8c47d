// The typed scan API as a front-end uses it: roots of its choice, limits, exclusions, workers,
// progress, cancel, and a report that keeps detections, unreadable paths and a failed lookup
// apart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "detection/hashing.h"
#include "halvorn/scan.h"
#include "scan/scan_engine.h"
#include "scan/scan_targets.h"
#include "support/sandbox.h"
#include "support/threat_server.h"
#include "threat_api/client.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::ThreatServer;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

class ScanApiTest : public halvorn::testing::SandboxTest {
 protected:
  ThreatServer server;
  AppHandle app = [this] {
    AppHandle a;
    a.threat_api = server.settings();
    return a;
  }();

  fs::path root() { return sandbox().home() / "stick"; }
  fs::path file(const fs::path& rel, const std::string& content) {
    const fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    halvorn::testing::write_file(p, content);
    return p;
  }
  static std::string digest_of(const fs::path& p) { return *sha256_of_file(p); }
  static std::vector<fs::path> paths_of(const std::vector<Detection>& found) {
    std::vector<fs::path> out;
    for (const auto& d : found) out.push_back(d.path);
    return out;
  }
};

TEST_F(ScanApiTest, DetectionsUnreadablePathsAndExclusionsAreKeptApart) {
  const auto bad = file("a/b/c/d/deep-threat.exe", "evil");
  const auto copy = file("copy.exe", "evil");
  file("notes.txt", "fine");
  file("skip/inside.exe", "evil");  // excluded folder: not entered
  file("big.iso", "evil-but-excluded");
  const fs::path single = sandbox().home() / "single.bin";
  halvorn::testing::write_file(single, "evil");
  server.set_verdict(digest_of(copy), "malicious", "Trojan.X");

  ScanOptions options;
  options.roots = {root(), single, sandbox().home() / "no-such-folder"};
  options.exclude_globs = {"*.iso", (root() / "skip").string()};
  options.workers = 3;
  const ScanReport report = run_scan(app, options);

  EXPECT_EQ(report.outcome, ScanOutcome::kCompleted);
  // No depth limit: the deep copy is found; the root given as a file is checked as well.
  EXPECT_THAT(paths_of(report.detections), UnorderedElementsAre(bad, copy, single));
  for (const auto& d : report.detections) EXPECT_EQ(d.name, "Trojan.X");
  EXPECT_THAT(report.unreadable, ElementsAre(sandbox().home() / "no-such-folder"));
  EXPECT_EQ(report.excluded, 2u);
  EXPECT_EQ(report.files_collected, 4u);
  EXPECT_EQ(report.files_hashed, 4u);
  EXPECT_EQ(report.not_checked.total(), 0u);
  EXPECT_TRUE(report.error.empty());
}

TEST_F(ScanApiTest, LimitsCountWhatTheyLeaveOutWithoutReadingIt) {
  file("l1", "1");
  file("a/l2", "2");
  file("a/b/l3", "3");
  file("a/b/c/l4", "4");
  file("a/b/c/d/l5", "5");
  file("huge", std::string(100, 'x'));
  for (int i = 0; i < 5; ++i) file("z/many" + std::to_string(i), "m");

  struct Case {
    const char* what;
    std::optional<std::uint64_t> depth, files, bytes;
    std::uint64_t collected, past_depth, past_count, over_size;
  };
  const std::vector<Case> cases{
      {"depth 3", 3, std::nullopt, std::nullopt, 9, 2, 0, 0},
      {"depth 1", 1, std::nullopt, std::nullopt, 2, 9, 0, 0},
      {"size 10", std::nullopt, std::nullopt, 10, 10, 0, 0, 1},
      {"count 4", std::nullopt, 4, std::nullopt, 4, 0, 7, 0},
      {"depth 2 and size 10", 2, std::nullopt, 10, 7, 3, 0, 1},
  };
  for (const auto& c : cases) {
    ScanOptions options;
    options.roots = {root()};
    options.max_depth = c.depth;
    options.max_files = c.files;
    options.max_file_bytes = c.bytes;
    const ScanReport r = run_scan(app, options);
    EXPECT_EQ(r.files_collected, c.collected) << c.what;
    EXPECT_EQ(r.not_checked.past_depth, c.past_depth) << c.what;
    EXPECT_EQ(r.not_checked.past_count, c.past_count) << c.what;
    EXPECT_EQ(r.not_checked.over_size, c.over_size) << c.what;
    // Everything is accounted for once.
    EXPECT_EQ(r.files_collected + r.not_checked.total(), 11u) << c.what;
  }
}

TEST_F(ScanApiTest, ProgressComesInPathOrderWithEveryWorkerCount) {
  std::vector<fs::path> expected;
  for (int i = 0; i < 40; ++i)
    file("f" + std::to_string(100 + i), std::string(static_cast<std::size_t>(i) * 300, 'q'));
  for (unsigned workers : {1u, 2u, 8u}) {
    ScanOptions options;
    options.roots = {root()};
    options.workers = workers;
    options.use_cache = false;
    std::vector<ScanProgress> seen;
    ScanCallbacks callbacks;
    callbacks.progress = [&](const ScanProgress& p) { seen.push_back(p); };
    const ScanReport r = run_scan(app, options, callbacks);
    ASSERT_EQ(seen.size(), 40u) << workers;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].current, i + 1) << workers;
      EXPECT_EQ(seen[i].total, 40u);
      EXPECT_EQ(seen[i].bytes_done, bytes) << workers;
      bytes += fs::file_size(seen[i].file);
    }
    EXPECT_EQ(seen.back().bytes_total, bytes);
    EXPECT_EQ(r.files_hashed, 40u);
    EXPECT_EQ(r.bytes_hashed, bytes) << workers;
  }
}

TEST_F(ScanApiTest, CancelStopsBeforeTheNextFileAndMakesNoLookup) {
  for (int i = 0; i < 30; ++i) file("f" + std::to_string(i), std::to_string(i));
  for (unsigned workers : {1u, 4u}) {
    CancelToken cancel;
    ScanOptions options;
    options.roots = {root()};
    options.workers = workers;
    std::uint64_t last = 0;
    ScanCallbacks callbacks;
    callbacks.progress = [&](const ScanProgress& p) {
      last = p.current;
      if (p.current == 5) cancel.cancel();
    };
    const ScanReport r = run_scan(app, options, callbacks, cancel);
    EXPECT_EQ(r.outcome, ScanOutcome::kCancelled) << workers;
    EXPECT_EQ(last, 5u) << workers;
    EXPECT_TRUE(r.detections.empty());
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ScanApiTest, LookupFailureIsAFailedReportNotACleanOne) {
  const auto f = file("a.exe", "evil");
  {
    ThreatServer gone;
    app.threat_api.base_url = gone.base_url();
  }
  ScanOptions options;
  options.roots = {root()};
  const ScanReport r = run_scan(app, options);
  EXPECT_EQ(r.outcome, ScanOutcome::kFailed);
  EXPECT_THAT(r.error, StartsWith("API request error: "));
  EXPECT_EQ(r.files_hashed, 1u);
  EXPECT_TRUE(r.detections.empty());
}

// More files than one request carries: the hash pool's few slots are reused many times over,
// and the lookup goes out a chunk at a time. Threats in the first, second and last chunk are
// all reported, in walk order; a chunk that fails fails the whole scan, found threats and all.
// A long scan asks as it goes, so it never holds all its digests; what one request found is
// kept when a later one fails or the user stops the scan.
TEST_F(ScanApiTest, ManyFilesAreLookedUpAChunkAtATimeAsTheScanGoes) {
  constexpr int kFiles = 2300;
  for (int i = 0; i < kFiles; ++i) file("f" + std::to_string(i), "content " + std::to_string(i));
  std::vector<fs::path> threats;
  for (int i : {5, 1500, 2299}) {
    threats.push_back(root() / ("f" + std::to_string(i)));
    server.set_verdict(digest_of(threats.back()), "malicious", "Trojan.Chunk");
  }

  ScanOptions options;
  options.roots = {root()};
  options.workers = 3;
  options.use_cache = false;
  std::vector<fs::path> walk_order;
  std::size_t asked_by_file_1500 = 0;
  ScanCallbacks callbacks;
  callbacks.progress = [&](const ScanProgress& p) {
    walk_order.push_back(p.file);
    EXPECT_EQ(p.total, static_cast<std::uint64_t>(kFiles));
    if (p.current == 1500) asked_by_file_1500 = server.requests().size();
  };
  const ScanReport r = run_scan(app, options, callbacks);
  ASSERT_EQ(r.outcome, ScanOutcome::kCompleted);
  ASSERT_EQ(walk_order.size(), static_cast<std::size_t>(kFiles));
  std::vector<fs::path> expected;
  for (const auto& p : walk_order)
    if (std::find(threats.begin(), threats.end(), p) != threats.end()) expected.push_back(p);
  EXPECT_EQ(paths_of(r.detections), expected);
  EXPECT_EQ(r.files_hashed, static_cast<std::size_t>(kFiles));
  EXPECT_EQ(asked_by_file_1500, 1u) << "the first thousand digests go out while hashing goes on";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::size_t asked = 0;
  for (const auto& q : requests) asked += q.digests().size();
  EXPECT_EQ(asked, static_cast<std::size_t>(kFiles));

  // Every digest is a threat; the second request fails.
  int seen = 0;
  server.set_handler([&](const halvorn::testing::RecordedRequest& q) {
    if (++seen >= 2) return halvorn::testing::Reply::status_only(400);
    nlohmann::json results = nlohmann::json::array();
    for (const auto& d : q.digests()) results.push_back(ThreatServer::result(d, "malicious", "X"));
    return halvorn::testing::Reply::ok(results);
  });
  const ScanReport failed = run_scan(app, options);
  EXPECT_EQ(failed.outcome, ScanOutcome::kFailed);
  EXPECT_FALSE(failed.error.empty());
  EXPECT_EQ(failed.detections.size(), kThreatApiChunk) << "the first answer is not unseen";
  EXPECT_EQ(failed.files_hashed, 2 * kThreatApiChunk) << "no file is read once no verdict can come";
  EXPECT_EQ(failed.files_collected, static_cast<std::uint64_t>(kFiles));

  // Stopped after the first request: its threats stay, nothing more is asked.
  seen = 0;
  CancelToken cancel;
  ScanCallbacks stop_at_1500;
  stop_at_1500.progress = [&](const ScanProgress& p) {
    if (p.current == 1500) cancel.cancel();
  };
  const ScanReport stopped = run_scan(app, options, stop_at_1500, cancel);
  EXPECT_EQ(stopped.outcome, ScanOutcome::kCancelled);
  EXPECT_EQ(stopped.detections.size(), kThreatApiChunk);
  EXPECT_EQ(seen, 1);
}

// Between the walk and the read, what the walk saw is swapped for something harmless. The read
// takes only the file the walk saw: the path is named unreadable, never clean, and a file left
// alone beside it is still found.
TEST_F(ScanApiTest, AFileSwappedAfterTheWalkIsNotReadInItsPlace) {
  const fs::path harmless_dir = sandbox().home() / "harmless";
  fs::create_directories(harmless_dir);
  halvorn::testing::write_file(harmless_dir / "x", "harmless");
  server.set_verdict(digest_of(harmless_dir / "x"), "clean");
  struct Swap {
    const char* what;
    std::function<void(const fs::path& walked, const fs::path& aside)> apply;
  };
  const std::vector<Swap> swaps{
      {"the file for a link to a harmless one",
       [&](const fs::path& walked, const fs::path& aside) {
         fs::rename(walked, aside);
         fs::create_symlink(harmless_dir / "x", walked);
       }},
      {"the file for another, harmless one",
       [&](const fs::path& walked, const fs::path& aside) {
         fs::rename(walked, aside);
         halvorn::testing::write_file(walked, "harmless");
       }},
      {"its folder for a link to a harmless folder",
       [&](const fs::path& walked, const fs::path& aside) {
         fs::rename(walked.parent_path(), aside);
         fs::create_directory_symlink(harmless_dir, walked.parent_path());
       }},
  };
  int n = 0;
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.what);
    const std::string folder = std::to_string(++n);
    const fs::path scanned = root() / folder;
    const fs::path walked = file(fs::path(folder) / "dir" / "x", "evil");
    const fs::path untouched = file(fs::path(folder) / "untouched", "evil");
    server.set_verdict(digest_of(untouched), "malicious", "Trojan.X");
    Collection collection;
    collect_root(scanned, WalkLimits{}, {}, false, collection);
    ASSERT_EQ(collection.files.size(), 2u);

    swap.apply(walked, sandbox().home() / ("aside" + std::to_string(n)));
    ScanOptions options;
    options.workers = 2;
    const ScanReport r = check_collection(app, std::move(collection), options, {}, CancelToken{});
    EXPECT_THAT(paths_of(r.detections), ElementsAre(untouched));
    EXPECT_THAT(r.unreadable, ElementsAre(walked));
  }
}

TEST_F(ScanApiTest, UnreadableFileIsReportedAsSuch) {
  const auto locked = file("locked.bin", "x");
  const auto open = file("open.bin", "y");
  fs::permissions(locked, fs::perms::none, fs::perm_options::replace);
  // Not a forked child: the loopback service's threads run in this process, and a lock one of
  // them held at a fork would stay taken in the child for good.
  const int rc = halvorn::testing::run_without_file_permission_override([&] {
    ScanOptions options;
    options.roots = {root()};
    options.use_cache = false;
    options.workers = 2;
    const ScanReport r = run_scan(app, options);
    return r.unreadable == std::vector<fs::path>{locked} && r.files_hashed == 1 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace halvorn
