// The Linux watcher against the real kernel, in a throw-away folder: the shared watcher contract
// instantiated for inotify, and what only this backend has (its settle time for files that see
// no close, reads split by hand, the kernel queue overflowing).

#include "realtime/linux/inotify_watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "realtime/catch_up.h"
#include "realtime/watcher_contract.h"
#include "support/sandbox.h"

namespace halvorn {

// Feeds the watcher reads of its own making: the kernel queues a rename's two events one after
// the other, and whether a read falls between them cannot be arranged from outside.
struct InotifyWatcherProbe {
  struct Event {
    std::uint32_t mask;
    std::uint32_t cookie;
    std::string name;
  };
  // One read() holding `events` for files in `dir`, followed by the end of the drain when
  // `drained` (the reader found the kernel queue empty).
  static void read(InotifyWatcher& w, const std::filesystem::path& dir,
                   const std::vector<Event>& events, bool drained) {
    std::lock_guard<std::mutex> lock(w.mu_);
    const int wd = w.dir_watch_.at(dir.native());
    std::string bytes;
    for (const Event& e : events) {
      struct inotify_event header {};
      header.wd = wd;
      header.mask = e.mask;
      header.cookie = e.cookie;
      header.len = static_cast<std::uint32_t>((e.name.size() / 16 + 1) * 16);
      bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
      std::string name = e.name;
      name.resize(header.len, '\0');
      bytes += name;
    }
    bool overflow = false;
    w.handle_batch(bytes.data(), bytes.size(), overflow);
    w.flush();
    if (drained) {
      w.resolve_unmatched_moves();
      w.flush();
    }
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fence;
using testing::TempDir;
using testing::WatcherContractTest;
using testing::WatchRecorder;
using testing::write_bytes;

INSTANTIATE_TEST_SUITE_P(Inotify, WatcherContractTest,
                         ::testing::Values(testing::WatcherBackend{"inotify",
                                                                   [](WatcherCallbacks callbacks) {
                                                                     return create_platform_watcher(
                                                                         std::move(callbacks));
                                                                   }}),
                         [](const auto& instance) { return instance.param.name; });

class InotifyWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "Downloads";
    fs::create_directories(root);
  }

  std::unique_ptr<InotifyWatcher> start(InotifyWatcher::Options options = {}) {
    auto made = InotifyWatcher::create(rec.callbacks(), options);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    auto w = std::move(made).value();
    Status st = w->watch_recursive(root);
    EXPECT_TRUE(st.ok()) << st.error();
    return w;
  }

  TempDir tmp;
  fs::path root;
  WatchRecorder rec;
};

TEST_F(InotifyWatcherTest, EveryFolderBelowTheRootGetsAWatch) {
  fs::create_directories(root / "a" / "b" / "c");
  auto w = start();
  EXPECT_EQ(w->watched_folder_count(), 4u);
}

TEST_F(InotifyWatcherTest, FilesInNewFoldersAreReportedEvenWhenMadeBeforeTheirWatch) {
  InotifyWatcher::Options fast;
  fast.settle_time = 200ms;
  fast.sweep_interval = 20ms;
  auto w = start(fast);

  // Like unpacking an archive: folders and files follow each other with no pause, so some
  // files exist before their folder's watch does.
  std::vector<fs::path> files;
  for (int i = 0; i < 20; ++i) {
    fs::path dir = root / ("pkg" + std::to_string(i)) / "lib" / "deep";
    fs::create_directories(dir);
    for (const fs::path& d : {dir.parent_path().parent_path(), dir.parent_path(), dir}) {
      files.push_back(d / "f.bin");
      write_bytes(files.back(), "content of " + files.back().native());
    }
  }
  for (const fs::path& f : files) ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, f)) << f;
  fence(rec, root);
  for (const fs::path& f : files)
    EXPECT_EQ(rec.kinds_for(f), std::vector<std::string>{"create"}) << f;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(rec.kinds_for(root / ("pkg" + std::to_string(i))),
              std::vector<std::string>{"create"});
  }

  // The new folders are watched from now on.
  write_bytes(root / "pkg3" / "lib" / "later.bin", "x");
  EXPECT_TRUE(rec.wait_for_event(ChangeKind::kCreate, root / "pkg3" / "lib" / "later.bin"));
}

