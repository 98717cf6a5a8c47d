// The quarantine, restore and delete commands on real files in a throw-away home.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/commands.h"
#include "halvorn/log.h"
#include "quarantine/quarantine.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Quoted form of a path made only of plain printable characters.
std::string q(const fs::path& p) {
  return "\"" + p.string() + "\"";
}

fs::perms mode_of(const fs::path& p) {
  return fs::symlink_status(p).permissions();
}

// One line per outcome: "moved <name>", "missing", "skipped: <reason>", "failed: <error>",
// "not attempted".
std::vector<std::string> summary(const std::vector<QuarantineOutcome>& outcomes) {
  std::vector<std::string> lines;
  for (const auto& o : outcomes) {
    switch (o.kind) {
      case QuarantineOutcome::Kind::kMoved:
        lines.push_back("moved " + o.quarantine_name);
        break;
      case QuarantineOutcome::Kind::kMissing:
        lines.push_back("missing");
        break;
      case QuarantineOutcome::Kind::kSkipped:
        lines.push_back("skipped: " + o.text);
        break;
      case QuarantineOutcome::Kind::kFailed:
        lines.push_back("failed: " + o.text);
        break;
      case QuarantineOutcome::Kind::kNotAttempted:
        lines.push_back("not attempted");
        break;
    }
  }
  return lines;
}

std::vector<std::string> summary(const Result<std::vector<QuarantineOutcome>>& result) {
  if (!result) return {"error: " + result.error()};
  return summary(*result);
}

class QuarantineTest : public testing::SandboxTest {
 protected:
  fs::path home() { return sandbox().home(); }
  fs::path qroot() { return quarantine_root(); }

  fs::path make_file(const fs::path& p, const std::string& content) {
    write_file(p, content);
    return p;
  }
  fs::path in_quarantine(const std::string& name, const std::string& content) {
    fs::create_directories(qroot());
    return make_file(qroot() / name, content);
  }
};

// A second file system for moves that a rename cannot do, or nullopt when there is none.
std::optional<fs::path> other_device_dir(testing::ScopedEnv& env,
                                         std::optional<testing::TempDir>& dir,
                                         const fs::path& here) {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec) || ::access("/dev/shm", W_OK) != 0) return std::nullopt;
  env.set("TMPDIR", "/dev/shm");
  dir.emplace();
  struct stat a {
  }, b{};
  if (dir->path().empty() || ::stat(dir->path().c_str(), &a) != 0 ||
      ::stat(here.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    return std::nullopt;
  }
  return dir->path();
}

// ---- quarantine_files ----

TEST_F(QuarantineTest, EmptyListCreatesTheFolder) {
  ASSERT_FALSE(fs::exists(qroot()));
  ASSERT_TRUE(quarantine_files({}).ok());
  EXPECT_TRUE(fs::is_directory(qroot()));
  // An existing folder is fine.
  EXPECT_TRUE(quarantine_files({}).ok());
  EXPECT_TRUE(logs().lines().empty());
}

TEST_F(QuarantineTest, SkipsMissingEntryAndMovesThePresentOneUnchanged) {
  const fs::path missing = home() / "Downloads" / "gone.exe";
  const fs::path present = make_file(home() / "Downloads" / "Invoice.PDF", "payload");
  fs::permissions(present, fs::perms(0640));

  ASSERT_TRUE(quarantine_files({missing.string(), present.string()}).ok());

  const fs::path target = qroot() / "Invoice.PDF";
  EXPECT_FALSE(fs::exists(present));
  EXPECT_EQ(read_file(target), "payload");
  EXPECT_EQ(mode_of(target), fs::perms(0640));
  EXPECT_EQ(fs::directory_iterator(qroot())->path(), target) << "nothing is written beside it";
  EXPECT_EQ(logs().err(),
            std::vector<std::string>{"File does not exist, skipping: " + missing.string()});
  EXPECT_EQ(logs().out(),
            std::vector<std::string>{"Quarantined file: " + q(present) + " -> " + q(target)});
}

