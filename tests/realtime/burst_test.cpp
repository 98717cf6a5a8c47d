// Changes that come together, driven with a fake clock and fake collaborators: how a burst is
// hashed and looked up, how its threats are told, and how the repeat, retry and still-file
// rules carry over to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "realtime/checker.h"
#include "realtime/fake_world.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeWorld;
using testing::kQuarantine;
using testing::result_with;

// A digest of its own for each number.
std::string digest_no(std::size_t n) {
  const std::string tail = std::to_string(n);
  // Pads to 64 characters, the length of a SHA-256 in hex: 12 gives 62 times "b" and then "12".
  return std::string(64 - tail.size(), 'b') + tail;
}

// Gives each path an event of its own, so a burst of three files is three events and not one event
// with three paths.
std::vector<ChangeEvent> events_for(const std::vector<std::string>& paths,
                                    ChangeKind kind = ChangeKind::kCreate) {
  std::vector<ChangeEvent> events;
  for (const std::string& p : paths) events.push_back(ChangeEvent{kind, {p}});
  return events;
}

// Fixture that ties a checker to a fake world. Tests set files, verdicts and the clock in the
// world, drive the checker, then read back what the world recorded: its trace, batches, lookups
// and notifications.
class BurstTest : public ::testing::Test {
 protected:
  // `count` files in `folder`, named a00.exe, a01.exe, ...; `threats` of them malicious.
  std::vector<std::string> make_files(const std::string& folder, std::size_t count,
                                      std::size_t threats = 0) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) {
      // The zero below ten makes name order match creation order up to a99.exe, which lets a test
      // compare a sorted list with the returned paths.
      const std::string name = (i < 10 ? "a0" : "a") + std::to_string(i) + ".exe";
      paths.push_back(folder + "/" + name);
      // The counter runs on across calls, so files made by separate calls in one test don't share
      // a digest.
      const std::string digest = digest_no(next_digest_++);
      world.write(paths.back(), digest);
      // The malicious files are the first ones, so with one threat it is paths[0].
      if (i < threats) world.verdicts[digest] = result_with("malicious", "Kit.Dropper", digest);
    }
    return paths;
  }

  FakeWorld world;
  testing::LogRecorder logs;
  // Must stay declared after world: members are built in declaration order, and the checker takes
  // its collaborators from world.deps().
  RealtimeChecker checker{kQuarantine, world.deps()};

 private:
  std::size_t next_digest_ = 0;
};

TEST_F(BurstTest, FortyThreatsUnpackedAtOnceAreFortyEventsAndOneNotification) {
  const auto paths = make_files("/home/ann/Downloads/kit", 40, 40);
  // The first file is checked alone while the others queue up behind it.
  world.lookup_answer =
      std::optional<ThreatApiResult>(world.verdicts.at(world.digests.at(paths[0])));
  // While more changes are waiting, a found threat is held back from the notification, which is
  // why there is none after the first file.
  world.more_waiting = true;
  checker.handle(ChangeEvent{ChangeKind::kCreate, {paths[0]}});
  EXPECT_TRUE(world.notes().empty());

  world.more_waiting = false;
  checker.handle_burst(events_for({paths.begin() + 1, paths.end()}), true);

  // Every threat is listed on its own; the notification sums them up.
  std::vector<std::string> listed;
  // Each event must hold exactly one threat; its second element is the path. Forty events
  // therefore give back the forty paths, in any order.
  for (const std::string& line : world.trace) {
    if (!line.starts_with("emit realtime_threat_detected ")) continue;
    const auto threats = OrderedJson::parse(line.substr(line.find('{')))["threats"];
    ASSERT_EQ(threats.size(), 1u);
    listed.push_back(threats[0][1].get<std::string>());
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, paths);
  // The total spans both calls: 1 from the single check and 39 from the burst. Three names are
  // shown, which leaves 37.
  EXPECT_EQ(world.notes(),
            std::vector<std::string>{"Halvorn Antivirus | 40 threats found in Downloads/kit "
                                     "\u2013 a00.exe, a01.exe, a02.exe and 37 more"});
  // One lookup for the first, one for the rest.
  EXPECT_EQ(world.lookups, 1);
  ASSERT_EQ(world.batches.size(), 1u);
  EXPECT_EQ(world.batches[0].size(), 39u);
}