TEST_F(InotifyWatcherTest, RenameWhoseEventsComeInDifferentReadsKeepsAFileBeingWritten) {
  // The files exist before the watch, so the kernel reports nothing of them: every event here
  // is fed by hand, the rename's two halves in reads with an empty queue between them.
  write_bytes(root / "movie.crdownload", "abc");
  write_bytes(root / "movie.mkv", "abcdef");
  auto w = start();
  using Probe = InotifyWatcherProbe;
  Probe::read(*w, root, {{IN_CREATE, 0, "movie.crdownload"}}, true);
  Probe::read(*w, root, {{IN_MOVED_FROM, 77, "movie.crdownload"}}, true);
  Probe::read(*w, root, {{IN_MOVED_TO, 77, "movie.mkv"}}, true);
  Probe::read(*w, root, {{IN_CLOSE_WRITE, 0, "movie.mkv"}}, true);
  fence(rec, root);

  // Not reported on its partial content under the new name, but once, when it is closed.
  EXPECT_EQ(rec.kinds_for(root / "movie.mkv"), std::vector<std::string>{"create"});
  EXPECT_EQ(rec.kinds_for(root / "movie.crdownload"), std::vector<std::string>{"modify"});
}

TEST_F(InotifyWatcherTest, FileWithoutAnyWriteCloseIsReportedOnceItSettles) {
  InotifyWatcher::Options fast;
  fast.settle_time = 200ms;
  fast.sweep_interval = 20ms;
  const fs::path source = tmp.path() / "outside.bin";
  write_bytes(source, "linked content");
  auto w = start(fast);
  fs::create_hard_link(source, root / "linked.bin");  // no open for writing at all
  fs::create_symlink(source, root / "link");
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, root / "linked.bin"));
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, root / "link"));
}

TEST_F(InotifyWatcherTest, QueueOverflowNamesTheFoldersToWalkAndWatchesNewOnesAgain) {
  long queue_limit = 16384;
  {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    in >> queue_limit;
  }
  if (queue_limit > 200000) GTEST_SKIP() << "kernel queue too large to overflow here";

  // The first event's delivery blocks until the files are all there, which stalls the reader
  // the way a slow consumer would and lets the kernel queue overflow.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open_gate = false;
  WatcherCallbacks cb = rec.callbacks();
  auto record = cb.on_event;
  cb.on_event = [&, record](ChangeEvent e) {
    std::unique_lock<std::mutex> lock(gate_mu);
    gate_cv.wait(lock, [&] { return open_gate; });
    lock.unlock();
    record(std::move(e));
  };
  auto made = InotifyWatcher::create(std::move(cb));
  ASSERT_TRUE(made.ok());
  auto w = std::move(made).value();
  ASSERT_TRUE(w->watch_recursive(root).ok());

  // Each new file costs two queued kernel events (create, close after write). A folder made
  // among them has its own create event lost.
  const long count = queue_limit / 2 + 2000;
  std::vector<fs::path> files;
  for (long i = 0; i < count; ++i) {
    if (i == count - 10) fs::create_directories(root / "late");
    files.push_back((i >= count - 10 ? root / "late" : root) / ("f" + std::to_string(i)));
    write_bytes(files.back(), "x");
  }
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    open_gate = true;
  }
  gate_cv.notify_all();

  const auto lost = rec.wait_for_lost();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].folders, std::vector<fs::path>{root});
  EXPECT_TRUE(lost[0].recursive);
  EXPECT_EQ(rec.errors(), std::vector<std::string>{"the kernel's event queue overflowed and "
                                                   "changes were lost; rescanning the watched "
                                                   "folders"});
  // What the events did not report, a walk of what was lost finds.
  std::set<fs::path> covered;
  for (const auto& e : rec.events()) covered.insert(e.paths[0]);
  ChangedFileWalk walk(lost[0], {});
  while (auto file = walk.next()) covered.insert(*file);
  for (const fs::path& f : files) EXPECT_TRUE(covered.contains(f)) << f;

  // The folder whose creation was lost is watched again.
  write_bytes(root / "late" / "after.bin", "y");
  EXPECT_TRUE(rec.wait_for_event(ChangeKind::kCreate, root / "late" / "after.bin"));
}