TEST_F(QuarantineTest, SkipLineShowsTheEntryAsReceivedAndMoveLineQuotesIt) {
  const fs::path odd = make_file(home() / "it's \"x\".exe", "x");
  const std::string missing = home().string() + "/no\tsuch";
  // A NUL cuts a path short at the system call; such an entry must not reach the shorter path.
  const fs::path decoy = make_file(home() / "decoy", "keep");
  const std::string with_nul = decoy.string() + std::string("\0tail", 5);

  ASSERT_TRUE(quarantine_files({missing, with_nul, odd.string()}).ok());

  EXPECT_TRUE(fs::exists(decoy));
  EXPECT_EQ(logs().err(), (std::vector<std::string>{"File does not exist, skipping: " + missing,
                                                    "File does not exist, skipping: " + with_nul}));
  const std::string h = home().string();
  EXPECT_EQ(logs().out(),
            std::vector<std::string>{"Quarantined file: \"" + h + "/it\\'s \\\"x\\\".exe\" -> \"" +
                                     qroot().string() + "/it\\'s \\\"x\\\".exe\""});
}

TEST_F(QuarantineTest, FolderThatCannotBeCreatedStopsBeforeAnyEntry) {
  // A regular file where the app's folder should be.
  make_file(sandbox().app_dir(), "not a folder");
  const fs::path victim = make_file(home() / "a.exe", "a");
  const fs::path later = make_file(home() / "b.exe", "b");

  const auto result = quarantine_files({victim.string(), later.string()});
  EXPECT_EQ(summary(result),
            (std::vector<std::string>{
                "failed: Failed to create quarantine directory: Not a directory (os error 20)",
                "not attempted"}));
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(later));
  EXPECT_TRUE(logs().lines().empty());
  // With no entry to carry it, the error is the call's own.
  EXPECT_EQ(summary(quarantine_files({})),
            std::vector<std::string>{
                "error: Failed to create quarantine directory: Not a directory (os error 20)"});
}

// Two files may share a final name: each gets a free quarantine name, and the one already in
// quarantine is never replaced.
TEST_F(QuarantineTest, TakenNameGetsTheNextFreeNumberedName) {
  in_quarantine("setup.pkg", "first");
  in_quarantine("setup (3).pkg", "third");
  const fs::path a = make_file(home() / "Downloads" / "setup.pkg", "downloads");
  const fs::path b = make_file(home() / "Desktop" / "setup.pkg", "desktop");
  const fs::path c = make_file(home() / "Documents" / "setup.pkg", "documents");

  const auto result = quarantine_files({a.string(), b.string(), c.string()});
  EXPECT_EQ(summary(result), (std::vector<std::string>{"moved setup (2).pkg", "moved setup (4).pkg",
                                                       "moved setup (5).pkg"}));
  EXPECT_EQ(read_file(qroot() / "setup.pkg"), "first");
  EXPECT_EQ(read_file(qroot() / "setup (2).pkg"), "downloads");
  EXPECT_EQ(read_file(qroot() / "setup (3).pkg"), "third");
  EXPECT_EQ(read_file(qroot() / "setup (4).pkg"), "desktop");
  EXPECT_EQ(read_file(qroot() / "setup (5).pkg"), "documents");
}

TEST_F(QuarantineTest, SameEntryTwiceMovesItOnce) {
  const fs::path a = make_file(home() / "a.exe", "a");
  EXPECT_EQ(summary(quarantine_files({a.string(), a.string()})),
            (std::vector<std::string>{"moved a.exe", "missing"}));
  EXPECT_EQ(read_file(qroot() / "a.exe"), "a");
  EXPECT_EQ(logs().err(), std::vector<std::string>{"File does not exist, skipping: " + a.string()});
}