TEST_F(BurstTest, BurstIsAskedAboutAThousandDigestsARequestAndCopiesOnce) {
  auto paths = make_files("/home/ann/Documents/unpacked", 2500);
  // The first ten are copies of one file, a threat.
  const std::string copy = world.digests.at(paths[0]);
  // Only the digests are overwritten, so ten paths now share one digest and the 2500 files have
  // 2491 distinct ones.
  for (std::size_t i = 1; i < 10; ++i) world.digests[paths[i]] = copy;
  world.verdicts[copy] = result_with("malicious", "Copied.Threat", copy);

  const std::vector<fs::path> files(paths.begin(), paths.end());
  EXPECT_EQ(checker.check_existing(files), 2500u);

  std::vector<std::size_t> sizes;
  for (const auto& batch : world.batches) sizes.push_back(batch.size());
  // The files are split by the thousand before copies are dropped: the first thousand holds the
  // ten copies, so 1000 - 9 = 991 digests are asked about, then 1000, then 500.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{991, 1000, 500}));
  // A copy saves a lookup but not an event: each of the ten paths is reported, under one
  // notification.
  EXPECT_EQ(world.count("emit realtime_threat_detected"), 10u);
  EXPECT_EQ(world.notes().size(), 1u);
  EXPECT_EQ(world.count("sleep"), 0u);  // files found at rest need no pause
}

TEST_F(BurstTest, OneSettlePauseForABurstAndNoneWhenItWaitedInTheQueue) {
  const auto paths = make_files("/home/ann/Downloads", 6);
  checker.handle_burst(events_for({paths.begin(), paths.begin() + 3}), false);
  EXPECT_EQ(world.count("sleep"), 1u);
  checker.handle_burst(events_for({paths.begin() + 3, paths.end()}), true);
  // Still the one pause of the first burst; passing true for the second adds none, though its
  // three files are hashed as well.
  EXPECT_EQ(world.count("sleep"), 1u);
  EXPECT_EQ(world.count("hash "), 6u);
}

TEST_F(BurstTest, SmallFilesAreLookedUpBeforeALargeOneIsRead) {
  const auto paths = make_files("/home/ann/Downloads", 3);
  world.sizes[paths[0]] = off_t{700} * 1024 * 1024;
  world.sizes[paths[1]] = 4096;
  world.sizes[paths[2]] = 10;
  checker.handle_burst(events_for(paths), false);

  std::vector<std::string> steps;
  for (const std::string& line : world.trace) {
    if (line.starts_with("hash ") || line.starts_with("lookup")) steps.push_back(line);
  }
  // The smallest file is hashed first, and the two small ones share a batch before the 700 MiB
  // read starts, so their verdicts don't wait for it. The large file is then alone and goes
  // through the single lookup.
  EXPECT_EQ(steps, (std::vector<std::string>{"hash " + paths[2], "hash " + paths[1],
                                             "lookup_batch 2", "hash " + paths[0],
                                             "lookup " + world.digests[paths[0]].substr(0, 4)}));
}

TEST_F(BurstTest, FailedBatchLogsEachFileAndItsRetriesGoTogether) {
  const auto paths = make_files("/home/ann/Downloads", 3, 1);
  world.batch_error = "API returned HTTP 503 Service Unavailable";
  checker.handle_burst(events_for(paths), false);

  auto err = logs.err();
  // Sorted because the order of the log lines is not part of what is checked.
  std::sort(err.begin(), err.end());
  std::vector<std::string> expected;
  for (const std::string& p : paths) {
    expected.push_back("[Realtime] API error for " + p + ": " + *world.batch_error);
  }
  EXPECT_EQ(err, expected);
  EXPECT_EQ(checker.pending_retries(), 3u);
  EXPECT_TRUE(world.notes().empty());

  world.batch_error.reset();
  // Moving the clock to the earliest due time is enough to run all three retries, so they share
  // one deadline.
  world.now = *checker.next_due();
  checker.run_due();
  // The failed request counts too: batches[0] is the one that got the error, batches[1] the retry
  // with all three files.
  ASSERT_EQ(world.batches.size(), 2u);
  EXPECT_EQ(world.batches[1].size(), 3u);
  EXPECT_EQ(world.notes(),
            std::vector<std::string>{"Halvorn Antivirus | Threat found by real-time protection: " +
                                     paths[0]});
  EXPECT_EQ(checker.pending_retries(), 0u);
}