TEST(InotifyPlaceTest, NewsComesForAKeptFolderAndTheFoldersOnItsWayAndForNothingElse) {
  TempDir tmp;
  const fs::path fences = tmp.path() / "fences";
  const fs::path home = tmp.path() / "home";
  fs::create_directories(fences);
  fs::create_directories(home);
  // Kept where a folder above it is missing too, as a configured folder may be.
  const fs::path kept = home / "data" / "dl";

  WatchRecorder rec;
  WatcherCallbacks cb = rec.callbacks();
  std::mutex mu;
  std::condition_variable cv;
  int news = 0;
  cb.on_folders_changed = [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++news;
    cv.notify_all();
  };
  auto made = InotifyWatcher::create(std::move(cb));
  ASSERT_TRUE(made.ok());
  auto w = std::move(made).value();
  ASSERT_TRUE(w->watch_recursive(fences).ok());
  w->watch_place(kept);

  struct Step {
    const char* what;
    std::function<void()> act;
    bool news;
  };
  const std::vector<Step> steps = {
      {"another folder beside the way", [&] { fs::create_directories(home / "other"); }, false},
      {"the missing folder above it is made", [&] { fs::create_directory(home / "data"); }, true},
      {"a file beside it", [&] { write_bytes(home / "data" / "dl.txt", "x"); }, false},
      {"the kept folder is made", [&] { fs::create_directory(kept); }, true},
      {"the kept folder is renamed away", [&] { fs::rename(kept, home / "data" / "old"); }, true},
      {"another folder is renamed in its place", [&] { fs::rename(home / "other", kept); }, true},
      {"the folder above it is deleted", [&] { fs::remove_all(home / "data"); }, true},
  };
  int fence_number = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    int before = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      before = news;
    }
    step.act();
    if (step.news) {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return news > before; }));
    } else {
      // News is told before the reports of the same read, so once a later change is reported
      // any news of this step would have come.
      const fs::path marker = fences / ("fence" + std::to_string(++fence_number));
      write_bytes(marker, "x");
      ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, marker));
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(news, before);
    }
    // As the folder keeper does after news: the nearest folder that exists may have changed.
    w->watch_place(kept);
  }
}

TEST(InotifyPlaceTest, ARegisteredFolderThatLosesItsWatchIsNews) {
  TempDir tmp;
  const fs::path kept = tmp.path() / "Downloads";
  fs::create_directories(kept);
  WatchRecorder rec;
  WatcherCallbacks cb = rec.callbacks();
  std::mutex mu;
  std::condition_variable cv;
  bool news = false;
  cb.on_folders_changed = [&] {
    std::lock_guard<std::mutex> lock(mu);
    news = true;
    cv.notify_all();
  };
  auto made = InotifyWatcher::create(std::move(cb));
  ASSERT_TRUE(made.ok());
  auto w = std::move(made).value();
  ASSERT_TRUE(w->watch_recursive(kept).ok());
  // No place asked for: the loss of the folder's own watch is enough.
  fs::remove_all(kept);
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return news; }));
  EXPECT_FALSE(w->watching(kept));
}

}  // namespace
}  // namespace halvorn
