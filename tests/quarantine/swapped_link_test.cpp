// Another program swaps a link in at each step of a quarantine and of a restore: the link is
// never moved, followed or changed in the file's stead, and no file outside the quarantine
// changes its mode or content.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quarantine/quarantine.h"
#include "quarantine/safe_move.h"
#include "state/app_state.h"
#include "support/sandbox.h"
#include "support/threats.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using qfs::MoveStep;
using testing::read_file;
using testing::write_file;

unsigned link_test_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

const char* step_name(MoveStep step) {
  switch (step) {
    case MoveStep::kFolderOpened:
      return "folder opened";
    case MoveStep::kFileOpened:
      return "file opened";
    case MoveStep::kRenamed:
      return "renamed";
  }
  return "?";
}

// Runs `swap` once, at the first time the move reaches `at`.
class SwapAt {
 public:
  SwapAt(MoveStep at, std::function<void()> swap) {
    qfs::set_move_step_hook([this, at, swap = std::move(swap)](MoveStep step) {
      if (step != at || done_) return;
      done_ = true;
      swap();
    });
  }
  ~SwapAt() { qfs::set_move_step_hook(nullptr); }
  SwapAt(const SwapAt&) = delete;
  SwapAt& operator=(const SwapAt&) = delete;
  bool done() const { return done_; }

 private:
  bool done_ = false;
};

class SwappedLinkTest : public testing::SandboxTest {
 protected:
  // The test's own handle, and the record of detections it holds.
  AppHandle app;
  DetectionRecord& record() { return *state_of(app).record(); }
  void SetUp() override {
    sandbox().make_user_folders();
    victim_ = home() / "victim.txt";
    write_file(victim_, "the user's own file");
    fs::permissions(victim_, fs::perms(0600));
    threat_ = home() / "Downloads" / "evil.exe";
    write_file(threat_, "threat");
    fs::permissions(threat_, fs::perms(0755));
    id_ = testing::record_threat(record(), threat_);
  }
  fs::path home() { return sandbox().home(); }
  fs::path aside() { return home() / "Downloads" / "moved-away.exe"; }

  // The file that was found goes elsewhere and a link to the victim takes its name.
  void swap_in_link() {
    std::error_code ec;
    fs::rename(threat_, aside(), ec);  // already gone once it was moved
    fs::create_symlink(victim_, threat_);
  }
  void expect_victim_untouched() {
    EXPECT_EQ(read_file(victim_), "the user's own file");
    EXPECT_EQ(link_test_mode(victim_), 0600u);
  }

  fs::path victim_;
  fs::path threat_;
  std::int64_t id_ = 0;
};

TEST_F(SwappedLinkTest, QuarantineMovesOnlyTheFileThatWasFound) {
  const struct {
    MoveStep at;
    QuarantineOutcome::Kind kind;
    std::string reason;
  } cases[] = {
      {MoveStep::kFolderOpened, QuarantineOutcome::Kind::kSkipped,
       "a symbolic link has taken the file's place; nothing was moved"},
      {MoveStep::kFileOpened, QuarantineOutcome::Kind::kSkipped,
       "the file was replaced while it was being moved; nothing was moved"},
      {MoveStep::kRenamed, QuarantineOutcome::Kind::kMoved, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(step_name(c.at));
    SetUp();  // a fresh threat and victim for each step (the sandbox stays)
    SwapAt swap(c.at, [&] { swap_in_link(); });
    const auto result = quarantine_files(record(), {FileRef{id_, {}}});
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(swap.done());
    EXPECT_EQ(result->front().kind, c.kind) << result->front().text;
    EXPECT_EQ(result->front().text, c.reason);
    expect_victim_untouched();
    EXPECT_TRUE(fs::is_symlink(threat_)) << "the link stays where it was put";
    if (c.kind == QuarantineOutcome::Kind::kMoved) {
      const fs::path moved = quarantine_root() / result->front().quarantine_name;
      EXPECT_EQ(read_file(moved), "threat");
      EXPECT_EQ(link_test_mode(moved), 0644u) << "the file itself, through its descriptor";
    } else {
      EXPECT_EQ(read_file(aside()), "threat");
      EXPECT_EQ(link_test_mode(aside()), 0755u);
      EXPECT_EQ(testing::recorded(record(), id_).state, DetectionState::kOpen);
    }
    fs::remove(threat_);
    fs::remove(aside());
  }
}

// Swapped before the call: the folder the file was found in becomes a link to another folder
// holding a file of the same name. Its content is not what was found, so it stays.
TEST_F(SwappedLinkTest, QuarantineRefusesAFileReachedThroughASwappedFolder) {
  const fs::path other = home() / ".ssh";
  write_file(other / "evil.exe", "a private key");
  fs::permissions(other / "evil.exe", fs::perms(0600));
  fs::rename(home() / "Downloads", home() / "Downloads.real");
  fs::create_symlink(other, home() / "Downloads");
  const auto result = quarantine_files(record(), {FileRef{id_, {}}});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->front().kind, QuarantineOutcome::Kind::kRefused);
  EXPECT_EQ(read_file(other / "evil.exe"), "a private key");
  EXPECT_EQ(link_test_mode(other / "evil.exe"), 0600u);
}

TEST_F(SwappedLinkTest, RestoreNeverChangesWhatALinkPointsTo) {
  const MoveStep steps[] = {MoveStep::kFolderOpened, MoveStep::kFileOpened, MoveStep::kRenamed};
  for (const MoveStep at : steps) {
    SCOPED_TRACE(step_name(at));
    SetUp();
    const auto moved = quarantine_files(record(), {FileRef{id_, {}}});
    ASSERT_TRUE(moved.ok());
    ASSERT_EQ(moved->front().kind, QuarantineOutcome::Kind::kMoved) << moved->front().text;
    const fs::path quarantined = quarantine_root() / moved->front().quarantine_name;

    SwapAt swap(at, [&] { swap_in_link(); });
    const Status restored = restore_from_quarantine(record(), std::vector<std::int64_t>{id_});
    EXPECT_TRUE(swap.done());
    expect_victim_untouched();
    if (at == MoveStep::kRenamed) {
      // What arrived was taken from under the restore: it says so and changes nothing more.
      EXPECT_EQ(restored.ok() ? "ok" : restored.error(),
                "Failed to restore file evil.exe to " + threat_.string() +
                    ": the file was replaced while it was being moved; nothing was moved");
      EXPECT_EQ(read_file(aside()), "threat");
      EXPECT_EQ(link_test_mode(aside()), 0644u) << "it keeps its quarantine mode";
      fs::remove(aside());
      fs::remove(quarantined);  // the link that was put back
    } else {
      // The link is moved aside like any file in the way; the file gets its own mode back.
      ASSERT_TRUE(restored.ok()) << restored.error();
      EXPECT_TRUE(fs::is_symlink(home() / "Downloads" / "evil.halvorn_backup"));
      EXPECT_EQ(read_file(threat_), "threat");
      EXPECT_EQ(link_test_mode(threat_), 0755u);
      fs::remove(home() / "Downloads" / "evil.halvorn_backup");
      fs::remove(threat_);
    }
  }
}

}  // namespace
}  // namespace halvorn