TEST_F(BurstTest, ChangesInsideTheirWindowsAreCheckedTogetherWhenTheWindowsEnd) {
  const auto paths = make_files("/home/ann/Desktop", 3);
  checker.handle_burst(events_for(paths), false);
  world.advance(500ms);
  // Numbers from 100 keep the new contents apart from the digests 0 to 2 that make_files handed
  // out.
  for (std::size_t i = 0; i < paths.size(); ++i) world.write(paths[i], digest_no(100 + i));
  world.verdicts[digest_no(101)] = result_with("malicious", "Late", digest_no(101));
  checker.handle_burst(events_for(paths, ChangeKind::kModify), true);
  // Half a second after the first check the files are still inside their windows, so the second
  // burst sends nothing yet.
  EXPECT_EQ(world.batches.size(), 1u);

  world.now = *checker.next_due();
  checker.run_due();
  ASSERT_EQ(world.batches.size(), 2u);
  std::sort(world.batches[1].begin(), world.batches[1].end());
  EXPECT_EQ(world.batches[1],
            (std::vector<std::string>{digest_no(100), digest_no(101), digest_no(102)}));
  EXPECT_EQ(world.notes().size(), 1u);
}

// A storm during an outage: past the retries' bound, files are remembered by their folders.
TEST_F(BurstTest, FilesPastTheRetryBoundAreWalkedByTheirFoldersOnceTheServiceAnswers) {
  world.sleep_moves_clock = false;
  world.lookup_answer = make_error("API request error: Could not connect to server");
  std::vector<std::string> paths;
  // These fill the retry list to its bound exactly, so the three files added next are the ones
  // that don't fit.
  for (std::size_t i = 0; i < kMaxPendingRetries; ++i) {
    paths.push_back("/home/ann/Downloads/f" + std::to_string(i));
  }
  for (const char* late : {"/home/ann/Desktop/a", "/home/ann/Desktop/b", "/home/ann/Documents/c"}) {
    paths.emplace_back(late);
  }
  for (const std::string& p : paths) {
    world.write(p, digest_no(paths.size()));
    checker.handle(ChangeEvent{ChangeKind::kCreate, {p}});
  }
  EXPECT_EQ(checker.pending_retries(), kMaxPendingRetries);
  EXPECT_TRUE(checker.take_folders_to_walk().empty());  // nothing answers yet

  // An answer without a result: the service replied, but reports no threat.
  world.lookup_answer = std::optional<ThreatApiResult>{};
  world.write("/home/ann/Downloads/next", digest_no(0));
  checker.handle(ChangeEvent{ChangeKind::kCreate, {"/home/ann/Downloads/next"}});
  auto folders = checker.take_folders_to_walk();
  std::sort(folders.begin(), folders.end());
  // Desktop had two files over the bound and is listed once. Downloads is absent because its files
  // all have a retry of their own.
  EXPECT_EQ(folders, (std::vector<fs::path>{"/home/ann/Desktop", "/home/ann/Documents"}));
  EXPECT_TRUE(checker.take_folders_to_walk().empty());
}

// A download in progress: its writer goes on while it is read and closes it now and then.
TEST_F(BurstTest, GrowingFileIsReadAgainOnlyOnceItIsStill) {
  const std::string path = "/home/ann/Downloads/disk.iso";
  world.write(path, digest_no(1));
  int partial_reads = 1;
  // Writes during the first read only: the counter goes from 1 to 0 there, and later reads leave
  // the file alone.
  world.while_hashing[path] = [&] {
    if (partial_reads-- > 0) world.write(path, digest_no(2));  // grows while read
  };
  const std::string finished = digest_no(9);
  world.verdicts[finished] = result_with("malicious", "Late.Payload", finished);
  world.lookup_answer = std::optional<ThreatApiResult>(world.verdicts.at(finished));

  checker.handle(ChangeEvent{ChangeKind::kCreate, {path}});
  EXPECT_EQ(world.lookups, 0);  // what was read is no version of the file

  // It keeps growing, with a close now and then, for five seconds.
  for (int i = 0; i < 10; ++i) {
    world.advance(500ms);
    // The digests cycle through 3 to 7, so the malicious content, number 9, is not there before
    // the last write.
    world.write(path, digest_no(3 + static_cast<std::size_t>(i % 5)));
    checker.handle(ChangeEvent{ChangeKind::kModify, {path}});
    if (auto due = checker.next_due(); due && *due <= world.now) checker.run_due();
  }
  // Five seconds of writes with due checks run in between, and still only the first read: each
  // change puts the next one off.
  EXPECT_EQ(world.count("hash " + path), 1u);
  world.write(path, finished);  // the last write
  // Runs until nothing is scheduled. The max keeps the clock from going backwards when a due time
  // has already passed.
  while (auto due = checker.next_due()) {
    world.now = std::max(world.now, *due);
    checker.run_due();
  }
  EXPECT_EQ(world.count("hash " + path), 2u);
  EXPECT_EQ(world.lookups, 1);
  EXPECT_EQ(world.notes(),
            std::vector<std::string>{"Halvorn Antivirus | Threat found by real-time protection: " +
                                     path});
}

}  // namespace
}  // namespace halvorn
