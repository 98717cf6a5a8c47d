// The Linux watcher against the real kernel, in a throw-away folder: which changes come out as
// which events, and that nothing below a watched folder escapes.

#include "realtime/linux/inotify_watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
using testing::TempDir;

// Events and errors as the watcher's thread delivers them.
class Recorder {
 public:
  WatcherCallbacks callbacks(std::function<bool(const fs::path&)> wants_empty = nullptr) {
    WatcherCallbacks cb;
    cb.on_event = [this](ChangeEvent e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
    cb.on_error = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      errors_.push_back(text);
      cv_.notify_all();
    };
    cb.wants_empty_file = std::move(wants_empty);
    return cb;
  }

  std::vector<ChangeEvent> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

  // Hang guard only: the condition is normally met within milliseconds.
  bool wait_for_event(ChangeKind kind, const fs::path& path, std::chrono::seconds limit = 20s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return has(kind, path); });
  }
  bool wait_until(const std::function<bool(const std::vector<ChangeEvent>&)>& pred,
                  std::chrono::seconds limit = 60s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }

  // Events for `path`, as "kind" names in order.
  std::vector<std::string> kinds_for(const fs::path& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.paths.size() == 1 && e.paths[0] == path) out.emplace_back(change_kind_name(e.kind));
    }
    return out;
  }

 private:
  bool has(ChangeKind kind, const fs::path& path) const {
    return std::any_of(events_.begin(), events_.end(), [&](const ChangeEvent& e) {
      return e.kind == kind && e.paths.size() == 1 && e.paths[0] == path;
    });
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ChangeEvent> events_;
  std::vector<std::string> errors_;
};

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The last change of each test: once its event is in, everything before it has been delivered.
void fence(Recorder& rec, const fs::path& dir) {
  const fs::path marker = dir / "zz-fence";
  write_bytes(marker, "x");
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, marker));
}

class InotifyWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "Downloads";
    fs::create_directories(root);
  }

  std::unique_ptr<InotifyWatcher> start(
      InotifyWatcher::Options options = {},
      std::function<bool(const fs::path&)> wants_empty = nullptr) {
    auto made = InotifyWatcher::create(rec.callbacks(std::move(wants_empty)), options);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    auto w = std::move(made).value();
    Status st = w->watch_recursive(root);
    EXPECT_TRUE(st.ok()) << st.error();
    return w;
  }

  TempDir tmp;
  fs::path root;
  Recorder rec;
};

TEST_F(InotifyWatcherTest, NewFileIsReportedOnceWhenItsWriterClosesIt) {
  auto w = start();
  const fs::path file = root / "setup.run";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "first half ", 11), 11);
  std::this_thread::sleep_for(300ms);  // well inside the settle time: still being written
  EXPECT_TRUE(rec.kinds_for(file).empty());
  ASSERT_EQ(write(fd, "second half", 11), 11);
  close(fd);

  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, file));
  fence(rec, root);
  EXPECT_EQ(rec.kinds_for(file), std::vector<std::string>{"create"});
  EXPECT_TRUE(rec.errors().empty());
}

TEST_F(InotifyWatcherTest, ChangesToExistingFilesMapToOneEventEach) {
  const fs::path file = root / "notes.txt";
  const fs::path renamed = root / "notes-old.txt";
  write_bytes(file, "before");
  auto w = start();

  // Overwritten in many write() calls: one modify at the close.
  {
    const int fd = open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(write(fd, "0123456789", 10), 10);
    close(fd);
  }
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kModify, file));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);  // attributes: modify
  fs::rename(file, renamed);                                              // both names: modify
  fs::remove(renamed);                                                    // remove
  fence(rec, root);

  EXPECT_EQ(rec.kinds_for(file), (std::vector<std::string>{"modify", "modify", "modify"}));
  EXPECT_EQ(rec.kinds_for(renamed), (std::vector<std::string>{"modify", "remove"}));
}

TEST_F(InotifyWatcherTest, FilesAtAnyDepthAreWatchedButNotReplayed) {
  const fs::path deep = root / "a" / "b" / "c";
  fs::create_directories(deep);
  write_bytes(deep / "old.bin", "was here before");
  auto w = start();
  EXPECT_EQ(w->watched_folder_count(), 4u);

  write_bytes(deep / "new.bin", "payload");
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, deep / "new.bin"));
  fence(rec, root);
  EXPECT_TRUE(rec.kinds_for(deep / "old.bin").empty());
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

