/*
 * Checks how collect_paths turns the user's folders into the list of files to scan, and the log
 * line that sums up each walk. The folders are taken in a fixed order, each walked depth first,
 * while limits on depth, file size and number of files decide what is kept. Entries within a
 * folder come in no set order, so tests compare without order except where order is the point.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "scan/scan_targets.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// This is 25 * 1048576, the default the quick_scan command uses.
constexpr std::uint64_t kQuickLimit = 26214400;

class CollectPathsTest : public halvorn::testing::SandboxTest {
 protected:
  fs::path home() { return sandbox().home(); }
  fs::path file(const fs::path& rel, std::uintmax_t size = 0) {
    const fs::path p = home() / rel;
    fs::create_directories(p.parent_path());
    halvorn::testing::write_file(p, "");
    if (size > 0) fs::resize_file(p, size);  // sparse: only the size matters here
    return p;
  }
  // The arguments are depth, file limit, Documents, Desktop and size limit; Downloads has no
  // switch. Passing nullopt lifts the size limit, while leaving the argument out gives
  // kQuickLimit.
  std::vector<fs::path> quick(std::optional<std::uint64_t> limit = kQuickLimit) {
    return collect_paths(2, 150, false, true, limit);
  }
  std::vector<fs::path> full() { return collect_paths(3, 500, true, true, 209715200); }
};

TEST_F(CollectPathsTest, QuickScanWithoutDownloadsSeesOnlyDesktop) {
  const auto a = file("Desktop/a.txt");
  const auto b = file("Desktop/.hidden");  // hidden files are walked like any other
  file("Documents/never.txt");
  EXPECT_THAT(quick(), UnorderedElementsAre(a, b));
  EXPECT_THAT(logs().out(),
              ElementsAre("[SCAN] collect_paths depth=2 max_files=150 include_docs=false "
                          "include_desktop=true limit_bytes=Some(26214400) -> kept=2 "
                          "skipped_too_big=0"));
}

// Downloads comes first, then Documents, then Desktop. Within Downloads, z may come before or
// after the subfolder's files but not between them, which is why their positions must differ by
// exactly 1.
TEST_F(CollectPathsTest, FoldersComeInOrderAndSubfoldersRightAfterThemselves) {
  const auto desk = file("Desktop/d.txt");
  const auto doc = file("Documents/c.txt");
  const auto sub1 = file("Downloads/sub/x");
  const auto sub2 = file("Downloads/sub/y");
  const auto top = file("Downloads/z");
  const auto got = full();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_THAT(std::vector<fs::path>(got.begin(), got.begin() + 3),
              UnorderedElementsAre(sub1, sub2, top));
  // Depth first: the subfolder's two files are not separated by its sibling.
  const auto pos = [&](const fs::path& p) {
    return std::find(got.begin(), got.end(), p) - got.begin();
  };
  EXPECT_EQ(std::abs(pos(sub1) - pos(sub2)), 1);
  EXPECT_EQ(got[3], doc);
  EXPECT_EQ(got[4], desk);
}

TEST_F(CollectPathsTest, FileLimitEndsTheWholeWalk) {
  std::vector<fs::path> downloads;
  for (int i = 0; i < 160; ++i) downloads.push_back(file("Downloads/f" + std::to_string(i)));
  file("Desktop/late.txt");
  const auto got = quick();
  ASSERT_EQ(got.size(), 150u);
  for (const auto& p : got) EXPECT_EQ(p.parent_path(), home() / "Downloads");
  EXPECT_THAT(logs().out().back(), ::testing::HasSubstr("-> kept=150 skipped_too_big=0"));
}

// A file is skipped when its size is greater than the limit, not when it is equal. A limit of 0
// therefore keeps the empty file and skips the other two, whereas no limit keeps everything.
TEST_F(CollectPathsTest, SizeLimitKeepsAFileOfExactlyTheLimit) {
  const auto exact = file("Downloads/exact.bin", kQuickLimit);
  file("Downloads/over.bin", kQuickLimit + 1);
  EXPECT_THAT(quick(), ElementsAre(exact));
  EXPECT_THAT(logs().out().back(), ::testing::EndsWith("-> kept=1 skipped_too_big=1"));

  logs().clear();
  EXPECT_EQ(quick(std::nullopt).size(), 2u);
  EXPECT_THAT(logs().out().back(),
              ::testing::HasSubstr("limit_bytes=None -> kept=2 skipped_too_big=0"));

  logs().clear();
  const auto empty = file("Desktop/empty");
  EXPECT_THAT(quick(0), ElementsAre(empty));
  EXPECT_THAT(logs().out().back(),
              ::testing::EndsWith("limit_bytes=Some(0) -> kept=1 skipped_too_big=2"));
}

// A file directly in Documents is at level 1, so l3 is at level 3 and kept by the full scan, while
// l4 is not. The quick scan stops at level 2 and ignores Documents, which leaves just d2.
TEST_F(CollectPathsTest, DepthCountsLevelsBelowEachFolder) {
  const auto l1 = file("Documents/l1");
  const auto l2 = file("Documents/a/l2");
  const auto l3 = file("Documents/a/b/l3");
  file("Documents/a/b/c/l4");
  EXPECT_THAT(full(), UnorderedElementsAre(l1, l2, l3));

  const auto d2 = file("Desktop/a/d2");
  file("Desktop/a/b/d3");
  EXPECT_THAT(quick(), UnorderedElementsAre(d2));
}

TEST_F(CollectPathsTest, LinksInsideAFolderAreNotFollowed) {
  halvorn::testing::TempDir outside;
  halvorn::testing::write_file(outside.path() / "target.txt", "x");
  fs::create_directories(outside.path() / "dir");
  halvorn::testing::write_file(outside.path() / "dir" / "inner.txt", "x");
  const auto real = file("Desktop/real.txt");
  fs::create_symlink(outside.path() / "target.txt", home() / "Desktop" / "file-link");
  fs::create_symlink(outside.path() / "dir", home() / "Desktop" / "dir-link");
  EXPECT_THAT(quick(), ElementsAre(real));
}

// The files are listed under the link's own path, not under the folder it points to.
TEST_F(CollectPathsTest, FolderThatIsItselfALinkIsWalked) {
  halvorn::testing::TempDir elsewhere;
  halvorn::testing::write_file(elsewhere.path() / "in-linked-downloads.txt", "x");
  fs::create_symlink(elsewhere.path(), home() / "Downloads");
  EXPECT_THAT(quick(), ElementsAre(home() / "Downloads" / "in-linked-downloads.txt"));
}

TEST_F(CollectPathsTest, UnreadableFolderIsSkippedAndItsSiblingsWalked) {
  const auto top = file("Downloads/top.txt");
  const auto open = file("Downloads/open/inside.txt");
  file("Downloads/locked/hidden.txt");
  fs::permissions(home() / "Downloads" / "locked", fs::perms::owner_all);
  for (const auto& p : {top, open}) halvorn::testing::open_up_to(sandbox().root(), p);
  fs::create_directories(home() / "Desktop");
  halvorn::testing::open_up_to(sandbox().root(), home() / "Desktop");
  halvorn::testing::open_up_to(sandbox().root(), home() / "Downloads" / "locked");
  // This has to come last: it replaces whatever bits the calls above left on the folder with
  // access for the owner alone.
  fs::permissions(home() / "Downloads" / "locked", fs::perms::owner_all, fs::perm_options::replace);

  // The walk runs as an unprivileged user because root could read the locked folder regardless of
  // its bits. The outcome comes back as an exit code, with 0 for a match, since a failed
  // expectation inside the child would not reach this process.
  const int rc = halvorn::testing::run_as_unprivileged_child([&] {
    const auto got = collect_paths(2, 150, false, true, kQuickLimit);
    std::vector<fs::path> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    std::vector<fs::path> want{open, top};
    std::sort(want.begin(), want.end());
    return sorted == want ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// A file limit of 0 means no files at all, not an unlimited number.
TEST_F(CollectPathsTest, NoFileLimitMeansNothingIsWalked) {
  file("Downloads/a");
  EXPECT_TRUE(collect_paths(3, 0, true, true, std::nullopt).empty());
  EXPECT_THAT(logs().out(),
              ElementsAre("[SCAN] collect_paths depth=3 max_files=0 include_docs=true "
                          "include_desktop=true limit_bytes=None -> kept=0 skipped_too_big=0"));
}

TEST_F(CollectPathsTest, MissingFoldersGiveAnEmptyList) {
  EXPECT_TRUE(full().empty());
  EXPECT_THAT(logs().out().back(), ::testing::EndsWith("-> kept=0 skipped_too_big=0"));
}

// The result says whether the walk may go on, not whether the path was added. The 5-byte file
// passes a limit of 5 and is skipped and counted at 4, yet both calls give true. The list holds 2
// at most: small and, without a limit, vanished fill it, so the last call gives false.
TEST(TryAddPath, PerFileStep) {
  halvorn::testing::TempDir dir;
  halvorn::testing::write_file(dir.path() / "small", "12345");
  std::vector<fs::path> list;
  std::uint64_t skipped = 0;

  EXPECT_TRUE(try_add_path(list, dir.path() / "small", 2, 5, skipped));
  EXPECT_TRUE(try_add_path(list, dir.path() / "small", 2, 4, skipped));
  EXPECT_EQ(skipped, 1u);
  // Metadata that cannot be read: dropped, not counted, the walk goes on.
  EXPECT_TRUE(try_add_path(list, dir.path() / "vanished", 2, 100, skipped));
  EXPECT_EQ(skipped, 1u);
  EXPECT_EQ(list.size(), 1u);
  // Without a limit nothing is read.
  EXPECT_TRUE(try_add_path(list, dir.path() / "vanished", 2, std::nullopt, skipped));
  // Full: false, and the path is not added.
  EXPECT_FALSE(try_add_path(list, dir.path() / "small", 2, std::nullopt, skipped));
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace halvorn
