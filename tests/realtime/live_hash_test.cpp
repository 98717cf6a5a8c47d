// The real-time checker's hashing as the app runs it: what it reads is the file the checker saw
// at the path, never a link or a file swapped in after it looked.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "detection/hashing.h"
#include "realtime/realtime_thread.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::write_file;

class LiveCheckerHashTest : public halvorn::testing::SandboxTest {};

TEST_F(LiveCheckerHashTest, ReadsOnlyTheFileTheCheckerSaw) {
  const CheckerDeps deps = live_checker_deps(AppHandle{});
  const fs::path downloads = sandbox().home() / "Downloads";
  const fs::path harmless = sandbox().home() / "harmless";
  write_file(harmless, "harmless");
  // `read` says whether a digest is expected after `apply` has run; `apply` gets the path already
  // looked at and a spare path to move the original to.
  struct Swap {
    const char* what;
    bool read;
    std::function<void(const fs::path& seen, const fs::path& aside)> apply;
  };
  const std::vector<Swap> swaps{
      {"left alone", true, [](const fs::path&, const fs::path&) {}},
      {"swapped for a link to a harmless file", false,
       [&](const fs::path& seen, const fs::path& aside) {
         fs::rename(seen, aside);
         fs::create_symlink(harmless, seen);
       }},
      {"swapped for another, harmless file", false,
       [&](const fs::path& seen, const fs::path& aside) {
         // Renaming instead of deleting keeps the original file in existence, so its inode number
         // cannot be reused for the file written next.
         fs::rename(seen, aside);
         write_file(seen, "harmless");
       }},
  };
  int n = 0;
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.what);
    // A fresh number per case, setup1.run with aside1 and so on, keeps a link or file left by one
    // swap out of the next.
    const fs::path file = downloads / ("setup" + std::to_string(++n) + ".run");
    write_file(file, "evil");
    // The state must be taken before the swap, since it stands for what the checker saw; the
    // assertion also guards the dereference below.
    const std::optional<FileState> state = deps.regular_file(file);
    ASSERT_TRUE(state);
    swap.apply(file, sandbox().root() / ("aside" + std::to_string(n)));
    const std::optional<std::string> digest = deps.hash(file, *state);
    // After a swap, even a correct digest of the harmless content fails here: only an empty result
    // passes.
    EXPECT_EQ(digest, swap.read ? sha256_of_file(file) : std::nullopt);
  }
}

}  // namespace
}  // namespace halvorn