TEST_F(InotifyWatcherTest, FoldersMovedInAreReportedAndFoldersMovedWithinKeepTheirWatches) {
  const fs::path outside = tmp.path() / "elsewhere";
  fs::create_directories(outside / "sub");
  write_bytes(outside / "a.bin", "a");
  write_bytes(outside / "sub" / "b.bin", "b");
  write_bytes(outside / "sub" / "empty", "");
  fs::create_directories(root / "inner" / "x");
  auto w = start();

  fs::rename(outside, root / "arrived");
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, root / "arrived" / "sub" / "b.bin"));
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, root / "arrived" / "a.bin"));
  EXPECT_EQ(rec.kinds_for(root / "arrived"), std::vector<std::string>{"modify"});

  fs::rename(root / "inner", root / "renamed");
  write_bytes(root / "renamed" / "x" / "c.bin", "c");
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, root / "renamed" / "x" / "c.bin"));

  // Moved out: no longer watched, and nothing is reported under the old names.
  fs::rename(root / "renamed", tmp.path() / "gone");
  write_bytes(tmp.path() / "gone" / "x" / "d.bin", "d");
  fence(rec, root);
  EXPECT_TRUE(rec.kinds_for(root / "arrived" / "sub" / "empty").empty());
  for (const auto& e : rec.events()) {
    EXPECT_EQ(e.paths[0].native().find("/inner/"), std::string::npos) << e.paths[0];
    EXPECT_NE(e.paths[0].filename(), "d.bin");
  }
}

TEST_F(InotifyWatcherTest, EmptyPlaceholderReplacedByADownloadIsReportedOnlyWithContent) {
  auto w = start();
  const fs::path final_name = root / "invoice.pdf";
  const fs::path part = root / "invoice.pdf.part";
  write_bytes(final_name, "");  // the browser reserves the name first
  fence(rec, root);             // the download takes a while
  write_bytes(part, "the whole download");
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, part));
  fs::rename(part, final_name);
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kModify, final_name));
  fence(rec, root);

  // The placeholder's own creation is not reported, so the download's content that replaces it
  // is not taken for a repeat of an earlier check.
  EXPECT_EQ(rec.kinds_for(final_name), std::vector<std::string>{"modify"});
  EXPECT_EQ(rec.kinds_for(part), (std::vector<std::string>{"create", "modify"}));
}

TEST_F(InotifyWatcherTest, EmptyNewFilesAreReportedOnlyWhenAsked) {
  auto w = start({}, [](const fs::path& p) { return p.filename() == "wanted"; });
  write_bytes(root / "unwanted", "");
  write_bytes(root / "wanted", "");
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, root / "wanted"));
  write_bytes(root / "unwanted", "now with content");  // its first real write is reported
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kModify, root / "unwanted"));
  fence(rec, root);
  EXPECT_EQ(rec.kinds_for(root / "unwanted"), std::vector<std::string>{"modify"});
}

TEST_F(InotifyWatcherTest, FileRenamedWhileBeingWrittenIsReportedUnderItsNewNameWhenClosed) {
  auto w = start();
  const fs::path partial = root / "movie.crdownload";
  const fs::path done = root / "movie.mkv";
  const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  fs::rename(partial, done);
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kModify, partial));
  ASSERT_EQ(write(fd, "def", 3), 3);
  close(fd);
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, done));
  fence(rec, root);
  EXPECT_EQ(rec.kinds_for(done), std::vector<std::string>{"create"});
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

TEST_F(InotifyWatcherTest, RegistrationErrors) {
  auto made = InotifyWatcher::create(rec.callbacks());
  ASSERT_TRUE(made.ok());
  auto w = std::move(made).value();

  Status missing = w->watch_recursive(tmp.path() / "Documents");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  write_bytes(tmp.path() / "plain", "x");
  Status not_dir = w->watch_recursive(tmp.path() / "plain");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error(), "Not a directory (os error 20)");

  // A registered folder that is a link to the real one (kept on another disk) is followed.
  fs::create_directory_symlink(root, tmp.path() / "Desktop");
  ASSERT_TRUE(w->watch_recursive(tmp.path() / "Desktop").ok());
  write_bytes(root / "via-link.bin", "x");
  EXPECT_TRUE(rec.wait_for_event(ChangeKind::kCreate, tmp.path() / "Desktop" / "via-link.bin"));
}

TEST_F(InotifyWatcherTest, QueueOverflowIsAnErrorAndTheChangedFilesAreStillReported) {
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

  // Each new file costs two queued kernel events (create, close after write).
  const long count = queue_limit / 2 + 2000;
  std::vector<fs::path> files;
  for (long i = 0; i < count; ++i) {
    files.push_back(root / ("f" + std::to_string(i)));
    write_bytes(files.back(), "x");
  }
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    open_gate = true;
  }
  gate_cv.notify_all();

  const std::set<fs::path> expected(files.begin(), files.end());
  ASSERT_TRUE(rec.wait_until([&](const std::vector<ChangeEvent>& events) {
    std::set<fs::path> seen;
    for (const auto& e : events) {
      if (e.kind == ChangeKind::kCreate || e.kind == ChangeKind::kAny) seen.insert(e.paths[0]);
    }
    return std::includes(seen.begin(), seen.end(), expected.begin(), expected.end());
  })) << "some files were never reported";
  const auto errors = rec.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(
      errors[0],
      "the kernel's event queue overflowed and changes were lost; rescanning the watched folders");
}

TEST_F(InotifyWatcherTest, ReleasingTheWatcherDropsItsCallbacks) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  WatcherCallbacks cb;
  cb.on_event = [alive](ChangeEvent) {};
  alive.reset();
  auto made = InotifyWatcher::create(std::move(cb));
  ASSERT_TRUE(made.ok());
  EXPECT_FALSE(watch.expired());
  made.value().reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace halvorn
