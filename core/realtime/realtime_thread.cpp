#include "realtime/realtime_thread.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/paths.h"
#include "halvorn/log.h"
#include "halvorn/text.h"
#include "realtime/event_queue.h"
#include "realtime/folder_keeper.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// Follows the switch between events: records while protection is active when it was last so,
// and checks what changed in between when it comes on.
class SwitchFollower {
 public:
  SwitchFollower(const RealtimeSetup& setup, RealtimeChecker& checker)
      : setup_(setup),
        checker_(checker),
        record_(setup.active_record),
        last_active_(setup.active_record.empty() ? std::nullopt : record_.load()) {}

  void look(bool on) {
    const auto wall = setup_.wall_now();
    if (on && !was_on_) catch_up();
    if (on) {
      last_active_ = wall;
      if (CheckerClock::now() >= next_record_) save(wall);
    } else if (was_on_ && last_active_) {
      save(*last_active_);
    }
    was_on_ = on;
    started_ = true;
  }

 private:
  void catch_up() {
    if (setup_.active_record.empty()) return;
    // At start without a record there is nothing to compare with (a first run); switched on
    // later in a run that began switched off, the run's start is the moment.
    std::optional<WallClock::time_point> since = last_active_;
    if (!since && started_) since = started_at_;
    if (!since) return;
    const auto changed =
        files_changed_since(setup_.folders, *since - kCatchUpSlack, setup_.quarantine_folder);
    std::size_t checked = 0;
    for (const fs::path& file : changed) {
      if (checker_.check_existing(file)) ++checked;
    }
    log_out("[Realtime] checked " + std::to_string(checked) +
            " file(s) changed while protection was off");
  }

  void save(WallClock::time_point moment) {
    if (!setup_.active_record.empty()) record_.save(moment);
    next_record_ = CheckerClock::now() + setup_.record_interval;
  }

  const RealtimeSetup& setup_;
  RealtimeChecker& checker_;
  ActiveMomentRecord record_;
  std::optional<WallClock::time_point> last_active_;
  WallClock::time_point started_at_ = setup_.wall_now();
  CheckerClock::time_point next_record_{};
  bool was_on_ = false;
  bool started_ = false;
};

}  // namespace

void run_realtime_thread(RealtimeSetup setup) {
  const std::function<bool()> switch_on = setup.deps.enabled;
  RealtimeChecker checker(setup.quarantine_folder, std::move(setup.deps));
  auto [sender, receiver] = make_channel<ChangeEvent>();

  WatcherCallbacks callbacks;
  // The watcher holds the only senders: once it is released the queue reports its end.
  callbacks.on_event = [tx = std::move(sender)](ChangeEvent event) { tx.send(std::move(event)); };
  callbacks.on_error = [](const std::string& description) {
    log_err("watch error: " + description);
  };
  callbacks.wants_empty_file = std::move(setup.wants_empty_file);

  auto made = setup.make_watcher(std::move(callbacks));
  if (!made.ok()) {
    log_err("failed to create file watcher: " + made.error());
    return;
  }
  std::unique_ptr<Watcher> watcher = std::move(made).value();

  FolderKeeper keeper(*watcher, setup.folders, setup.quarantine_folder,
                      [&checker, &switch_on](const fs::path& file) {
                        // Switched off, the catch-up checks it when protection comes back on.
                        if (switch_on()) checker.check_existing(file);
                      });
  const std::string listed = keeper.register_all();
  log_out("Realtime watcher started on [" + listed + "]");

  // A check must never end real-time protection.
  const auto guarded = [](const std::string& file, const auto& work) {
    try {
      work();
    } catch (const std::exception& e) {
      log_err("[Realtime] check failed for " + file + ": " + e.what());
    }
  };

  SwitchFollower follower(setup, checker);
  guarded("", [&] { follower.look(switch_on()); });
  for (;;) {
    auto wake = CheckerClock::now() + setup.switch_poll;
    if (auto due = checker.next_due()) wake = std::min(wake, *due);
    bool closed = false;
    std::optional<ChangeEvent> event = receiver.recv_until(wake, closed);
    if (closed) break;
    if (event) {
      const std::string file =
          event->paths.empty() ? std::string() : path_text(event->paths.back());
      guarded(file, [&] { checker.handle(*event); });
    }
    guarded("", [&] {
      follower.look(switch_on());
      keeper.look(CheckerClock::now(), setup.switch_poll);
      checker.run_due();
    });
  }
  watcher.reset();
}

std::vector<fs::path> realtime_watched_folders() {
  return protected_user_folders();
}

}  // namespace halvorn
