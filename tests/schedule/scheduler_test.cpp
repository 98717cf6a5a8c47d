#include "schedule/scheduler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "schedule/background.h"
#include "schedule/schedule_time.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
using testing::SandboxTest;
namespace fs = std::filesystem;

// UTC keeps the cases' wall times free of the machine's zone; one case changes it on purpose.
class UtcTest : public SandboxTest {
 protected:
  void SetUp() override {
    sandbox().env().set("TZ", "UTC0");
    tzset();
  }
  void TearDown() override { tzset(); }
};

// 2026-03-02 is a Monday.
WallTime utc(int day, int hour, int minute = 0, int second = 0) {
  std::tm t{};
  t.tm_sec = second;
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

ScanSchedule daily(int hour, int minute = 0) {
  ScanSchedule s;
  s.frequency = ScheduleFrequency::kDaily;
  s.hour = hour;
  s.minute = minute;
  return s;
}

ScanSchedule weekly(int weekday, int hour) {
  ScanSchedule s = daily(hour);
  s.frequency = ScheduleFrequency::kWeekly;
  s.weekday = weekday;
  return s;
}

// ---- When the next run is due ----

using NextRunTest = UtcTest;

TEST_F(NextRunTest, DailyAndWeeklyTimes) {
  struct Case {
    const char* label;
    ScanSchedule schedule;
    WallTime after;
    std::optional<WallTime> next;
  };
  const Case cases[] = {
      {"daily, earlier that day", daily(3, 30), utc(2, 1), utc(2, 3, 30)},
      {"daily, at the very time: the next day", daily(3, 30), utc(2, 3, 30), utc(3, 3, 30)},
      {"daily, later that day", daily(3, 30), utc(2, 4), utc(3, 3, 30)},
      {"daily, across the month's end", daily(0), utc(31, 12), utc(32, 0)},
      {"weekly, that day before the time", weekly(1, 9), utc(2, 8), utc(2, 9)},
      {"weekly, that day after the time: a week on", weekly(1, 9), utc(2, 10), utc(9, 9)},
      {"weekly, a later day", weekly(5, 9), utc(2, 10), utc(6, 9)},
      {"weekly, an earlier day: next week", weekly(0, 9), utc(3, 10), utc(8, 9)},
      {"off", ScanSchedule{}, utc(2, 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(next_scheduled_run(c.schedule, c.after), c.next);
  }
}

// The clocks go forward on 2026-03-29 in Berlin: "03:30" is an hour closer to midnight in UTC
// after the change than before it.
TEST_F(NextRunTest, FollowsTheLocalClockAcrossADaylightSavingChange) {
  sandbox().env().set("TZ", "Europe/Berlin");
  tzset();
  if (next_scheduled_run(daily(3, 30), utc(10, 12)) != utc(11, 2, 30)) {
    GTEST_SKIP() << "no zone data for Europe/Berlin";
  }
  EXPECT_EQ(next_scheduled_run(daily(3, 30), utc(28, 12)), utc(29, 1, 30));
}

// ---- The scheduler, on a clock of the test's ----

class SchedulerTest : public UtcTest {
 protected:
  SchedulerDeps deps() {
    SchedulerDeps d;
    d.now = [this] { return WallTime(std::chrono::seconds(clock.load())); };
    d.schedule = [this] {
      std::lock_guard lock(mu);
      return schedule;
    };
    d.user_scans = [this] { return user_scans.load(); };
    d.on_battery = [this] { return battery.load(); };
    d.run = [this](const ScanSchedule&, const CancelToken&, const PausePoint& pause) {
      runs.fetch_add(1);
      if (during_run) during_run(pause);
      return ScheduledRun{{}, ScheduledResult::kThreats, 2, {}};
    };
    d.publish = [this](const OrderedJson& payload) {
      std::lock_guard lock(mu);
      published.push_back(payload);
      if (on_publish) on_publish(payload);
    };
    d.state_file = sandbox().app_dir() / "scheduled_scan.json";
    d.catch_up_delay = 2min;
    d.poll_every = 30s;
    d.pause_poll = 1ms;
    return d;
  }
  // Steps at the thread's pace up to `to` (a longer silence would read as a sleep); the runs.
  int walk(Scheduler& scheduler, WallTime to) {
    int ran = 0;
    for (auto t = WallTime(std::chrono::seconds(clock.load())); t <= to; t += 30s) {
      set_clock(t);
      if (scheduler.step()) ++ran;
    }
    return ran;
  }
  void set_clock(WallTime t) {
    clock.store(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& p : published) {
      out.push_back(p["status"].get<std::string>() +
                    (p.contains("waitingFor") ? ":" + p["waitingFor"].get<std::string>() : ""));
    }
    return out;
  }

  std::atomic<std::int64_t> clock{0};
  std::mutex mu;
  ScanSchedule schedule = daily(3);
  std::atomic<unsigned> user_scans{0};
  std::atomic<bool> battery{false};
  std::atomic<int> runs{0};
  std::function<void(const PausePoint&)> during_run;
  std::function<void(const OrderedJson&)> on_publish;
  std::vector<OrderedJson> published;
};

TEST_F(SchedulerTest, RunsWhenDueAndCountsTheNextFromThatRun) {
  set_clock(utc(2, 1));
  Scheduler scheduler(deps());
  EXPECT_FALSE(scheduler.step());
  EXPECT_EQ(scheduler.payload()["next"], "2026-03-02T03:00:00Z");
  EXPECT_EQ(walk(scheduler, utc(2, 2, 59)), 0);
  EXPECT_EQ(walk(scheduler, utc(2, 3)), 1);
  EXPECT_EQ(walk(scheduler, utc(2, 5)), 0);
  EXPECT_EQ(runs.load(), 1);
  const OrderedJson state = scheduler.payload();
  EXPECT_EQ(state["status"], "idle");
  EXPECT_EQ(state["next"], "2026-03-03T03:00:00Z");
  EXPECT_EQ(state["last"]["at"], "2026-03-02T03:00:00Z");
  EXPECT_EQ(state["last"]["result"], "threats");
  EXPECT_EQ(state["last"]["threats"], 2);
}

// Off for four days over three due times, then started: one run, a little after the start, and
// the next on the following day. A restart after it knows the run was made.
TEST_F(SchedulerTest, MissedRunsAreMadeUpOnceAfterTheStart) {
  set_clock(utc(1, 1));
  {
    Scheduler first(deps());
    ASSERT_EQ(walk(first, utc(1, 4)), 1);
  }
  set_clock(utc(5, 10));
  {
    Scheduler scheduler(deps());
    EXPECT_FALSE(scheduler.step()) << "a missed run waits for the start to settle";
    EXPECT_EQ(scheduler.payload()["next"], "2026-03-05T10:02:00Z");
    EXPECT_EQ(walk(scheduler, utc(5, 10, 1, 30)), 0);
    EXPECT_EQ(walk(scheduler, utc(5, 11)), 1);
    EXPECT_EQ(scheduler.payload()["next"], "2026-03-06T03:00:00Z");
  }
  set_clock(utc(5, 11));
  Scheduler restarted(deps());
  set_clock(utc(5, 12));
  EXPECT_FALSE(restarted.step());
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(restarted.payload()["last"]["at"], "2026-03-05T10:02:00Z");
}

// The clock jumps while the thread slept with the machine: the missed run waits a little after
// the wake-up, then runs once.
TEST_F(SchedulerTest, AWakeUpAfterAGapMakesUpOnce) {
  set_clock(utc(2, 4));
  Scheduler scheduler(deps());
  set_clock(utc(2, 4, 5));
  EXPECT_FALSE(scheduler.step());
  set_clock(utc(4, 9));  // asleep over two due times
  EXPECT_FALSE(scheduler.step());
  set_clock(utc(4, 9, 1));
  EXPECT_FALSE(scheduler.step());
  set_clock(utc(4, 9, 2));
  EXPECT_TRUE(scheduler.step());
  set_clock(utc(4, 9, 3));
  EXPECT_FALSE(scheduler.step());
  EXPECT_EQ(runs.load(), 1);
}

// A second step while the scan runs (the thread's and another's) starts nothing.
TEST_F(SchedulerTest, NeverRunsTwiceAtOnce) {
  set_clock(utc(2, 1));
  Scheduler scheduler(deps());
  set_clock(utc(2, 3));
  std::promise<void> entered;
  std::promise<void> release;
  during_run = [&](const PausePoint&) {
    entered.set_value();
    release.get_future().wait();
  };
  auto first = std::async(std::launch::async, [&] { return scheduler.step(); });
  entered.get_future().wait();
  EXPECT_FALSE(scheduler.step());
  EXPECT_EQ(scheduler.payload()["status"], "running");
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(runs.load(), 1);
}

// A due scan waits while the user's scan runs, and for the mains when the user chose so; a
// running one pauses for a user's scan that starts, and the state says why each time.
TEST_F(SchedulerTest, WaitsForTheUsersScanAndTheMains) {
  set_clock(utc(2, 1));
  Scheduler scheduler(deps());
  set_clock(utc(2, 3));

  user_scans = 1;
  EXPECT_FALSE(scheduler.step());
  EXPECT_EQ(scheduler.payload()["status"], "waiting");
  EXPECT_EQ(scheduler.payload()["waitingFor"], "user_scan");

  user_scans = 0;
  battery = true;
  EXPECT_FALSE(scheduler.step());
  EXPECT_EQ(scheduler.payload()["waitingFor"], "battery");
  battery = false;

  // The user starts a scan while the scheduled one runs; it goes on once that one has ended.
  on_publish = [&](const OrderedJson& p) {
    if (p["status"] == "paused") user_scans = 0;
  };
  during_run = [&](const PausePoint& pause) {
    user_scans = 1;
    pause();
  };
  EXPECT_TRUE(scheduler.step());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"waiting:user_scan", "waiting:battery", "running",
                                                  "paused:user_scan", "running", "idle"}));
}

