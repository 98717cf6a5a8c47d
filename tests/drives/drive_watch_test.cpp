/*
 * Drives the removable-drive watch first with fakes and then with the app's real scan behind it.
 * In the first half a mount leads to an offer, a scan or nothing, depending on the mode, and a
 * stored accept callback plays the user's pick. Scans may run on another thread, so the tests call
 * wait_idle before they count what was recorded. The second half wires a recorder in as event sink
 * and notifier, scans files in a sandbox against a local verdict server, and reads and sets the
 * mode through the command table.
 */
#include "drives/drive_watch.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "detection/hashing.h"
#include "drives/drive_commands.h"
#include "halvorn/contracts/bridge.h"
#include "support/sandbox.h"
#include "support/threat_server.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::read_file;
using halvorn::testing::ThreatServer;
using halvorn::testing::write_file;

// The id is what unmounted() is told; the mount point is what the fakes record.
const MountedDrive kStick{"/org/freedesktop/UDisks2/block_devices/sdb1", "/media/u/STICK", "STICK"};

// The watch with a fake notifier and a fake scan: what was offered, scanned and said gone.
struct World {
  // The callbacks capture this, so a World has to stay where it was built and outlive the watch's
  // use of them.
  explicit World(DriveScanMode m) : mode(m) {
    DriveWatchDeps deps;
    deps.mode = [this] { return mode; };
    // Keeps the callback instead of calling it, so a test decides when, and whether, the user
    // picks the offer.
    deps.offer = [this](const MountedDrive& d, const std::function<void()>& accept) {
      std::lock_guard lock(mu);
      offered.push_back(d.mount_point);
      accepts.push_back(accept);
    };
    deps.scan = [this](const MountedDrive& d, const CancelToken& cancel) {
      {
        // The lock ends with this block. Holding it through the wait below would block pick() and
        // the other callbacks.
        std::lock_guard lock(mu);
        scanned.push_back(d.mount_point);
      }
      // Stands in for a long scan: it reports that it has begun, then spins until its token is
      // cancelled. A promise can be set once, so a World with hold_scan can run a single scan.
      if (hold_scan) {
        started.set_value();
        while (!cancel.cancelled()) std::this_thread::yield();
        std::lock_guard lock(mu);
        cancelled = true;
      }
    };
    // Reached when a pick comes for a drive that is no longer mounted as it was offered.
    deps.gone = [this](const MountedDrive& d) {
      std::lock_guard lock(mu);
      gone.push_back(d.mount_point);
    };
    watch = std::make_shared<DriveWatch>(std::move(deps));
  }
  void pick(std::size_t offer) {
    std::function<void()> accept;
    {
      // The callback is copied under the lock and called after it is released, because accepting
      // may call gone(), which takes the same non-recursive mutex.
      std::lock_guard lock(mu);
      accept = accepts.at(offer);
    }
    accept();
  }

  DriveScanMode mode;
  // Set before the scan starts; the scan reads it without the lock.
  bool hold_scan = false;
  std::promise<void> started;
  bool cancelled = false;
  std::mutex mu;
  std::vector<fs::path> offered, scanned, gone;
  std::vector<std::function<void()>> accepts;
  // Declared last and so destroyed first, while the mutex and the vectors its callbacks use still
  // exist.
  std::shared_ptr<DriveWatch> watch;
};

// kPick takes the newest offer, kPickFirst the oldest, which may belong to an earlier mount.
enum class Step { kMount, kUnmount, kPick, kPickFirst };