// Only regular files go into quarantine: moving a link would leave what it points to, and a
// folder (such as ~/.ssh) or a device is nothing a detection names.
TEST_F(QuarantineTest, AnythingButARegularFileIsSkippedAndLeftInPlace) {
  const fs::path target = make_file(home() / "real.bin", "real");
  const fs::path link = home() / "Downloads" / "link.bin";
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  const fs::path broken = home() / "Downloads" / "broken.bin";
  fs::create_symlink(home() / "nowhere", broken);
  const fs::path ssh = home() / ".ssh";
  make_file(ssh / "id_ed25519", "key");
  const fs::path later = make_file(home() / "Downloads" / "later.exe", "later");

  const auto result = quarantine_files({link.string(), broken.string(), ssh.string(),
                                        (ssh.string() + "/"), "/dev/null", later.string()});
  EXPECT_EQ(
      summary(result),
      (std::vector<std::string>{
          "skipped: not a regular file but a symbolic link",
          "skipped: not a regular file but a symbolic link",
          "skipped: not a regular file but a folder", "skipped: not a regular file but a folder",
          "skipped: not a regular file but a device or other special file", "moved later.exe"}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(broken));
  EXPECT_EQ(read_file(target), "real");
  EXPECT_EQ(read_file(ssh / "id_ed25519"), "key");
  EXPECT_EQ(
      logs().err().front(),
      "Cannot quarantine (not a regular file but a symbolic link), skipping: " + link.string());
  EXPECT_EQ(logs().err().size(), 5u);
}

TEST_F(QuarantineTest, CrossDeviceMoveUsesCopyAndDeleteKeepingContentAndMode) {
  testing::ScopedEnv env;
  std::optional<testing::TempDir> shm;
  fs::create_directories(qroot());
  const auto other = other_device_dir(env, shm, qroot());
  if (!other) GTEST_SKIP() << "no second file system (tmpfs under /dev/shm) on another device";

  const std::string content(3 << 20, 'z');  // more than one copy buffer
  const fs::path source = make_file(*other / "big.iso", content);
  fs::permissions(source, fs::perms(0751));

  EXPECT_EQ(summary(quarantine_files({source.string()})),
            std::vector<std::string>{"moved big.iso"});
  const fs::path target = qroot() / "big.iso";
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(read_file(target), content);
  EXPECT_EQ(mode_of(target), fs::perms(0640)) << "nothing runs from the quarantine";
  EXPECT_EQ(logs().lines(),
            (std::vector<testing::LogLine>{
                {LogStream::kErr,
                 "rename failed: Invalid cross-device link (os error 18), trying copy+delete"},
                {LogStream::kOut, "Quarantined file: " + q(source) + " -> " + q(target)}}));

  // And back again: the restore's own fall-back, which writes no "Restored file" line.
  logs().clear();
  ASSERT_TRUE(restore_from_quarantine({{"big.iso", source.string()}}).ok());
  EXPECT_EQ(read_file(source), content);
  EXPECT_EQ(mode_of(source), fs::perms(0751));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(logs().lines(),
            (std::vector<testing::LogLine>{
                {LogStream::kErr, "restore rename failed (" + q(target) + " -> " + q(source) +
                                      "): Invalid cross-device link (os error 18), "
                                      "trying copy+delete"}}));
}

TEST_F(QuarantineTest, CopyThatFailsPartWayKeepsTheSourceAndLeavesNoPartialCopy) {
  testing::ScopedEnv env;
  std::optional<testing::TempDir> shm;
  fs::create_directories(qroot());
  const auto other = other_device_dir(env, shm, qroot());
  if (!other) GTEST_SKIP() << "no second file system (tmpfs under /dev/shm) on another device";
  const std::string content(64 * 1024, 'p');
  const fs::path source = make_file(*other / "big.iso", content);

  std::vector<std::string> result;
  {
    testing::ScopedFileSizeLimit full_disk(4096);
    result = summary(quarantine_files({source.string()}));
  }
  EXPECT_EQ(result, std::vector<std::string>{"failed: Failed to quarantine file " +
                                             source.string() + ": File too large (os error 27)"});
  EXPECT_EQ(read_file(source), content);
  EXPECT_FALSE(fs::exists(qroot() / "big.iso"));
  EXPECT_TRUE(logs().out().empty());
}

// Runs `body` as an unprivileged user (root ignores folder permissions) and hands back what it
// wrote to the pipe.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const int code = testing::run_as_unprivileged_child([&] {
    ::close(fds[0]);
    const std::string out = body();
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) return 3;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return 0;
  });
  ::close(fds[1]);
  std::string result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (code == 126) return std::nullopt;
  EXPECT_EQ(code, 0) << "unprivileged child failed";
  return result;
}

// Log lines and the outcomes of one call, in one string.
std::string describe(const std::vector<std::string>& outcomes,
                     const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  for (const auto& o : outcomes) s += "=> " + o + "\n";
  return s;
}

