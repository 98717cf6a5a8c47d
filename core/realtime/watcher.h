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
};

using WatcherFactory = std::function<Result<std::unique_ptr<Watcher>>(WatcherCallbacks)>;

// The backend of this platform.
Result<std::unique_ptr<Watcher>> create_platform_watcher(WatcherCallbacks callbacks);

}  // namespace halvorn
