#pragma once
// Removable drives: the desktop reports the removable drives it sees mounted, and the core offers
// a scan of each in a notification, scans it at once, or does nothing, as the user chose in
// Settings (DriveScanMode). Nothing is read from a drive but through that choice.

#include <filesystem>
#include <memory>
#include <string>

#include "halvorn/app.h"

namespace halvorn {

struct MountedDrive {
  // The desktop's name for the mounted filesystem; the same while it stays mounted.
  std::string id;
  // Where it is mounted: the folder a scan of it walks.
  std::filesystem::path mount_point;
  // What the user knows it by (its label or the drive's model); may be empty.
  std::string name;
};

// Told by the desktop's drive monitor; callable from any thread, returns at once.
class RemovableDrives {
 public:
  virtual ~RemovableDrives() = default;
  // A removable drive's filesystem was mounted while the app runs.
  virtual void mounted(const MountedDrive& drive) = 0;
  // It was unmounted or went away: its offer does nothing any more and a scan of it stops.
  virtual void unmounted(const std::string& id) = 0;
};

// The app's: the choice is read from the app's settings file at each mount, offers go through
// its notifier, and scans are the app's own (the record, "scan_progress" and "scan_finished" with
// scanId "drive", one notification), one at a time on a thread of their own.
std::shared_ptr<RemovableDrives> make_removable_drives(const AppHandle& app);

}  // namespace halvorn
