// What the core records about each quarantined file, and how restores use it: same-named files,
// names that are not UTF-8, a call that stops midway, and the limits on where a file may go.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quarantine/index.h"
#include "quarantine/quarantine.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using Kind = QuarantineOutcome::Kind;

unsigned mode_bits(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class QuarantineRecordsTest : public testing::SandboxTest {
 protected:
  fs::path home() { return sandbox().home(); }
  fs::path qroot() { return quarantine_root(); }

  fs::path make_file(const fs::path& p, const std::string& content, unsigned mode = 0644) {
    write_file(p, content);
    fs::permissions(p, fs::perms(mode));
    return p;
  }

  // Quarantines one path and hands back the quarantine name it got.
  std::string quarantine_one(const std::string& path, const std::string& detection = "") {
    auto result = quarantine_files({path}, detection.empty() ? std::vector<std::string>{}
                                                             : std::vector<std::string>{detection});
    EXPECT_TRUE(result.ok());
    if (!result || result->size() != 1 || result->front().kind != Kind::kMoved) {
      ADD_FAILURE() << "not moved: " << path;
      return {};
    }
    return result->front().quarantine_name;
  }

  nlohmann::json index_file() { return nlohmann::json::parse(read_file(quarantine_index_path())); }
};

TEST_F(QuarantineRecordsTest, SameNamedThreatsFromTwoFoldersBothGoBackToTheirOwnFolders) {
  const fs::path a = make_file(home() / "Downloads" / "setup.exe", "from downloads");
  const fs::path b = make_file(home() / "Desktop" / "setup.exe", "from desktop");
  const std::string name_a = quarantine_one(a.string());
  const std::string name_b = quarantine_one(b.string());
  EXPECT_EQ(name_a, "setup.exe");
  EXPECT_EQ(name_b, "setup (2).exe");

  // The page's text is only a hint: both come back where the core recorded them.
  ASSERT_TRUE(restore_from_quarantine({{name_b, b.string()}, {name_a, a.string()}}).ok());
  EXPECT_EQ(read_file(a), "from downloads");
  EXPECT_EQ(read_file(b), "from desktop");
  EXPECT_TRUE(fs::is_empty(qroot()));
  EXPECT_EQ(index_file()["entries"], nlohmann::json::object()) << "restored entries leave it";
}

TEST_F(QuarantineRecordsTest, DeleteByOriginalPathRemovesOnlyThatFilesCopy) {
  const fs::path a = make_file(home() / "Downloads" / "setup.exe", "a");
  const fs::path b = make_file(home() / "Desktop" / "setup.exe", "b");
  const std::string name_a = quarantine_one(a.string());
  const std::string name_b = quarantine_one(b.string());
  ASSERT_TRUE(delete_files({b.string()}).ok());
  EXPECT_FALSE(fs::exists(qroot() / name_b));
  EXPECT_EQ(read_file(qroot() / name_a), "a") << "same name, another file";
  EXPECT_FALSE(index_file()["entries"].contains(name_b));
}

TEST_F(QuarantineRecordsTest, IndexRecordsWhereWhatAndWhen) {
  const fs::path file = make_file(home() / "Downloads" / "tool.sh", "abc", 0755);
  const std::string name = quarantine_one(file.string(), "Test.Detection");

  const auto entry = index_file()["entries"][name];
  EXPECT_EQ(entry["originalPath"], file.string());
  EXPECT_EQ(entry["realFolder"], fs::canonical(home() / "Downloads").string());
  EXPECT_EQ(entry["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(entry["detectionName"], "Test.Detection");
  EXPECT_EQ(entry["mode"], 0755);
  EXPECT_EQ(entry["quarantinedAt"].get<std::string>().size(), 20u);  // 2026-01-02T03:04:05Z
  EXPECT_EQ(quarantined_file(name)->sha256, entry["sha256"]);
  EXPECT_EQ(quarantined_file(name)->original_path, file.string());
  EXPECT_FALSE(quarantined_file("../x").ok());
  EXPECT_EQ(quarantined_file("nope.exe").error(), "No such file in quarantine: nope.exe");
}

TEST_F(QuarantineRecordsTest, ANameThatIsNotUtf8IsFoundFromItsTextAndGoesBackByteForByte) {
  const fs::path folder = home() / "Downloads";
  const std::string raw = "r\xe9sum\xe9.exe";  // Latin-1, as an old archive may leave it
  const fs::path file = make_file(folder / raw, "latin");
  // The page only ever saw the lossy text.
  const std::string shown = (folder / "r\xef\xbf\xbdsum\xef\xbf\xbd.exe").string();

  auto result = quarantine_files({shown});
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->front().kind, Kind::kMoved) << result->front().text;
  EXPECT_EQ(result->front().path, shown);
  const std::string name = result->front().quarantine_name;
  EXPECT_EQ(name, "r\xef\xbf\xbdsum\xef\xbf\xbd.exe") << "a name the page can hold";
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(restore_from_quarantine({{name, shown}}).ok());
  EXPECT_EQ(read_file(file), "latin");
  EXPECT_FALSE(fs::exists(shown));
}

TEST_F(QuarantineRecordsTest, TextThatFitsSeveralNamesMovesNoneOfThem) {
  const fs::path folder = home() / "Downloads";
  const fs::path one = make_file(folder / "\xff.exe", "one");
  const fs::path two = make_file(folder / "\xfe.exe", "two");
  const fs::path other = make_file(folder / "other.exe", "other");

  const auto result = quarantine_files({(folder / "\xef\xbf\xbd.exe").string(), other.string()});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->at(0).kind, Kind::kSkipped);
  EXPECT_EQ(result->at(0).text,
            "several files in this folder are shown under this name; none was moved");
  EXPECT_EQ(result->at(1).kind, Kind::kMoved) << "the call goes on";
  EXPECT_EQ(read_file(one), "one");
  EXPECT_EQ(read_file(two), "two");
}

// A second file system lets a copy fail half-way (file size limit) after a rename succeeded.
TEST_F(QuarantineRecordsTest, ACallThatStopsMidwayNamesWhatMoved) {
  testing::ScopedEnv env;
  env.set("TMPDIR", "/dev/shm");
  std::optional<testing::TempDir> shm;
  if (::access("/dev/shm", W_OK) == 0) shm.emplace();
  struct stat a {
  }, b{};
  if (!shm || ::stat(shm->path().c_str(), &a) != 0 || ::stat(home().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system (tmpfs under /dev/shm) on another device";
  }
  const fs::path first = make_file(home() / "first.exe", "1");
  const fs::path big = make_file(shm->path() / "big.iso", std::string(64 * 1024, 'b'));
  const fs::path last = make_file(home() / "last.exe", "3");

  Result<std::vector<QuarantineOutcome>> result = make_error("not run");
  {
    testing::ScopedFileSizeLimit full_disk(8192);
    result = quarantine_files({first.string(), big.string(), last.string()});
  }
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(to_json(*result).dump(),
            nlohmann::ordered_json::array(
                {{{"path", first.string()}, {"status", "moved"}, {"quarantineName", "first.exe"}},
                 {{"path", big.string()},
                  {"status", "failed"},
                  {"error",
                   "Failed to quarantine file " + big.string() + ": File too large (os error 27)"}},
                 {{"path", last.string()}, {"status", "notAttempted"}}})
                .dump());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(big));
  EXPECT_TRUE(fs::exists(last));
  EXPECT_TRUE(index_file()["entries"].contains("first.exe")) << "what moved is recorded";
}

TEST_F(QuarantineRecordsTest, RestoreGoesOnlyWhereTheCoreRecordedOrToTheEntrysOwnName) {
  const fs::path autostart = home() / ".config" / "autostart";
  fs::create_directories(autostart);
  const fs::path file = make_file(home() / "Downloads" / "x.desktop", "x");
  const std::string name = quarantine_one(file.string());

  // A page asking for another place gets the recorded one.
  ASSERT_TRUE(restore_from_quarantine({{name, (autostart / "x.desktop").string()}}).ok());
  EXPECT_EQ(read_file(file), "x");
  EXPECT_TRUE(fs::is_empty(autostart));

  // Without a record (an older entry), only a path ending in the entry's own name.
  write_file(qroot() / "old.desktop", "old");
  const Status status =
      restore_from_quarantine({{"old.desktop", (autostart / "y.desktop").string()}});
  EXPECT_EQ(status.ok() ? "ok" : status.error(),
            "Failed to restore file old.desktop to " + (autostart / "y.desktop").string() +
                ": a file without a record can only go back to a path ending in its own name");
  EXPECT_TRUE(fs::is_empty(autostart));
  ASSERT_TRUE(restore_from_quarantine({{"old.desktop", (home() / "old.desktop").string()}}).ok());
  EXPECT_EQ(read_file(home() / "old.desktop"), "old");
}

TEST_F(QuarantineRecordsTest, AFolderSwappedForALinkIsRefusedAndALinkFromBeforeStillWorks) {
  // Downloads on "another disk" through a link the user made long ago.
  const fs::path disk = home() / "disk" / "Downloads";
  fs::create_directories(disk);
  fs::create_symlink(disk, home() / "Downloads");
  const fs::path via_link = make_file(home() / "Downloads" / "a.exe", "a");
  const std::string name_a = quarantine_one(via_link.string());

  const fs::path desktop = home() / "Desktop";
  const fs::path b = make_file(desktop / "b.exe", "b");
  const std::string name_b = quarantine_one(b.string());

  ASSERT_TRUE(restore_from_quarantine({{name_a, via_link.string()}}).ok());
  EXPECT_EQ(read_file(disk / "a.exe"), "a");

  // Desktop replaced by a link into the autostart folder since the quarantine.
  const fs::path autostart = home() / ".config" / "autostart";
  fs::create_directories(autostart);
  fs::remove_all(desktop);
  fs::create_symlink(autostart, desktop);
  const Status status = restore_from_quarantine({{name_b, b.string()}});
  EXPECT_EQ(status.ok() ? "ok" : status.error(),
            "Failed to restore file b.exe to " + b.string() + ": the folder " + desktop.string() +
                " is no longer the folder the file came from (a link or a file has taken its "
                "place); nothing was moved");
  EXPECT_TRUE(fs::is_empty(autostart));
  EXPECT_EQ(read_file(qroot() / name_b), "b");
  EXPECT_TRUE(index_file()["entries"].contains(name_b)) << "it can still go back later";
}

TEST_F(QuarantineRecordsTest, OwnerOnlyFolderNonExecutableFilesAndTheModeComesBack) {
  const fs::path tool = make_file(home() / "bin" / "tool", "#!/bin/sh\n", 04755);
  const std::string name = quarantine_one(tool.string());
  EXPECT_EQ(mode_bits(qroot()), 0700u);
  EXPECT_EQ(mode_bits(qroot() / name), 0644u);

  // Another user can neither list the folder nor read the file.
  testing::open_up_to(sandbox().root(), qroot().parent_path());
  const fs::path inside = qroot() / name;
  const int code = testing::run_as_unprivileged_child([&] {
    const int fd = ::open(inside.c_str(), O_RDONLY);
    if (fd >= 0) return 1;
    return errno == EACCES ? 0 : 2;
  });
  if (code != 126) {
    EXPECT_EQ(code, 0) << "the quarantined file was readable by another user";
  }

  ASSERT_TRUE(restore_from_quarantine({{name, tool.string()}}).ok());
  EXPECT_EQ(mode_bits(tool), 04755u);

  // A folder an older version left open to everyone is closed at the next quarantine.
  fs::permissions(qroot(), fs::perms(0755));
  quarantine_one(make_file(home() / "c.exe", "c").string());
  EXPECT_EQ(mode_bits(qroot()), 0700u);
}

TEST_F(QuarantineRecordsTest, RecordsOfVanishedFilesAreDroppedAndAnIndexLossFallsBackToNames) {
  const std::string gone = quarantine_one(make_file(home() / "gone.exe", "g").string());
  const fs::path kept_file = make_file(home() / "Downloads" / "kept.exe", "k");
  const std::string kept = quarantine_one(kept_file.string());
  fs::remove(qroot() / gone);
  ASSERT_TRUE(quarantine_files({}).ok());
  EXPECT_FALSE(index_file()["entries"].contains(gone));
  EXPECT_TRUE(index_file()["entries"].contains(kept));

  // A damaged index is kept aside and read as empty: the file restores as an older entry.
  write_file(quarantine_index_path(), "{ not json");
  logs().clear();
  ASSERT_TRUE(restore_from_quarantine({{kept, kept_file.string()}}).ok());
  EXPECT_EQ(read_file(kept_file), "k");
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(quarantine_index_path().parent_path())) {
    if (e.path().filename().string().starts_with("quarantine_index.json.damaged-")) {
      aside.push_back(e.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside.front()), "{ not json");
  EXPECT_EQ(logs().err(), std::vector<std::string>{
                              "The quarantine index file \"" + quarantine_index_path().string() +
                              "\" could not be used (not a JSON object); it was treated as empty "
                              "and kept as \"" +
                              aside.front().string() + "\""});
}

TEST(NumberedQuarantineName, NumbersBeforeTheExtensionAndFitsTheNameLimit) {
  const struct {
    std::string name;
    int n;
    std::string expected;
  } cases[] = {
      {"report.pdf", 1, "report.pdf"},
      {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 3, "archive.tar (3).gz"},
      {"README", 2, "README (2)"},
      {".profile", 2, ".profile (2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_quarantine_name(c.name, c.n), c.expected);

  // 254 bytes of two-byte letters: the number still fits, and no letter is cut in half.
  std::string long_name;
  for (int i = 0; i < 125; ++i) long_name += "\xc3\xa9";
  long_name += ".exe";
  const std::string numbered = numbered_quarantine_name(long_name, 12);
  EXPECT_LE(numbered.size(), 255u);
  EXPECT_TRUE(numbered.ends_with("\xc3\xa9 (12).exe")) << numbered;
}

}  // namespace
}  // namespace halvorn
