// No change is lost, through the real watcher and a loopback hash-check service: a file that
// is written again, finished late, renamed while written, or that lands during an outage or
// while protection is off is still checked on what it finally holds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "realtime/catch_up.h"
#include "realtime/catch_up_status.h"
#include "realtime/realtime_fixture.h"
#include "state/app_state.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_event;
using testing::threat_event;
using testing::write_file;

class NoMissedChangeTest : public testing::RealtimeThreadTest {
 protected:
  // The digests the service was asked about, in order.
  std::vector<std::string> looked_up() {
    std::vector<std::string> out;
    // One request can carry several digests, so they are flattened in request order and back() is
    // the last digest asked about.
    for (const auto& r : server.requests()) {
      for (const std::string& d : r.digests()) out.push_back(d);
    }
    return out;
  }
  // Polls the recorded requests up to 3000 times, 10 ms apart, so it gives up after about 30 s. It
  // also serves where no threat event will come.
  bool wait_for_lookup(const std::string& digest) {
    for (int i = 0; i < 3000; ++i) {
      const auto seen = looked_up();
      if (std::find(seen.begin(), seen.end(), digest) != seen.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(NoMissedChangeTest, TwoRoundsOfWritingWithinASecondEndInACheckOfTheFinalContent) {
  sandbox().make_user_folders();
  start();
  // Set before the file is written, since the lookup may follow at once. The scratch file of
  // digest_of() lies outside the watched folders.
  server.set_verdict(digest_of("first round"), "clean");
  server.set_verdict(digest_of("second round, the payload"), "malicious", "Two.Rounds");
  const fs::path file = home() / "Downloads" / "tool.exe";
  write_file(file, "first round");
  write_file(file, "second round, the payload");
  ASSERT_TRUE(outbox->wait_for(threat_event("Two.Rounds", file)));
  stop();
  // stop() has drained the queue and joined the thread, so no lookup can still arrive and back()
  // is truly the last one.
  EXPECT_EQ(looked_up().back(), digest_of("second round, the payload"));
  EXPECT_LE(server.request_count(), 2u);
}

TEST_F(NoMissedChangeTest, WriterPausingPastTheSettleTimeIsCheckedOnItsFinalContent) {
  sandbox().make_user_folders();
  start();
  server.set_verdict(digest_of("head of the file, tail of the file"), "malicious", "Late.Tail");
  const fs::path file = home() / "Desktop" / "slow.bin";
  // A raw descriptor lets the test pause between its two writes, of 18 and 16 bytes, with the file
  // still open.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "head of the file, ", 18), 18);
  // Still open: reported once it has been still for the settle time, and checked as it is.
  ASSERT_TRUE(outbox->wait_for(file_event(file, "create")));
  // The tail must wait until the head alone has been looked up. Written earlier, it could fall
  // into the first check, and the test would no longer show that a second one follows.
  ASSERT_TRUE(wait_for_lookup(digest_of("head of the file, ")));
  ASSERT_EQ(write(fd, "tail of the file", 16), 16);
  close(fd);
  ASSERT_TRUE(outbox->wait_for(threat_event("Late.Tail", file)));
  stop();
}

TEST_F(NoMissedChangeTest, FileRenamedWhileBeingWrittenIsCheckedUnderItsNewNameWhenDone) {
  sandbox().make_user_folders();
  start();
  server.set_verdict(digest_of("partial and the rest"), "malicious", "Renamed.Download");
  const fs::path partial = home() / "Downloads" / "movie.crdownload";
  const fs::path done = home() / "Downloads" / "movie.mkv";
  const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "partial", 7), 7);
  fs::rename(partial, done);
  ASSERT_TRUE(outbox->wait_for(file_event(partial, "modify")));
  // The descriptor follows the file, not its name, so these bytes land in movie.mkv and complete
  // the 20 that the verdict was set for.
  ASSERT_EQ(write(fd, " and the rest", 13), 13);
  close(fd);
  ASSERT_TRUE(outbox->wait_for(threat_event("Renamed.Download", done)));
  stop();
}

TEST_F(NoMissedChangeTest, FileThatLandsDuringAnOutageIsCheckedWhenTheServiceIsBack) {
  sandbox().make_user_folders();
  server.set_handler(
      [](const testing::RecordedRequest&) { return testing::Reply::status_only(503); });
  RealtimeSetup setup = live_realtime_setup(app);
  setup.deps.retry_delays = {50ms, 100ms};
  start(std::move(setup));

  const fs::path file = home() / "Downloads" / "during-outage.exe";
  write_file(file, "landed during the outage");
  // The check and at least one retry fail, each with its line.
  ASSERT_TRUE(logs().wait_until([](const std::vector<testing::LogLine>& lines) {
    // Two lines for the one file mean that a retry has failed as well, so the later find can come
    // only from a further retry, with no new write to prompt it.
    return std::count_if(lines.begin(), lines.end(), [](const testing::LogLine& l) {
             return l.text.starts_with("[Realtime] API error for ");
           }) >= 2;
  }));
  // Set before the outage ends: a retry that fell between these two calls would otherwise be
  // answered without the verdict, and the threat event might never come.
  server.set_verdict(digest_of("landed during the outage"), "malicious", "Outage.Find");
  server.set_handler(nullptr);
  ASSERT_TRUE(outbox->wait_for(threat_event("Outage.Find", file)));
  stop();
  for (const std::string& line : logs().err()) {
    EXPECT_TRUE(line.starts_with("[Realtime] API error for " + path_text(file) + ": ")) << line;
  }
}

TEST_F(NoMissedChangeTest, BurstOfWritesMakesAtMostTwoChecksInItsWindow) {
  sandbox().make_user_folders();
  start();
  const fs::path file = home() / "Documents" / "notes.txt";
  std::string last;
  for (int i = 0; i < 40; ++i) {
    last = "version " + std::to_string(i);
    write_file(file, last);
  }
  const std::string final_digest = digest_of(last);
  ASSERT_TRUE(wait_for_lookup(final_digest));
  stop();
  const auto seen = looked_up();
  // Room for one check of an early version and one of the last.
  EXPECT_LE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), final_digest);
}