TEST_F(QuarantineTest, SourceThatCanBeCopiedButNotDeletedStopsWithBothCopiesKept) {
  const fs::path folder = home() / "Downloads";
  const fs::path source = make_file(folder / "a.exe", "payload");
  const fs::path later = make_file(folder / "b.exe", "later");
  fs::create_directories(qroot());
  fs::permissions(qroot(), fs::perms::all);
  fs::permissions(source, fs::perms(0644));
  testing::open_up_to(sandbox().root(), qroot());
  testing::open_up_to(sandbox().root(), source);
  fs::permissions(folder, fs::perms(0555));  // no removing entries here

  const auto result = run_unprivileged([&] {
    std::vector<std::string> lines;
    set_log_capture([&](LogStream s, std::string_view l) {
      lines.push_back((s == LogStream::kOut ? "out: " : "err: ") + std::string(l));
    });
    const auto outcomes = summary(quarantine_files({source.string(), later.string()}));
    set_log_capture(nullptr);
    return describe(outcomes, lines);
  });
  fs::permissions(folder, fs::perms(0755));
  if (!result) GTEST_SKIP() << "cannot run as an unprivileged user here";

  EXPECT_EQ(*result,
            "err: rename failed: Permission denied (os error 13), trying copy+delete\n"
            "=> failed: Failed to quarantine file " +
                source.string() + ": Permission denied (os error 13)\n=> not attempted\n");
  EXPECT_EQ(read_file(source), "payload");
  EXPECT_EQ(read_file(qroot() / "a.exe"), "payload");
  EXPECT_EQ(read_file(later), "later");
  EXPECT_FALSE(fs::exists(qroot() / "b.exe")) << "entries after the failure are not touched";
}

// ---- restore_from_quarantine ----

TEST_F(QuarantineTest, RestoreMovesAnExistingFileAsideUnderItsBackupName) {
  const struct {
    std::string name;
    std::string backup;
  } cases[] = {{"report.pdf", "report.halvorn_backup"},
               {"README", "README.halvorn_backup"},
               {"archive.tar.gz", "archive.tar.halvorn_backup"},
               {".profile", ".profile.halvorn_backup"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs().clear();
    const fs::path source = in_quarantine(c.name, "quarantined");
    const fs::path dest = make_file(home() / "Downloads" / c.name, "present");

    ASSERT_TRUE(restore_from_quarantine({{c.name, dest.string()}}).ok());
    EXPECT_EQ(read_file(dest), "quarantined");
    EXPECT_EQ(read_file(home() / "Downloads" / c.backup), "present");
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(logs().err().empty());
    EXPECT_EQ(logs().out(),
              std::vector<std::string>{"Restored file: " + q(source) + " -> " + q(dest)});
  }
}

TEST_F(QuarantineTest, RestoreNeverOverwritesAnEarlierBackup) {
  const fs::path dest = make_file(home() / "Downloads" / "report.pdf", "v1");
  for (const char* version : {"v2", "v3", "v4"}) {
    in_quarantine("report.pdf", version);
    ASSERT_TRUE(restore_from_quarantine({{"report.pdf", dest.string()}}).ok());
  }
  EXPECT_EQ(read_file(dest), "v4");
  EXPECT_EQ(read_file(home() / "Downloads" / "report.halvorn_backup"), "v1");
  EXPECT_EQ(read_file(home() / "Downloads" / "report.halvorn_backup.1"), "v2");
  EXPECT_EQ(read_file(home() / "Downloads" / "report.halvorn_backup.2"), "v3");
}

TEST_F(QuarantineTest, RestoreRecreatesAMissingFolder) {
  in_quarantine("x.bin", "x");
  const fs::path dest = home() / "gone" / "deeper" / "x.bin";
  ASSERT_TRUE(restore_from_quarantine({{"x.bin", dest.string()}}).ok());
  EXPECT_EQ(read_file(dest), "x");
  EXPECT_TRUE(logs().err().empty());
}

TEST_F(QuarantineTest, RestoreSkipsMissingFilesAndStopsAtAnInvalidName) {
  in_quarantine("a.exe", "a");
  in_quarantine("c.exe", "c");
  const fs::path dir = home() / "Desktop";
  const Status status = restore_from_quarantine({{"missing.exe", (dir / "missing.exe").string()},
                                                 {"a.exe", (dir / "a.exe").string()},
                                                 {"../c.exe", (dir / "x").string()},
                                                 {"c.exe", (dir / "c.exe").string()}});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Invalid quarantine file name");
  EXPECT_EQ(read_file(dir / "a.exe"), "a");
  EXPECT_TRUE(fs::exists(qroot() / "c.exe"));
  EXPECT_FALSE(fs::exists(dir / "c.exe"));
  EXPECT_EQ(logs().err(), std::vector<std::string>{"quarantine file does not exist for restore: " +
                                                   q(qroot() / "missing.exe")});
}

TEST_F(QuarantineTest, RestoreStopsWhenTheExistingFileCannotBeMovedAside) {
  // The backup name would exceed the file-name limit, a refusal even root cannot get past.
  const std::string long_name(250, 'n');
  const fs::path source = in_quarantine(long_name, "quarantined");
  const fs::path dest = make_file(home() / long_name, "present");
  in_quarantine("later.pdf", "later");

  const Status status = restore_from_quarantine(
      {{long_name, dest.string()}, {"later.pdf", (home() / "later.pdf").string()}});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Failed to restore file " + long_name + " to " + dest.string() +
                                ": File name too long (os error 36)");
  EXPECT_EQ(read_file(dest), "present");
  EXPECT_EQ(read_file(source), "quarantined");
  EXPECT_FALSE(fs::exists(home() / "later.pdf"));
  EXPECT_EQ(logs().err(),
            std::vector<std::string>{"failed to backup existing file before restore (" + q(dest) +
                                     " -> " + q(home() / (long_name + ".halvorn_backup")) +
                                     "): File name too long (os error 36)"});
  EXPECT_TRUE(logs().out().empty());
}

