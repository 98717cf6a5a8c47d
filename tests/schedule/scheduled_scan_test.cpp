/*
 * Runs scheduled scans and the schedule commands inside a sandbox home, with a test threat server
 * for verdicts and a recorder in the shell's place. One fixture calls run_scheduled_scan directly
 * and judges it by its result, notices and events. The other sends JSON through a command table
 * and compares the reply with the stored settings, the emitted event and the settings file.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "detection/hashing.h"
#include "halvorn/commands.h"
#include "halvorn/contracts/bridge.h"
#include "schedule/schedule_commands.h"
#include "support/sandbox.h"
#include "support/threat_server.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::read_file;
using halvorn::testing::ThreatServer;
using halvorn::testing::write_file;

// Notifications with the screen a click opens, and events, as the shell gets them.
class Recorder : public EventSink, public Notifier {
 public:
  struct Notice {
    std::string body;
    NotifyTarget target;
  };
  // The mutex lets events and notices arrive on another thread than the one reading them.
  void emit(const std::string& name, const OrderedJson& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(name, payload);
  }
  // Untargeted notices are recorded as opening the dashboard, so both kinds land in one list.
  void notify(const std::string& title, const std::string& body) override {
    notify_to(title, body, NotifyTarget::dashboard);
  }
  void notify_to(const std::string&, const std::string& body, NotifyTarget target) override {
    std::lock_guard lock(mu_);
    notices_.push_back({body, target});
  }
  std::vector<Notice> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  // Keeps the order of emission, so back() of the result is the latest event of that name.
  std::vector<OrderedJson> events(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<OrderedJson> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Notice> notices_;
  std::vector<std::pair<std::string, OrderedJson>> events_;
};

class ScheduledScanTest : public halvorn::testing::SandboxTest {
 protected:
  void SetUp() override {
    sandbox().make_user_folders();
    app.events = recorder;
    app.notifier = recorder;
    app.threat_api = server.settings();
  }
  // The token is never cancelled and the pause point returns at once, so nothing here interrupts a
  // scan.
  ScheduledRun run(const ScanSchedule& schedule) {
    return run_scheduled_scan(app, schedule, CancelToken{}, [] {});
  }
  fs::path file(const std::string& rel, const std::string& content) {
    const fs::path p = sandbox().home() / rel;
    write_file(p, content);
    return p;
  }

  // Members are destroyed in reverse order: the app goes first, while the server and recorder it
  // was given still exist.
  ThreatServer server;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  AppHandle app;
};

TEST_F(ScheduledScanTest, ThreatsGiveOneNoticeThatOpensTheReview) {
  const fs::path bad = file("Downloads/setup.exe", "bad bytes");
  file("Downloads/notes.txt", "fine");
  // The verdict is keyed by the file's hash, so the file must be written first and the verdict set
  // before the run.
  server.set_verdict(*sha256_of_file(bad), "malicious", "Trojan.X");
  // A default schedule has no due time, yet it scans here: the run does not depend on the
  // frequency.
  const ScheduledRun done = run(ScanSchedule{});
  EXPECT_EQ(done.result, ScheduledResult::kThreats);
  EXPECT_EQ(done.threats, 1u);
  const auto notices = recorder->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].target, NotifyTarget::review);
  EXPECT_NE(notices[0].body.find("Scheduled quick scan completed"), std::string::npos);
  // The page tells the scheduled scan's events from those of its own scans.
  const auto finished = recorder->events(bridge::event::kScanFinished);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["scanId"], "scheduled");
}

TEST_F(ScheduledScanTest, ACleanScanIsSilentUnlessAskedFor) {
  file("Downloads/notes.txt", "fine");
  ScanSchedule schedule;
  EXPECT_EQ(run(schedule).result, ScheduledResult::kClean);
  EXPECT_TRUE(recorder->notices().empty());
  // The recorder is not cleared between runs; the single notice expected below is the second run's
  // because the first left none.
  schedule.notify_clean = true;
  schedule.kind = ScheduledScanKind::kFull;
  EXPECT_EQ(run(schedule).result, ScheduledResult::kClean);
  const auto notices = recorder->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].body.find("Scheduled full scan completed"), std::string::npos);
  EXPECT_EQ(notices[0].target, NotifyTarget::dashboard);
}

TEST_F(ScheduledScanTest, AnUnreachableServiceSaysSo) {
  file("Downloads/notes.txt", "fine");
  {
    // The block destroys this server before the scan, leaving the app with settings that lead to
    // nothing.
    ThreatServer gone;
    app.threat_api = gone.settings();
  }
  const ScheduledRun done = run(ScanSchedule{});
  EXPECT_EQ(done.result, ScheduledResult::kFailed);
  EXPECT_FALSE(done.error.empty());
  const auto notices = recorder->notices();
  // Failure is announced although notify_clean was not set.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].body.find("Scheduled quick scan failed"), std::string::npos);
}

// ---- The commands ----

class ScheduleCommandsTest : public halvorn::testing::SandboxTest {
 protected:
  void SetUp() override {
    app.events = recorder;
    register_schedule_commands(table, app);
  }
  // Turns the callback reply into a blocking call. A handler that never replies hangs the test,
  // and a second reply would make set_value throw.
  CommandReply call(const std::string& name, const Json& args) {
    std::promise<CommandReply> reply;
    table.dispatch(name, args, [&](CommandReply r) { reply.set_value(std::move(r)); });
    return reply.get_future().get();
  }
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  AppHandle app;
  // Declared last, so the table is destroyed before the app its commands were registered with.
  CommandTable table{1};
};

TEST_F(ScheduleCommandsTest, SetStoresTheScheduleAndAnswersTheNewState) {
  // The values differ from the defaults, so a member lost on the way shows up in the comparison.
  const Json weekly = {{"frequency", "weekly"}, {"day", "friday"},         {"time", "18:45"},
                       {"kind", "full"},        {"pauseOnBattery", false}, {"notifyClean", true}};
  const CommandReply reply = call("set_scan_schedule", weekly);
  ASSERT_TRUE(reply.ok) << reply.error;
  // Dumping and parsing again turns the ordered reply into plain Json, so member order does not
  // matter.
  EXPECT_EQ(Json::parse(reply.value["schedule"].dump()), weekly);
  EXPECT_EQ(reply.value["status"], "idle");
  EXPECT_TRUE(reply.value.contains("next"));
  // Weekdays count from Sunday as 0, which makes Friday 5.
  EXPECT_EQ(app.settings->schedule().weekday, 5);
  EXPECT_EQ(call("get_scan_schedule", Json::object()).value, reply.value);
  const auto sent = recorder->events(bridge::event::kScanSchedule);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), reply.value);
}

// A refused value names its member, and the file stays byte for byte as it was.
TEST_F(ScheduleCommandsTest, ABadValueIsRefusedAndTheFileKept) {
  const Json daily = {{"frequency", "daily"},
                      {"time", "03:00"},
                      {"kind", "quick"},
                      {"pauseOnBattery", true},
                      {"notifyClean", false}};
  ASSERT_TRUE(call("set_scan_schedule", daily).ok);
  // Changes a setting outside the schedule before the snapshot, so the comparison covers that too.
  app.settings->set_realtime_enabled(false);
  const std::string before = read_file(sandbox().settings_file());
  Json bad = daily;
  // Only the hour is out of range; the other members stay valid, so the error can only be about
  // `time`.
  bad["time"] = "25:00";
  const CommandReply reply = call("set_scan_schedule", bad);
  ASSERT_FALSE(reply.ok);
  // rfind from position 0 is a prefix test: the wording after the colon is left open.
  EXPECT_EQ(reply.error.rfind("invalid args `time` for command `set_scan_schedule`: ", 0), 0u)
      << reply.error;
  EXPECT_EQ(read_file(sandbox().settings_file()), before);
}

}  // namespace
}  // namespace halvorn