TEST_F(SchedulerTest, OnBatteryRunsWhenTheUserDidNotAskToPause) {
  schedule.pause_on_battery = false;
  battery = true;
  set_clock(utc(2, 1));
  Scheduler scheduler(deps());
  set_clock(utc(2, 3));
  EXPECT_TRUE(scheduler.step());
}

// A schedule set now counts from now: moving today's time to one already past runs nothing.
TEST_F(SchedulerTest, AChangedScheduleCountsFromTheChange) {
  schedule = ScanSchedule{};
  set_clock(utc(2, 1));
  Scheduler scheduler(deps());
  EXPECT_FALSE(scheduler.step());
  EXPECT_EQ(scheduler.payload()["status"], "off");
  EXPECT_FALSE(scheduler.payload().contains("next"));
  set_clock(utc(2, 10));
  {
    std::lock_guard lock(mu);
    schedule = daily(9);
  }
  scheduler.schedule_changed();
  EXPECT_FALSE(scheduler.step());
  EXPECT_EQ(scheduler.payload()["next"], "2026-03-03T09:00:00Z");
}

// The thread's scan runs at the lowest CPU priority and in the idle I/O class, read back from
// the thread itself.
TEST_F(SchedulerTest, TheThreadsScanRunsAtBackgroundPriority) {
  set_clock(utc(2, 1));
  SchedulerDeps d = deps();
  d.catch_up_delay = 0s;
  std::promise<std::pair<int, long>> seen;
  d.run = [&](const ScanSchedule&, const CancelToken&, const PausePoint&) {
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    const long ioprio = ::syscall(SYS_ioprio_get, 1 /* a thread */, static_cast<int>(tid));
    seen.set_value({nice, ioprio});
    return ScheduledRun{{}, ScheduledResult::kClean, 0, {}};
  };
  Scheduler scheduler(std::move(d));
  set_clock(utc(2, 3));
  scheduler.start();
  const auto [nice, ioprio] = seen.get_future().get();
  EXPECT_EQ(nice, kBackgroundNice);
  EXPECT_EQ(ioprio >> 13, 3) << "the idle I/O class";
  // The test's own thread is untouched.
  EXPECT_NE(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), kBackgroundNice);
}