// A storm whose changes are not all reported one by one: every file is still checked, and the
// page hears that protection is catching up until it is done.
class LostChangesTest : public NoMissedChangeTest {
 protected:
  static constexpr int kFiles = 40;

  void SetUp() override {
    NoMissedChangeTest::SetUp();
    sandbox().make_user_folders();
    storm = home() / "Downloads" / "storm";
    fs::create_directories(storm);
    tap_callbacks = [seen = seen_](WatcherCallbacks cb) {
      {
        std::lock_guard lock(seen->mu);
        seen->on_lost = cb.on_lost;
      }
      // The original callback is copied into forward before the new one replaces it. Events are
      // counted first, swallowed or not, so wait_for_events() also works when nothing is passed
      // on; forwarding happens after the lock is released.
      cb.on_event = [seen, forward = cb.on_event](ChangeEvent e) {
        {
          std::lock_guard lock(seen->mu);
          ++seen->events;
          seen->cv.notify_all();
          if (seen->swallow && path_within(e.paths.back(), seen->swallow_below)) return;
        }
        forward(std::move(e));
      };
      return cb;
    };
  }
  void TearDown() override {
    // Needed when an assertion ended the test early: the base TearDown joins the thread, which
    // would wait forever while this copy kept the queue open. Clearing it twice does no harm.
    forget_on_lost();
    NoMissedChangeTest::TearDown();
  }
  // The copy held here is a sender of the thread's queue, which ends only once all are gone.
  void forget_on_lost() {
    std::lock_guard lock(seen_->mu);
    seen_->on_lost = nullptr;
  }