struct DriveCase {
  const char* label;
  DriveScanMode mode;
  std::vector<Step> steps;
  // The expected number of calls to each fake once all steps are done.
  std::size_t offers;
  std::size_t scans;
  std::size_t gone;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes of the case.
void PrintTo(const DriveCase& c, std::ostream* os) {
  *os << c.label;
}

class DriveWatchCases : public ::testing::TestWithParam<DriveCase> {};

// Nothing is read without the user's choice: off reads nothing, an offer reads only once it is
// picked, and only while the drive is still mounted where it was offered.
TEST_P(DriveWatchCases, ScansOnlyWhatTheChoiceAllows) {
  const DriveCase& c = GetParam();
  World w(c.mode);
  for (Step step : c.steps) {
    switch (step) {
      case Step::kMount:
        w.watch->mounted(kStick);
        break;
      case Step::kUnmount:
        w.watch->unmounted(kStick.id);
        break;
      case Step::kPick:
        // Needs an earlier offer: with none, the subtraction wraps round and at() throws.
        w.pick(w.accepts.size() - 1);
        break;
      case Step::kPickFirst:
        w.pick(0);
        break;
    }
    // Lets the work of one step end before the next. Otherwise an unmount could cancel a scan that
    // the case expects to be complete, and the counts would depend on timing.
    w.watch->wait_idle();
  }
  EXPECT_EQ(w.offered.size(), c.offers);
  EXPECT_EQ(w.scanned.size(), c.scans);
  EXPECT_EQ(w.gone.size(), c.gone);
  for (const auto& p : w.scanned) EXPECT_EQ(p, kStick.mount_point);
}

using enum Step;
// With mount, unmount, mount there are two accept callbacks. kPickFirst calls the one at index 0,
// from the ended mount, giving no scan and one gone; kPick calls the one at index 1, giving one
// scan and no gone.
INSTANTIATE_TEST_SUITE_P(
    Drives, DriveWatchCases,
    ::testing::Values(
        DriveCase{"off: no offer, no scan", DriveScanMode::kOff, {kMount}, 0, 0, 0},
        DriveCase{"offer: not picked, nothing read", DriveScanMode::kOffer, {kMount}, 1, 0, 0},
        DriveCase{"offer: picked, scanned", DriveScanMode::kOffer, {kMount, kPick}, 1, 1, 0},
        DriveCase{"offer: unmounted before the pick",
                  DriveScanMode::kOffer,
                  {kMount, kUnmount, kPick},
                  1,
                  0,
                  1},
        DriveCase{"offer: an old offer of a drive mounted again",
                  DriveScanMode::kOffer,
                  {kMount, kUnmount, kMount, kPickFirst},
                  2,
                  0,
                  1},
        DriveCase{"offer: the new offer of a drive mounted again",
                  DriveScanMode::kOffer,
                  {kMount, kUnmount, kMount, kPick},
                  2,
                  1,
                  0},
        DriveCase{"offer: the same mount told twice is offered once",
                  DriveScanMode::kOffer,
                  {kMount, kMount},
                  1,
                  0,
                  0},
        DriveCase{
            "scan: scanned at once without an offer", DriveScanMode::kScan, {kMount}, 0, 1, 0},
        DriveCase{"scan: mounted again, scanned again",
                  DriveScanMode::kScan,
                  {kMount, kUnmount, kMount},
                  0,
                  2,
                  0}));

TEST(DriveWatch, APickWhileItsScanRunsStartsNoSecondOne) {
  World w(DriveScanMode::kOffer);
  w.hold_scan = true;
  w.watch->mounted(kStick);
  w.pick(0);
  // Makes sure the scan is really running before the second pick; without the wait both picks
  // could come before it had begun.
  w.started.get_future().wait();
  w.pick(0);
  // Also what lets the test end: the held scan spins until it is cancelled, and wait_idle waits
  // for it.
  w.watch->unmounted(kStick.id);
  w.watch->wait_idle();
  EXPECT_EQ(w.scanned.size(), 1u);
  // Unmounting the drive stopped its scan.
  EXPECT_TRUE(w.cancelled);
}

TEST(DriveWatch, AnOfferPickedAfterTheWatchWentDoesNothing) {
  World w(DriveScanMode::kOffer);
  w.watch->mounted(kStick);
  // Copied out so that the callback outlives both the recorded offers and the watch. Calling it
  // must then be harmless and start no scan.
  std::function<void()> accept = w.accepts.at(0);
  w.accepts.clear();
  w.watch.reset();
  accept();
  EXPECT_TRUE(w.scanned.empty());
}

// ---- The app's scan of a drive and the choice's commands ----

class DriveScanTest : public halvorn::testing::SandboxTest {
 protected:
  // One object serves as event sink and notifier, with one mutex over all its lists, since calls
  // may come from the scan's thread.
  class Recorder : public EventSink, public Notifier {
   public:
    void emit(const std::string& name, const OrderedJson& payload) override {
      std::lock_guard lock(mu);
      events.emplace_back(name, payload);
    }
    void notify(const std::string&, const std::string& body) override {
      std::lock_guard lock(mu);
      notices.push_back(body);
    }
    void offer(const std::string&, const std::string& body, const std::string& action,
               const std::function<void()>& act) override {
      std::lock_guard lock(mu);
      // Text and button label are joined, as in "... [Scan this drive]", so one string shows both.
      offers.push_back(body + " [" + action + "]");
      acts.push_back(act);
    }
    std::mutex mu;
    std::vector<std::pair<std::string, OrderedJson>> events;
    std::vector<std::string> notices, offers;
    std::vector<std::function<void()>> acts;
  };

