#pragma once
// The scan schedule at work while the app runs. The scheduler looks at the clock now and then
// (step), starts the scheduled scan when it is due and nothing stands in its way, and keeps the
// state the page shows: the next run, the last one, and what a due scan waits for.
//
// A run missed while the machine was off or asleep is made up once, a little after the start or
// the wake-up (the network and the desktop come up first), however many runs were missed: the
// next run is always counted from the last one. The last run is kept in a file of its own, so a
// restart knows it; it is written when the run starts, so a run cut short by a quit or a crash
// is not made up again and again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "halvorn/app.h"
#include "halvorn/runtime_config.h"
#include "halvorn/scan.h"
#include "schedule/schedule_time.h"

namespace halvorn {

enum class ScheduledResult { kClean, kThreats, kFailed, kCancelled, kInterrupted };

struct ScheduledRun {
  WallTime at;
  ScheduledResult result = ScheduledResult::kInterrupted;
  std::size_t threats = 0;
  std::string error;  // failed only
};

// Called by the running scan between files: returns once the scan may go on (or is cancelled).
using PausePoint = std::function<void()>;

struct SchedulerDeps {
  std::function<WallTime()> now = [] { return std::chrono::system_clock::now(); };
  // The schedule: read at the start and after each change (schedule_changed).
  std::function<ScanSchedule()> schedule;
  // User scans running now (a scheduled scan never runs beside one).
  std::function<unsigned()> user_scans = [] { return 0u; };
  std::function<bool()> on_battery = [] { return false; };
  // Runs the scan on the calling thread and says how it went.
  std::function<ScheduledRun(const ScanSchedule&, const CancelToken&, const PausePoint&)> run;
  // The state's payload each time it changes.
  std::function<void(const OrderedJson&)> publish;
  // Where the last run and the time the schedule was set are kept.
  std::filesystem::path state_file;
  // How long after a start or a wake-up a missed run waits.
  std::chrono::seconds catch_up_delay{120};
  // How often the thread looks at the clock; a longer silence means the machine slept.
  std::chrono::seconds poll_every{30};
  // How often a paused scan looks again.
  std::chrono::milliseconds pause_poll{2000};
};

class Scheduler {
 public:
  // Reads the state file; a missed run now waits catch_up_delay.
  explicit Scheduler(SchedulerDeps deps);
  // Stops the thread (a running scan is cancelled) and waits for it.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the thread that steps at poll_every, at background priority. Once.
  void start();
  // Looks at the clock once; starts the scan when due and runs it on the calling thread.
  // True when it ran one. A second caller while a scan runs returns false at once.
  bool step();
  // The schedule was changed: the next run is counted from now.
  void schedule_changed();
  // {schedule, status, waitingFor?, next?, last?}.
  OrderedJson payload() const;

 private:
  enum class Phase { kOff, kIdle, kWaiting, kRunning, kPaused };
  void load_state();
  void save_state() const;
  void publish_locked();
  void pause_point(const ScanSchedule& schedule, const CancelToken& cancel);
  const char* blocked_by(const ScanSchedule& schedule) const;
  OrderedJson payload_locked() const;
  void loop();

  SchedulerDeps deps_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  ScanSchedule schedule_;
  Phase status_ = Phase::kOff;
  bool changed_ = false;               // wakes the thread to step at once
  const char* waiting_for_ = nullptr;  // "user_scan" or "battery"
  std::optional<WallTime> next_;
  std::optional<ScheduledRun> last_;
  WallTime since_;                  // when the schedule was set
  WallTime not_before_;             // a missed run waits till then
  std::optional<WallTime> polled_;  // the last step's clock
  bool running_ = false;
  bool stop_ = false;
  CancelToken cancel_;
  std::string published_;
  std::thread thread_;
};

const char* scheduled_result_name(ScheduledResult result);

}  // namespace halvorn