  // Writes the storm's files, each a threat of its own.
  std::vector<fs::path> write_storm() {
    std::vector<fs::path> files;
    for (int i = 0; i < kFiles; ++i) {
      const std::string bytes = "storm file " + std::to_string(i);
      server.set_verdict(digest_of(bytes), "malicious", "Storm.Find");
      files.push_back(storm / ("f" + std::to_string(i)));
      write_file(files.back(), bytes);
    }
    return files;
  }
  // Hang guard only.
  bool wait_for_events(int count) {
    std::unique_lock lock(seen_->mu);
    return seen_->cv.wait_for(lock, 30s, [&] { return seen_->events >= count; });
  }
  void check_every_file_caught_up(const std::vector<fs::path>& files) {
    for (const fs::path& f : files) {
      EXPECT_TRUE(outbox->wait_for(threat_event("Storm.Find", f))) << f;
    }
    // The last threat can be reported before the catch-up has ended, so its closing log line is
    // awaited before the thread is stopped.
    ASSERT_TRUE(logs().wait_until([](const std::vector<testing::LogLine>& lines) {
      return std::any_of(lines.begin(), lines.end(), [](const testing::LogLine& l) {
        return l.text.ends_with(" folder(s) whose changes were lost");
      });
    }));
    forget_on_lost();
    stop();
    std::vector<std::string> catch_up;
    for (const std::string& e : outbox->events()) {
      if (e.starts_with("realtime_catch_up ")) catch_up.push_back(e);
    }
    // At least a start and an end; progress events may lie between. The final count is left open.
    ASSERT_GE(catch_up.size(), 2u);
    EXPECT_EQ(catch_up.front(), R"(realtime_catch_up {"active":true,"checked":0})");
    EXPECT_TRUE(catch_up.back().starts_with(R"(realtime_catch_up {"active":false,"checked":)"))
        << catch_up.back();
    EXPECT_EQ(realtime_catch_up_payload()["active"], false);
  }

  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int events = 0;
    bool swallow = false;
    fs::path swallow_below;
    std::function<void(LostChanges)> on_lost;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  fs::path storm;
};

TEST_F(LostChangesTest, ChangesTheQueueRefusedAreCaughtUp) {
  // The first check waits for the service until the storm has filled the one-place queue.
  auto release = std::make_shared<std::promise<void>>();
  // A shared_future can be copied into the handler and waited on by several requests; one
  // set_value() frees them all.
  std::shared_future<void> released = release->get_future().share();
  server.set_handler([released](const testing::RecordedRequest& request) {
    released.wait_for(30s);  // hang guard only
    nlohmann::json results = nlohmann::json::array();
    for (const std::string& d : request.digests()) {
      results.push_back(testing::ThreatServer::result(d, "malicious", "Storm.Find"));
    }
    return testing::Reply::ok(results);
  });
  RealtimeSetup setup = live_realtime_setup(app);
  // With room for one change and the first check held up, the 40 files cannot all fit, and those
  // refused must come back through the catch-up.
  setup.queue_capacity = 1;
  start(std::move(setup));

  const auto files = write_storm();
  ASSERT_TRUE(wait_for_events(kFiles));
  // Requests after this are answered from the verdicts write_storm() set. The check held in the
  // old handler goes on only once the promise is fulfilled.
  server.set_handler(nullptr);
  release->set_value();
  check_every_file_caught_up(files);
}

TEST_F(LostChangesTest, ChangesTheWatcherLostAreCaughtUp) {
  {
    std::lock_guard lock(seen_->mu);
    seen_->swallow = true;
    seen_->swallow_below = storm;
  }
  start();
  // Taken before the storm and moved 5 s back, so every file's change time falls after it.
  const auto since = WallClock::now() - 5s;
  const auto files = write_storm();
  ASSERT_TRUE(wait_for_events(kFiles));
  std::function<void(LostChanges)> on_lost;
  {
    std::lock_guard lock(seen_->mu);
    on_lost = seen_->on_lost;
  }
  // Plays the watcher's report of lost changes by hand. It names Downloads, so the walk has to go
  // down into storm to find the files.
  on_lost(LostChanges{{home() / "Downloads"}, true, since});
  // This local copy is a sender too, and forget_on_lost() clears only the member; left in place,
  // it would make stop() hang.
  on_lost = nullptr;
  check_every_file_caught_up(files);
}

