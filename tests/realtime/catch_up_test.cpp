// What the real-time thread owes when changes were not reported one by one: the bounded queue
// that refuses a storm, and the walks that make up for it a step at a time.

#include "realtime/catch_up.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "realtime/event_queue.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// A channel of capacity 2 takes a and b and refuses c. Once one item is received there is room
// again, and the same variable c goes in, so the order out is a, b, c and then nothing.
TEST(EventQueue, AFullQueueRefusesAndTheItemStaysWithTheSender) {
  auto [tx, rx] = make_channel<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.send(a), Sent::kQueued);
  EXPECT_EQ(tx.send(b), Sent::kQueued);
  EXPECT_EQ(tx.send(c), Sent::kFull);
  // send() takes the variable itself, so a refusal has to leave it whole. An item moved out on
  // kFull would be lost, and the second send of c below would queue an empty string.
  EXPECT_EQ(c, "c");
  EXPECT_EQ(rx.pending(), 2u);
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_EQ(tx.send(c), Sent::kQueued);
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_EQ(rx.try_recv(), "c");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(EventQueue, APokeWakesTheReceiverAndTheLastSenderGoneEndsIt) {
  auto made = make_channel<int>(4);
  // Held in an optional so that reset() can destroy the sender in the middle of the test while the
  // receiver lives on.
  std::optional<ChannelSender<int>> tx(std::move(made.first));
  ChannelReceiver<int>& rx = made.second;
  // Starts as true so that the first EXPECT_FALSE proves recv_until writes the flag and does not
  // merely leave it alone.
  bool closed = true;
  tx->poke();
  // The poke came before the wait, so it has to be remembered. If it were lost, this call would
  // sit out the whole hour.
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1h, closed), std::nullopt);
  EXPECT_FALSE(closed);
  // A passed deadline also gives nullopt. The flag is what tells it from a closed channel, and
  // here the sender is still alive.
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10ms, closed), std::nullopt);
  EXPECT_FALSE(closed);
  int item = 7;
  tx->send(item);
  tx.reset();
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1h, closed), 7);  // drained first
  EXPECT_FALSE(closed);
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1h, closed), std::nullopt);
  EXPECT_TRUE(closed);
}

class BacklogTest : public ::testing::Test {
 protected:
  // Twenty files in the root, five in a and one in b make 26. The file in Quarantine is a 27th
  // that must not show up in a count.
  void SetUp() override {
    root = tmp.path() / "Downloads";
    for (const char* sub : {"a", "b", "Quarantine"}) fs::create_directories(root / sub);
    for (int i = 0; i < 20; ++i) write_file(root / ("f" + std::to_string(i)), "x");
    for (int i = 0; i < 5; ++i) write_file(root / "a" / ("g" + std::to_string(i)), "x");
    write_file(root / "b" / "h", "x");
    write_file(root / "Quarantine" / "q", "x");
  }

  // Steps until nothing is owed; the sizes of the steps' hand-overs.
  std::vector<std::size_t> walk_all(Backlog& backlog, std::size_t budget) {
    std::vector<std::size_t> steps;
    // The guard turns a backlog that never becomes empty into a failed comparison instead of an
    // endless loop.
    for (int guard = 0; guard < 1000 && !backlog.empty(); ++guard) {
      backlog.step(budget, [&](const std::vector<fs::path>& files) {
        steps.push_back(files.size());
        for (const fs::path& f : files) handed.push_back(f);
        // The return value tells the backlog how many files were taken; here it is the whole
        // hand-over.
        return files.size();
      });
    }
    return steps;
  }

  TempDir tmp;
  fs::path root;
  // Grows across walks, so a test clears it before it counts a second one.
  std::vector<fs::path> handed;
};