// ---- The power supply ----

TEST(OnBattery, OnlyADischargingBatteryCounts) {
  struct Supply {
    const char* name;
    const char* type;
    const char* status;
  };
  struct Case {
    const char* label;
    std::vector<Supply> supplies;
    bool on_battery;
  };
  const Case cases[] = {
      {"no supplies (a desktop)", {}, false},
      {"mains only", {{"AC", "Mains", nullptr}}, false},
      {"battery charging", {{"AC", "Mains", nullptr}, {"BAT0", "Battery", "Charging"}}, false},
      {"battery full", {{"BAT0", "Battery", "Full"}}, false},
      {"battery discharging", {{"AC", "Mains", nullptr}, {"BAT0", "Battery", "Discharging"}}, true},
      {"one of two discharging",
       {{"BAT0", "Battery", "Not charging"}, {"BAT1", "Battery", "Discharging"}},
       true},
      {"a device's battery without a status", {{"hid-mouse", "Battery", nullptr}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir root;
    for (const auto& s : c.supplies) {
      fs::create_directories(root.path() / s.name);
      testing::write_file(root.path() / s.name / "type", std::string(s.type) + "\n");
      if (s.status)
        testing::write_file(root.path() / s.name / "status", std::string(s.status) + "\n");
    }
    EXPECT_EQ(on_battery(root.path()), c.on_battery);
  }
  testing::TempDir empty;
  EXPECT_FALSE(on_battery(empty.path() / "missing"));
}

}  // namespace
}  // namespace halvorn