TEST_F(NoMissedChangeTest, FileDroppedWhileTheAppWasNotRunningIsCheckedAtStart) {
  sandbox().make_user_folders();
  const fs::path record = sandbox().root() / "state" / "realtime_active.json";
  // The record says protection was last active an hour ago, so a file written now counts as
  // changed since. It lies outside the watched folders and makes no event.
  ActiveMomentRecord(record).save(WallClock::now() - 1h);
  const fs::path dropped = home() / "Downloads" / "sub" / "early-download.exe";
  fs::create_directories(dropped.parent_path());
  write_file(dropped, "arrived before the app started");
  server.set_verdict(digest_of("arrived before the app started"), "malicious", "Before.Start");

  RealtimeSetup setup = live_realtime_setup(app);
  setup.active_record = record;
  start(std::move(setup));
  ASSERT_TRUE(outbox->wait_for(threat_event("Before.Start", dropped)));
  stop();
  EXPECT_EQ(logs().out().back(), "[Realtime] checked 1 file(s) changed while protection was off");
  // Recorded as the catch-up's find, under the id the event carried.
  ASSERT_EQ(outbox->ids().size(), 1u);
  const auto found = state_of(app).record()->find(outbox->ids().front());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, dropped.string());
  EXPECT_EQ(found->source, DetectionSource::kCatchUp);
  EXPECT_EQ(found->sha256, digest_of("arrived before the app started"));
  // The moment is recorded again, now.
  const auto moment = ActiveMomentRecord(record).load();
  ASSERT_TRUE(moment.has_value());
  // The old record was an hour back, so anything within the last 10 minutes must be a new save.
  EXPECT_GT(*moment, WallClock::now() - 10min);
}

std::vector<fs::path> walked(LostChanges what, const fs::path& skip) {
  ChangedFileWalk walk(std::move(what), skip);
  std::vector<fs::path> files;
  while (auto file = walk.next()) files.push_back(*file);
  return files;
}

TEST(CatchUpTest, OnlyRegularFilesChangedAfterTheMomentAndOutsideTheSkippedFolder) {
  testing::TempDir tmp;
  const fs::path root = tmp.path() / "Downloads";
  fs::create_directories(root / "Quarantine");
  write_file(root / "a.bin", "a");
  write_file(root / "Quarantine" / "q.bin", "q");
  fs::create_symlink(root / "a.bin", root / "link.bin");
  struct stat st {};
  ASSERT_EQ(lstat((root / "a.bin").c_str(), &st), 0);
  // A moment just after the change: the later of mtime and ctime in whole seconds, plus one. For
  // 100.7 and 100.9 that gives 101, past both, while an hour earlier lies before both.
  const auto changed_at = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec)) + 1s));

  EXPECT_EQ(walked({{root}, true, changed_at - 1h}, root / "Quarantine"),
            std::vector<fs::path>{root / "a.bin"});
  EXPECT_TRUE(walked({{root}, true, changed_at}, root / "Quarantine").empty());
  EXPECT_TRUE(walked({{tmp.path() / "missing"}, true, changed_at - 1h}, {}).empty());

  // A damaged or missing record is no moment; a saved one reads back to the millisecond.
  const fs::path record = tmp.path() / "state" / "realtime_active.json";
  EXPECT_FALSE(ActiveMomentRecord(record).load().has_value());
  fs::create_directories(record.parent_path());
  write_file(record, "{\"last_active_unix_ms\": \"soon\"");
  EXPECT_FALSE(ActiveMomentRecord(record).load().has_value());
  // The last three digits are 123 ms, so a record kept in whole seconds would fail the comparison.
  const auto moment = WallClock::time_point(std::chrono::milliseconds(1765780000123));
  ActiveMomentRecord(record).save(moment);
  EXPECT_EQ(ActiveMomentRecord(record).load(), moment);
}

}  // namespace
}  // namespace halvorn