  void SetUp() override {
    // The app gets its recorder and verdict server before the commands are registered and before a
    // test makes its drives.
    app.events = recorder;
    app.notifier = recorder;
    app.threat_api = server.settings();
    register_drive_commands(table, app);
  }
  // Turns the callback reply into a return value by blocking on a future; a command that never
  // replies would hang the test here.
  CommandReply call(const std::string& name, const Json& args) {
    std::promise<CommandReply> reply;
    table.dispatch(name, args, [&](CommandReply r) { reply.set_value(std::move(r)); });
    return reply.get_future().get();
  }
  std::vector<OrderedJson> finished() {
    std::vector<OrderedJson> out;
    std::lock_guard lock(recorder->mu);
    for (const auto& [name, payload] : recorder->events) {
      if (name == bridge::event::kScanFinished) out.push_back(payload);
    }
    return out;
  }

  ThreatServer server;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  AppHandle app;
  CommandTable table{1};
};

// The offer's action scans the mount point as a folder scan: the threat on it is found and the
// page tells the scan by its id.
TEST_F(DriveScanTest, TheOffersActionScansTheMountAndFindsTheThreat) {
  const fs::path mount = sandbox().home() / "media" / "STICK";
  const fs::path bad = mount / "docs" / "setup.exe";
  write_file(bad, "bad bytes");
  write_file(mount / "notes.txt", "fine");
  // The verdict is tied to the file's hash, so the file has to be written first.
  server.set_verdict(*sha256_of_file(bad), "malicious", "Trojan.X");
  auto drives = make_removable_drives(app);
  // No mode has been set, so this relies on a fresh settings file meaning "offer".
  drives->mounted({"block-1", mount, "STICK"});
  ASSERT_EQ(recorder->offers.size(), 1u);
  EXPECT_NE(recorder->offers[0].find("“STICK”"), std::string::npos) << recorder->offers[0];
  EXPECT_NE(recorder->offers[0].find("[Scan this drive]"), std::string::npos);
  EXPECT_TRUE(finished().empty());

  recorder->acts.at(0)();
  // The factory returns a more general type without wait_idle. The static cast is unchecked and
  // holds as long as the factory makes a DriveWatch.
  std::static_pointer_cast<DriveWatch>(drives)->wait_idle();
  const auto done = finished();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["scanId"], "drive");
  EXPECT_EQ(done[0]["outcome"], "completed") << done[0].dump();
  // Both files count, the harmless one at the top and the one inside docs, which shows that
  // subfolders are walked.
  EXPECT_EQ(done[0]["filesScanned"], 2);
  EXPECT_NE(done[0].dump().find("setup.exe"), std::string::npos) << done[0].dump();
}

TEST_F(DriveScanTest, AMountPointThatIsALinkIsNotWalked) {
  const fs::path real = sandbox().home() / "elsewhere";
  write_file(real / "notes.txt", "fine");
  const fs::path link = sandbox().home() / "media-link";
  fs::create_symlink(real, link);
  // Called directly, without a watch. The refusal shows as an error in the log and no finished
  // event, although the link's target holds a readable file.
  scan_drive(app, {"block-1", link, ""}, CancelToken{});
  EXPECT_TRUE(finished().empty());
  EXPECT_FALSE(logs().err().empty());
}

TEST_F(DriveScanTest, TheChoiceIsKeptAndABadOneRefusedWithTheFileKept) {
  EXPECT_EQ(call("get_removable_drives", Json::object()).value, (Json{{"mode", "offer"}}));
  const CommandReply set = call("set_removable_drives", {{"mode", "scan"}});
  ASSERT_TRUE(set.ok) << set.error;
  EXPECT_EQ(set.value, (Json{{"mode", "scan"}}));
  EXPECT_EQ(app.settings->drive_scan(), DriveScanMode::kScan);
  // Stores a second setting beside the mode, so the comparison below also covers a value the
  // refused commands have nothing to do with.
  app.settings->set_realtime_enabled(false);
  const std::string before = read_file(sandbox().settings_file());

  // An unknown word, a wrong type, a missing key and wrong letter case: the value has to match
  // exactly.
  for (const Json& bad :
       {Json{{"mode", "always"}}, Json{{"mode", true}}, Json::object(), Json{{"mode", "Scan"}}}) {
    SCOPED_TRACE(bad.dump());
    const CommandReply reply = call("set_removable_drives", bad);
    ASSERT_FALSE(reply.ok);
    // rfind with position 0 tests for a prefix, leaving the detail after the colon free.
    EXPECT_EQ(reply.error.rfind("invalid args `mode` for command `set_removable_drives`: ", 0), 0u)
        << reply.error;
  }
  EXPECT_EQ(read_file(sandbox().settings_file()), before);
  EXPECT_EQ(call("get_removable_drives", Json::object()).value, (Json{{"mode", "scan"}}));
}

}  // namespace
}  // namespace halvorn
