/*
 * Ties the Scheduler to the app: it supplies the functions the Scheduler uses to read the
 * schedule, check for user scans and battery power, run a scan and publish its state, and offers
 * commands to read and set the schedule. register_schedule_commands must run before
 * start_scan_scheduler, which finds nothing to start otherwise. A scheduled run goes through
 * run_scheduled_scan, which turns the scan's report into a ScheduledRun.
 */
#include "schedule/schedule_commands.h"

#include <memory>
#include <mutex>

#include "common/paths.h"
#include "detection/detection.h"
#include "halvorn/contracts/bridge.h"
#include "halvorn/log.h"
#include "halvorn/schedule.h"
#include "scan/scan_commands.h"
#include "scan/scan_driver.h"
#include "schedule/background.h"
#include "schedule/scheduler.h"

namespace halvorn {

namespace {

constexpr const char* kStateFile = "scheduled_scan.json";

// `mu` guards the pointer held here, not the Scheduler's own state.
struct AppScheduler {
  std::mutex mu;
  std::shared_ptr<Scheduler> scheduler;
};

// A function-local static is built on first use, and the language makes that safe across threads.
AppScheduler& app_scheduler() {
  static AppScheduler s;
  return s;
}

}  // namespace

ScheduledRun run_scheduled_scan(const AppHandle& app, const ScanSchedule& schedule,
                                const CancelToken& cancel, const PausePoint& pause) {
  const bool full = schedule.kind == ScheduledScanKind::kFull;
  ScanRun run;
  run.label = full ? "Scheduled full scan" : "Scheduled quick scan";
  run.source = full ? DetectionSource::kFullScan : DetectionSource::kQuickScan;
  // The page tells its own scans' events by their tag; this one is not one of them.
  run.scan_id = "scheduled";
  run.cancel = cancel;
  // One thread: a background scan takes a core at most, and its files are read on the thread
  // that was put at background priority.
  run.workers = 1;
  run.notify_clean = schedule.notify_clean;
  run.between_files = pause;
  ScheduledRun out{{}, ScheduledResult::kClean, 0, {}};
  // Writes to the local `out` by reference, so it may be called only before this function returns.
  // Failure outranks threats, and threats outrank a cancel: a cancelled scan with 2 detections
  // gives kThreats, with none kCancelled, and a completed one with none keeps kClean.
  run.finished = [&out](const ScanReport& report) {
    out.threats = report.detections.size();
    if (report.outcome == ScanOutcome::kFailed) {
      out.result = ScheduledResult::kFailed;
      out.error = report.error;
    } else if (!report.detections.empty()) {
      // A stopped scan that found threats reports them: they are in the review. (A failed one
      // keeps their number beside its error.)
      out.result = ScheduledResult::kThreats;
    } else if (report.outcome == ScanOutcome::kCancelled) {
      out.result = ScheduledResult::kCancelled;
    }
  };
  pause();  // a user's scan that started since the step goes first
  ScanInput input = full ? collect_full_scan(cancel) : collect_quick_scan(cancel);
  if (Status done = report_scan(app, std::move(input), run); !done) {
    log_err("[SCHEDULE] " + run.label + " failed: " + done.error());
  }
  return out;
}

namespace {

// The functions capture copies of `app` or its settings handle, not references, because the
// Scheduler calls them after this returns. The schedule is read from the settings at each call, so
// a change needs no new Scheduler.
std::shared_ptr<Scheduler> make_scheduler(const AppHandle& app) {
  SchedulerDeps deps;
  deps.schedule = [settings = app.settings] { return settings->schedule(); };
  deps.user_scans = [] { return user_scans_running(); };
  deps.on_battery = [] { return on_battery(power_supply_root()); };
  deps.run = [app](const ScanSchedule& schedule, const CancelToken& cancel,
                   const PausePoint& pause) {
    return run_scheduled_scan(app, schedule, cancel, pause);
  };
  deps.publish = [app](const OrderedJson& payload) {
    report_quietly([&] { app.emit(bridge::event::kScanSchedule, payload); });
  };
  deps.state_file = halvorn_dir() / kStateFile;
  return std::make_shared<Scheduler>(std::move(deps));
}

}  // namespace

// Each command holds its own shared pointer to the Scheduler; the one stored under the lock is for
// start_scan_scheduler.
void register_schedule_commands(CommandTable& table, const AppHandle& app) {
  std::shared_ptr<Scheduler> scheduler = make_scheduler(app);
  {
    std::lock_guard lock(app_scheduler().mu);
    app_scheduler().scheduler = scheduler;
  }

  table.add("get_scan_schedule", CommandMode::kSync, [scheduler](const Json&) -> Result<Job> {
    return Job([scheduler] { return CommandReply::success(scheduler->payload()); });
  });

  table.add("set_scan_schedule", CommandMode::kSync,
            [scheduler, settings = app.settings](const Json& args) -> Result<Job> {
              // Arguments are checked before a Job exists, so a bad one returns an error with the
              // settings untouched.
              auto schedule =
                  read_scan_schedule(args, [](const std::string& key, const std::string& why) {
                    return invalid_arg(key, "set_scan_schedule", why);
                  });
              if (!schedule) return make_error(schedule.error());
              return Job([scheduler, settings, schedule = *schedule] {
                if (!settings->set_schedule(schedule)) {
                  return CommandReply::failure(
                      "set_scan_schedule: the settings file could not be written; the schedule "
                      "stays as it was");
                }
                // Comes after the settings are stored, since the Scheduler reads its schedule from
                // them; told earlier, it could pick up the old one.
                scheduler->schedule_changed();
                return CommandReply::success(scheduler->payload());
              });
            });
}

// The lock is held during start(), and std::mutex is not recursive, so nothing start() runs on
// this thread may take it again.
void start_scan_scheduler() {
  std::lock_guard lock(app_scheduler().mu);
  if (app_scheduler().scheduler) app_scheduler().scheduler->start();
}

}  // namespace halvorn
