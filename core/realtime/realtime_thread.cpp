#include "realtime/realtime_thread.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/paths.h"
#include "halvorn/log.h"
#include "halvorn/text.h"
#include "realtime/catch_up_status.h"
#include "realtime/event_queue.h"
#include "realtime/folder_keeper.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// Follows the switch between events: records while protection is active when it was last so,
// and owes a walk of what changed in between when it comes on.
class SwitchFollower {
 public:
  SwitchFollower(const RealtimeSetup& setup, Backlog& backlog)
      : setup_(setup),
        backlog_(backlog),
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
    backlog_.owe(OwedWalk{LostChanges{setup_.folders, true, *since - kCatchUpSlack}, false,
                          [](std::size_t checked) {
                            log_out("[Realtime] checked " + std::to_string(checked) +
                                    " file(s) changed while protection was off");
                          }});
  }

  void save(WallClock::time_point moment) {
    if (!setup_.active_record.empty()) record_.save(moment);
    next_record_ = CheckerClock::now() + setup_.record_interval;
  }

  const RealtimeSetup& setup_;
  Backlog& backlog_;
  ActiveMomentRecord record_;
  std::optional<WallClock::time_point> last_active_;
  WallClock::time_point started_at_ = setup_.wall_now();
  CheckerClock::time_point next_record_{};
  bool was_on_ = false;
  bool started_ = false;
};

// What the watcher's thread could not hand over, for this thread to walk: folders of changes
// the full queue refused, and what the watcher itself lost. As small as the list of folders.
class LostNotes {
 public:
  void refused(const ChangeEvent& event) {
    std::lock_guard lock(mu_);
    for (const fs::path& path : event.paths) folders_.insert(path.parent_path().native());
  }
  void lost(LostChanges changes) {
    std::lock_guard lock(mu_);
    lost_.push_back(std::move(changes));
  }
  // Owes a walk of everything noted since the last call.
  void hand_to(Backlog& backlog) {
    std::vector<fs::path> folders;
    std::vector<LostChanges> lost;
    {
      std::lock_guard lock(mu_);
      folders.assign(folders_.begin(), folders_.end());
      folders_.clear();
      lost.swap(lost_);
    }
    if (!folders.empty()) {
      const std::size_t count = folders.size();
      backlog.owe(lost_walk(LostChanges{std::move(folders), false, std::nullopt}, count));
    }
    for (LostChanges& changes : lost) {
      const std::size_t count = changes.folders.size();
      backlog.owe(lost_walk(std::move(changes), count));
    }
  }

 private:
  static OwedWalk lost_walk(LostChanges changes, std::size_t folders) {
    return OwedWalk{std::move(changes), true, [folders](std::size_t checked) {
                      log_out("[Realtime] checked " + std::to_string(checked) + " file(s) in " +
                              std::to_string(folders) + " folder(s) whose changes were lost");
                    }};
  }

  std::mutex mu_;
  std::unordered_set<std::string> folders_;
  std::vector<LostChanges> lost_;
};

}  // namespace

void run_realtime_thread(RealtimeSetup setup) {
  const std::function<bool()> switch_on = setup.deps.enabled;
  auto channel = make_channel<ChangeEvent>(setup.queue_capacity);
  ChannelSender<ChangeEvent>& sender = channel.first;
  ChannelReceiver<ChangeEvent>& receiver = channel.second;
  auto notes = std::make_shared<LostNotes>();
  Backlog backlog(setup.quarantine_folder,
                  [emit = setup.deps.emit](bool active, std::uint64_t checked) {
                    publish_realtime_catch_up(active, checked, emit);
                  });
  bool on = false;  // as last read, for the checker's question below
  // A burst's threats are told once it is checked whole.
  setup.deps.more_waiting = [&] { return receiver.pending() > 0 || (on && !backlog.empty()); };
  RealtimeChecker checker(setup.quarantine_folder, std::move(setup.deps));

  WatcherCallbacks callbacks;
  // The watcher holds the only senders: once it is released the queue reports its end.
  callbacks.on_lost = [tx = sender, notes](LostChanges changes) {
    notes->lost(std::move(changes));
    tx.poke();
  };
  // Set by the watcher's thread, taken by this one.
  auto folders_changed = std::make_shared<std::atomic<bool>>(false);
  callbacks.on_folders_changed = [tx = sender, folders_changed] {
    folders_changed->store(true);
    tx.poke();
  };
  callbacks.on_event = [tx = std::move(sender), notes](ChangeEvent event) {
    if (tx.send(event) == Sent::kFull) notes->refused(event);
  };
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

  FolderKeeper keeper(*watcher, setup.folders, [&backlog](const fs::path& folder) {
    backlog.owe(
        OwedWalk{LostChanges{{folder}, true, std::nullopt}, false, [folder](std::size_t checked) {
                   log_out("[Realtime] now watching " + quoted_path(folder) + "; checked " +
                           std::to_string(checked) + " file(s) already in it");
                 }});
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
  const auto check_files = [&checker](const std::vector<fs::path>& files) {
    return checker.check_existing(files);
  };

  SwitchFollower follower(setup, backlog);
  // Told before the first read, so a change made meanwhile still wakes the thread.
  if (setup.on_switch_change) setup.on_switch_change(receiver.waker());
  guarded("", [&] {
    on = switch_on();
    follower.look(on);
  });
  for (;;) {
    std::optional<CheckerClock::time_point> wake = checker.next_due();
    // A walk owed goes on between bursts, without waiting.
    if (on && !backlog.empty()) wake = CheckerClock::now();
    // Changes queued while the last ones were checked have had their writers' moment.
    const bool waited = receiver.pending() > 0;
    bool closed = false;
    std::optional<ChangeEvent> event =
        wake ? receiver.recv_until(*wake, closed) : receiver.recv(closed);
    if (closed) break;
    if (event) {
      // What queued up meanwhile is checked as one burst; a lone change at once, as it is.
      std::vector<ChangeEvent> burst;
      burst.push_back(std::move(*event));
      while (burst.size() < kRealtimeBurstLimit) {
        std::optional<ChangeEvent> more = receiver.try_recv();
        if (!more) break;
        burst.push_back(std::move(*more));
      }
      const std::string file =
          burst.front().paths.empty() ? std::string() : path_text(burst.front().paths.back());
      guarded(file, [&] {
        if (burst.size() == 1) {
          checker.handle(burst.front());
        } else {
          checker.handle_burst(burst, waited);
        }
      });
    }
    guarded("", [&] {
      on = switch_on();
      follower.look(on);
      if (folders_changed->exchange(false)) keeper.look();
      notes->hand_to(backlog);
      // Switched off, the walks wait: what changed meanwhile is caught up when it is back on.
      if (on) backlog.step(kRealtimeBurstLimit, check_files);
      checker.run_due();
      if (std::vector<fs::path> unchecked = checker.take_folders_to_walk(); !unchecked.empty()) {
        const std::size_t count = unchecked.size();
        backlog.owe(OwedWalk{LostChanges{std::move(unchecked), false, std::nullopt}, true,
                             [count](std::size_t checked) {
                               log_out("[Realtime] checked " + std::to_string(checked) +
                                       " file(s) in " + std::to_string(count) +
                                       " folder(s) left unchecked while the hash-check service "
                                       "could not be reached");
                             }});
      }
    });
  }
  checker.flush_notice();
  watcher.reset();
}

std::vector<fs::path> realtime_watched_folders() {
  return protected_user_folders();
}

}  // namespace halvorn
