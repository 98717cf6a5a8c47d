// The packed path list gives back every path byte for byte, across block boundaries, for paths
// longer than a block, and for the empty path.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scan/path_list.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

TEST(PathListTest, GivesEveryPathBackAcrossBlocksAndLongPaths) {
  std::vector<fs::path> paths;
  // Enough ordinary paths to fill several blocks, so some end exactly at or just past a block's
  // end; then paths of a block's size and longer, and the empty path, between ordinary ones.
  for (int i = 0; i < 5000; ++i)
    paths.emplace_back("/home/u/Documents/" + std::string(static_cast<std::size_t>(i % 97), 'd') +
                       "/file-" + std::to_string(i) + ".txt");
  for (const std::size_t n : {std::size_t{64} * 1024 - 1, std::size_t{64} * 1024,
                              std::size_t{64} * 1024 + 1, std::size_t{200} * 1024}) {
    paths.emplace_back("/" + std::string(n - 1, 'x'));
    paths.emplace_back("");
    paths.emplace_back("/after\xff/non-UTF-8 name");
  }

  PathList list(paths);
  ASSERT_EQ(list.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) ASSERT_EQ(list[i], paths[i]) << i;
  EXPECT_EQ(list.to_vector(), paths);

  PathList one_by_one;
  EXPECT_TRUE(one_by_one.empty());
  for (const auto& p : paths) one_by_one.push_back(p);
  EXPECT_EQ(one_by_one.to_vector(), paths);
  EXPECT_THROW((void)one_by_one.native(paths.size()), std::out_of_range);
}

}  // namespace
}  // namespace halvorn
