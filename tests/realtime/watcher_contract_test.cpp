// What every watcher backend must deliver, against the real file system in a throw-away folder:
// which changes come out as which events, and that nothing below a watched folder escapes.
// Each platform instantiates this suite for its backend (linux/inotify_watcher_test.cpp).

#include "realtime/watcher_contract.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_P(WatcherContractTest, NewFileIsReportedOnceWhenItsWriterClosesIt) {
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

TEST_P(WatcherContractTest, ChangesToExistingFilesMapToOneEventEach) {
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

TEST_P(WatcherContractTest, FilesAtAnyDepthAreWatchedButNotReplayed) {
  const fs::path deep = root / "a" / "b" / "c";
  fs::create_directories(deep);
  write_bytes(deep / "old.bin", "was here before");
  auto w = start();

  write_bytes(deep / "new.bin", "payload");
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, deep / "new.bin"));
  fence(rec, root);
  EXPECT_TRUE(rec.kinds_for(deep / "old.bin").empty());
}

TEST_P(WatcherContractTest, FoldersMovedInAreReportedAndFoldersMovedWithinKeepTheirWatches) {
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

TEST_P(WatcherContractTest, EmptyPlaceholderReplacedByADownloadIsReportedOnlyWithContent) {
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

TEST_P(WatcherContractTest, EmptyNewFilesAreReportedOnlyWhenAsked) {
  auto w = start([](const fs::path& p) { return p.filename() == "wanted"; });
  write_bytes(root / "unwanted", "");
  write_bytes(root / "wanted", "");
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, root / "wanted"));
  write_bytes(root / "unwanted", "now with content");  // its first real write is reported
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kModify, root / "unwanted"));
  fence(rec, root);
  EXPECT_EQ(rec.kinds_for(root / "unwanted"), std::vector<std::string>{"modify"});
}

TEST_P(WatcherContractTest, FileRenamedWhileBeingWrittenIsReportedUnderItsNewNameWhenClosed) {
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

TEST_P(WatcherContractTest, RegistrationErrors) {
  auto w = make();
  ASSERT_NE(w, nullptr);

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

TEST_P(WatcherContractTest, ReleasingTheWatcherDropsItsCallbacks) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  WatcherCallbacks cb;
  cb.on_event = [alive](ChangeEvent) {};
  alive.reset();
  auto made = GetParam().make(std::move(cb));
  ASSERT_TRUE(made.ok());
  EXPECT_FALSE(watch.expired());
  made.value().reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace halvorn::testing