// With a budget of 10, the 26 files outside Quarantine come as 10, 10 and 6. The walk's callback
// runs once, at the end, with the total.
TEST_F(BacklogTest, AWalkGoesAStepAtATimeAndSaysHowManyItChecked) {
  std::vector<std::size_t> done;
  Backlog backlog(root / "Quarantine", nullptr);
  backlog.owe(OwedWalk{LostChanges{{root}, true, std::nullopt}, false,
                       [&](std::size_t n) { done.push_back(n); }});
  EXPECT_EQ(walk_all(backlog, 10), (std::vector<std::size_t>{10, 10, 6}));
  EXPECT_EQ(done, std::vector<std::size_t>{26});

  // Only a folder's own files when not recursive.
  handed.clear();
  // Five files in a and one in b make 6 in a single walk over two folders.
  backlog.owe(OwedWalk{LostChanges{{root / "a", root / "b"}, false, std::nullopt}, false, {}});
  walk_all(backlog, 100);
  EXPECT_EQ(handed.size(), 6u);
}

TEST_F(BacklogTest, AFolderWhoseChangesAreLostAgainIsWalkedAgainForWhatChangedSince) {
  Backlog backlog(root / "Quarantine", nullptr);
  const LostChanges first{{root / "a"}, false, std::nullopt};
  backlog.owe(OwedWalk{first, true, {}});
  walk_all(backlog, 100);
  EXPECT_EQ(handed.size(), 5u);

  handed.clear();
  write_file(root / "a" / "later", "y");
  // The first walk has finished by now, so this equal request must not be dropped as a repeat of
  // it.
  backlog.owe(OwedWalk{first, true, {}});
  walk_all(backlog, 100);
  EXPECT_NE(std::find(handed.begin(), handed.end(), root / "a" / "later"), handed.end());
}

// Requests still waiting are merged, and a merged one's own callback does not run. The listener
// hears one start and one end for the whole catch-up.
TEST_F(BacklogTest, LostChangesOwedOverAndOverAreOneWalkAndCatchingUpIsTold) {
  std::vector<std::pair<bool, std::uint64_t>> told;
  Backlog backlog(root / "Quarantine",
                  [&](bool active, std::uint64_t checked) { told.emplace_back(active, checked); });
  std::vector<std::string> done;
  const auto walk = [&](LostChanges what, bool lost, std::string name) {
    // The name is copied because the callback runs long after this lambda has returned; done is a
    // local of the test and outlives the backlog's steps.
    return OwedWalk{std::move(what), lost, [&done, name](std::size_t n) {
                      done.push_back(name + " " + std::to_string(n));
                    }};
  };
  const auto now = WallClock::now();
  // A folder that appeared: owed, but nothing was lost.
  backlog.owe(walk({{root / "b"}, true, std::nullopt}, false, "appeared"));
  EXPECT_TRUE(told.empty());
  // A storm: the watcher loses changes again and again, the queue refuses some.
  backlog.owe(walk({{root}, true, now + 1h}, true, "lost"));
  // Joins the waiting walk of the same folder and pulls its moment back to an hour ago. With the
  // later moment alone, the files just written would not count, and "lost" would not reach 26.
  backlog.owe(walk({{root}, true, now - 1h}, true, "lost again"));
  backlog.owe(walk({{root / "a"}, false, std::nullopt}, true, "refused"));
  backlog.owe(walk({{root / "b"}, false, std::nullopt}, true, "refused again"));
  backlog.owe(walk({{root / "a"}, false, std::nullopt}, true, "refused once more"));
  EXPECT_EQ(told, (std::vector<std::pair<bool, std::uint64_t>>{{true, 0}}));

  walk_all(backlog, 1000);
  // The earliest moment wins; each folder is walked once.
  EXPECT_EQ(done, (std::vector<std::string>{"appeared 1", "lost 26", "refused 6"}));
  // 26 and 6 make 32. The one file of the "appeared" walk is left out, because no change was lost
  // there.
  EXPECT_EQ(told, (std::vector<std::pair<bool, std::uint64_t>>{{true, 0}, {false, 32}}));
}

}  // namespace
}  // namespace halvorn
