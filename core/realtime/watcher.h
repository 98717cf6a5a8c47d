#pragma once
// The platform's recursive folder watcher, behind a small interface so each platform brings its
// own backend (inotify on Linux) and the real-time thread does not care which one runs.
//
// Contract every backend keeps:
// - events for every file below a registered folder, at any depth, including folders created
//   or moved in later;
// - one event per changed file and kind of change, delivered without a coalescing delay, only
//   for changes made after registration;
// - a new file is reported once its writer is done with it, so it is checked whole;
// - a rename is a modify event for each path involved;
// - errors while running go to on_error and watching continues;
// - changes the platform dropped (its queue overflowed) are never silently lost: the backend
//   makes sure every folder is watched again and then names, through on_lost, the folders whose
//   changes may have gone unreported and the moment since when, instead of reporting each file;
// - a registered folder that loses its watch, and a change on the way to a place given to
//   watch_place(), are told through on_folders_changed, so nobody has to look on a timer;
// - callbacks run on the backend's own thread and must only hand the work on.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "halvorn/result.h"
#include "realtime/change_event.h"

namespace halvorn {

struct WatcherCallbacks {
  std::function<void(ChangeEvent)> on_event;
  std::function<void(const std::string& description)> on_error;
  // Changes that went unreported; the receiver walks the folders (see LostChanges).
  std::function<void(LostChanges)> on_lost;
  // Something happened to a place given to watch_place(), or a registered folder lost its
  // watch: the caller looks again at the folders it keeps watched (see folder_keeper.h).
  std::function<void()> on_folders_changed;
  // Whether a newly created file that is still empty is worth reporting (its name alone may
  // matter). Unset: empty new files are not reported; their first real write is.
  std::function<bool(const std::filesystem::path&)> wants_empty_file;
};

class Watcher {
 public:
  virtual ~Watcher() = default;  // releasing the watcher stops all watching

  // Registers `folder` and every folder below it. Fails when the folder itself cannot be
  // watched; problems with folders below it are reported through on_error.
  virtual Status watch_recursive(const std::filesystem::path& folder) = 0;

  // Whether the registered `folder` still has its watch: false once it was deleted (or its
  // file system unmounted), so the caller can register it again when it is back.
  virtual bool watching(const std::filesystem::path& folder) const = 0;

  // Asks for on_folders_changed when `folder` may have appeared, gone or been replaced: an
  // entry on its way (the folder itself or the nearest missing folder above it) is made,
  // removed or renamed. Called again after each such news, as the nearest folder that exists
  // may have changed. A backend without it leaves folders that appear later unwatched.
  virtual void watch_place(const std::filesystem::path& folder) { (void)folder; }
};

using WatcherFactory = std::function<Result<std::unique_ptr<Watcher>>(WatcherCallbacks)>;

// The backend of this platform.
Result<std::unique_ptr<Watcher>> create_platform_watcher(WatcherCallbacks callbacks);

}  // namespace halvorn