TEST_F(QuarantineTest, RestoreWhoseFolderCannotBeMadeFailsAfterBothAttempts) {
  const fs::path source = in_quarantine("report.pdf", "quarantined");
  make_file(home() / "file.txt", "a file where a folder is needed");
  const fs::path parent = home() / "file.txt" / "sub";
  const fs::path dest = parent / "report.pdf";

  const Status status = restore_from_quarantine({{"report.pdf", dest.string()}});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Failed to restore file report.pdf to " + dest.string() +
                                ": Not a directory (os error 20)");
  EXPECT_EQ(read_file(source), "quarantined");
  EXPECT_EQ(
      logs().err(),
      (std::vector<std::string>{
          "failed to create dest parent dir " + q(parent) + ": Not a directory (os error 20)",
          "restore rename failed (" + q(source) + " -> " + q(dest) +
              "): Not a directory (os error 20), trying copy+delete",
          "restore copy+delete also failed for " + q(source) + ": Not a directory (os error 20)"}));
}

// ---- delete_quarantine_files ----

TEST_F(QuarantineTest, DeleteStopsAtAnInvalidNameKeepingLaterFiles) {
  in_quarantine("a.exe", "a");
  in_quarantine("c.exe", "c");
  const fs::path outside = make_file(qroot().parent_path() / "b", "outside");

  const Status status = delete_quarantine_files({"a.exe", "../b", "c.exe"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Invalid quarantine file name");
  EXPECT_FALSE(fs::exists(qroot() / "a.exe"));
  EXPECT_TRUE(fs::exists(qroot() / "c.exe"));
  EXPECT_EQ(read_file(outside), "outside");
  EXPECT_EQ(logs().out(),
            std::vector<std::string>{"Deleted quarantine file: " + q(qroot() / "a.exe")});
}

TEST_F(QuarantineTest, DeleteOfAMissingNameIsLoggedAndTheCallCompletes) {
  fs::create_directories(qroot());
  ASSERT_TRUE(delete_quarantine_files({"nope.exe"}).ok());
  EXPECT_EQ(logs().err(), std::vector<std::string>{"quarantine file does not exist for delete: " +
                                                   q(qroot() / "nope.exe")});
}

TEST_F(QuarantineTest, DeleteThatFailsStopsWithTheOsError) {
  in_quarantine("full/inner", "x");  // a folder with something in it cannot be removed
  in_quarantine("later.exe", "later");
  const Status status = delete_quarantine_files({"full", "later.exe"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(),
            "Failed to delete quarantine file full: Directory not empty (os error 39)");
  EXPECT_EQ(logs().err(),
            std::vector<std::string>{"failed to delete quarantine file " + q(qroot() / "full") +
                                     ": Directory not empty (os error 39)"});
  EXPECT_TRUE(fs::exists(qroot() / "later.exe"));
}

// A link inside the folder that points out of it: deleting removes the link, never what it
// points to, whatever form the name takes.
TEST_F(QuarantineTest, DeletingALinkNeverReachesItsTarget) {
  const fs::path outside_file = make_file(home() / "precious.txt", "keep");
  const fs::path outside_dir = home() / "empty_dir";
  fs::create_directories(outside_dir);
  fs::create_directories(qroot());
  fs::create_symlink(outside_file, qroot() / "file_link");
  fs::create_symlink(outside_dir, qroot() / "dir_link");
  fs::create_symlink(home() / "nowhere", qroot() / "dangling");

  EXPECT_TRUE(delete_quarantine_files({"file_link", "dangling"}).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(qroot() / "file_link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(qroot() / "dangling")));
  EXPECT_EQ(read_file(outside_file), "keep");

  // Written with a trailing "/" or "/." the name would resolve through the link: refused.
  for (const char* name : {"dir_link/", "dir_link/."}) {
    const Status status = delete_quarantine_files({name});
    EXPECT_EQ(status.ok() ? "ok" : status.error(), "Invalid quarantine file name");
    EXPECT_TRUE(fs::is_directory(outside_dir)) << name;
  }
  EXPECT_TRUE(delete_files({(home() / "dir_link").string()}).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(qroot() / "dir_link")));
  EXPECT_TRUE(fs::is_directory(outside_dir));
}

// ---- delete_files ----

TEST_F(QuarantineTest, DeleteFilesRemovesOnlyTheQuarantinedCopy) {
  const fs::path original = make_file(home() / "Desktop" / "x.bin", "original");
  const fs::path copy = in_quarantine("x.bin", "quarantined");
  ASSERT_TRUE(delete_files({original.string(), (home() / "never.bin").string()}).ok());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(read_file(original), "original");
  EXPECT_EQ(logs().out(), std::vector<std::string>{"Deleting quarantine file: " + q(copy)});
  EXPECT_TRUE(logs().err().empty()) << "a name not in quarantine is skipped silently";
}

TEST_F(QuarantineTest, DeleteFilesSkipsPathsWithoutANameAndTouchesNothing) {
  in_quarantine("keep.bin", "k");
  const fs::path dir = home() / "dir";
  fs::create_directories(dir);
  for (const std::string& path : std::vector<std::string>{"/", ".", (dir / "..").string(), ""}) {
    logs().clear();
    ASSERT_TRUE(delete_files({path}).ok()) << path;
    EXPECT_EQ(logs().err(), std::vector<std::string>{"no file name in path, nothing to delete: \"" +
                                                     path + "\""});
  }
  EXPECT_TRUE(fs::exists(qroot() / "keep.bin"));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_directory(qroot()));
}

TEST_F(QuarantineTest, DeleteFilesFailureStopsWithTheOsError) {
  in_quarantine("full/inner", "x");
  in_quarantine("later.bin", "later");
  const Status status = delete_files({"/anywhere/full", "/anywhere/later.bin"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Failed to delete file: Directory not empty (os error 39)");
  EXPECT_EQ(logs().out(),
            std::vector<std::string>{"Deleting quarantine file: " + q(qroot() / "full")});
  EXPECT_TRUE(logs().err().empty());
  EXPECT_TRUE(fs::exists(qroot() / "later.bin"));
}

// ---- through the command table ----

CommandReply call(CommandTable& table, const std::string& name, const Json& args) {
  std::promise<CommandReply> done;
  table.dispatch(name, args, [&](CommandReply r) { done.set_value(std::move(r)); });
  auto f = done.get_future();
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << name << " never replied";
    return CommandReply::failure("no reply");
  }
  return f.get();
}

TEST_F(QuarantineTest, CommandsThroughTheTable) {
  CommandTable table;
  register_quarantine_commands(table);
  const fs::path a = make_file(home() / "Downloads" / "a.exe", "a");

  auto r = call(table, "quarantine_files", {{"paths", {a.string(), "/nowhere/b.exe"}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.dump(), R"([{"path":")" + a.string() +
                                R"(","status":"moved","quarantineName":"a.exe"},)"
                                R"({"path":"/nowhere/b.exe","status":"missing"}])");
  EXPECT_TRUE(fs::exists(qroot() / "a.exe"));

  r = call(table, "quarantine_files", {{"paths", {a.string()}}, {"detectionNames", {"x", "y"}}});
  EXPECT_EQ(r.error,
            "invalid args `detectionNames` for command `quarantine_files`: 2 names for 1 paths");

  r = call(table, "restore_from_quarantine",
           {{"items", {{{"file_name", "a.exe"}, {"original_path", a.string()}}}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(read_file(a), "a");

  r = call(table, "delete_quarantine_files", {{"fileNames", {"../a.exe"}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Invalid quarantine file name");

  r = call(table, "delete_quarantine_files", {{"file_names", {"a.exe"}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("invalid args `fileNames` for command `delete_quarantine_files`: ", 0),
            0u)
      << r.error;

  r = call(table, "restore_from_quarantine", {{"items", {{{"fileName", "a.exe"}}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("originalPath"), std::string::npos) << r.error;

  r = call(table, "delete_files", {{"paths", {a.string()}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(read_file(a), "a");
}

}  // namespace
}  // namespace halvorn
