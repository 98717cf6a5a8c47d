#pragma once
// The body of the real-time thread, with everything it reaches outside injectable so tests can
// run it against a fake watcher or fake lookups.
//
// How a change travels: the platform watcher (watcher.h) turns kernel events into ChangeEvents
// on its own thread and puts them into the event queue (event_queue.h); this thread takes what
// is queued, a lone change or a burst of them, and hands it to the checker (checker.h), which
// hashes, looks up and reports. Between events the thread also wakes for the checker's timers
// (a check owed at the end of a path's window, a retry after a failed lookup), when it is told
// the switch changed or a protected folder's place did, and walks the folders it owes a look at
// (catch_up.h): those changed while protection was off, folders that appeared, and folders whose
// changes were lost (the kernel's queue or this one overflowed), a step at a time between
// bursts. It never wakes on a timer of its own: idle, the app sleeps until something happens.

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "halvorn/app.h"
#include "realtime/catch_up.h"
#include "realtime/checker.h"
#include "realtime/watcher.h"
#include "threat_api/client.h"

namespace halvorn {

// Slack under the recorded moment: file times tick coarsely, and changes still queued when the
// switch went off were discarded after that moment.
inline constexpr std::chrono::seconds kCatchUpSlack{5};
// Queued changes: a few megabytes at most, and room for an archive of 10,000 files at once.
inline constexpr std::size_t kRealtimeQueueCapacity = 16384;
// Changes taken from the queue as one burst, and files a walk hands over at a time.
inline constexpr std::size_t kRealtimeBurstLimit = kRealtimeRoundFiles;

struct RealtimeSetup {
  std::vector<std::filesystem::path> folders;  // in the order they are registered and listed
  std::filesystem::path quarantine_folder;
  WatcherFactory make_watcher;
  std::function<bool(const std::filesystem::path&)> wants_empty_file;
  CheckerDeps deps;
  // Where the moment protection was last active is kept; empty: not kept, no catch-up.
  std::filesystem::path active_record;
  std::function<WallClock::time_point()> wall_now = [] { return WallClock::now(); };
  // Hands over the thread's waker, to be called after each change of the switch (`enabled`).
  // Unset: the switch is only looked at when the thread wakes for something else.
  std::function<void(std::function<void()>)> on_switch_change;
  // How often an active thread records the moment, at most, and only when it wakes anyway:
  // asleep it saw no change, so an older moment makes a later catch-up look again at no more
  // than the changes of one interval.
  std::chrono::milliseconds record_interval{std::chrono::minutes(1)};
  // Changes queued before the watcher's reports are refused (and their folders walked instead).
  std::size_t queue_capacity = kRealtimeQueueCapacity;
};

// Registers the folders, writes the startup line and checks events until the watcher's side of
// the queue is gone. Returns early when the watcher cannot be created.
void run_realtime_thread(RealtimeSetup setup);

// Downloads, Documents and Desktop, leaving out those the lookup does not report.
std::vector<std::filesystem::path> realtime_watched_folders();

// The checker's real collaborators: the switch, the clock, hashing, the hash-check service
// described by `app`, and the app's event and notification sinks.
CheckerDeps live_checker_deps(const AppHandle& app);

// Everything the thread needs in production, computed on the calling thread.
RealtimeSetup live_realtime_setup(const AppHandle& app);

}  // namespace halvorn
