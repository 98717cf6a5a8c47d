#pragma once
// Which mounted filesystems are removable drives, from what udisks2 says of them, and the
// mounts and unmounts the core is told. The D-Bus side (app/gtk/drive_monitor.cpp) only copies
// udisks2's properties into these structs.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/drives.h"

namespace halvorn::desktop {

// org.freedesktop.UDisks2.Drive's properties that tell a drive one plugs in.
struct UdisksDrive {
  bool removable = false;        // Removable: removable media, or a drive on USB and the like
  bool media_removable = false;  // MediaRemovable
  std::string connection_bus;    // ConnectionBus: "usb", "sdio", "ieee1394" or ""
  std::string model;
};

// A block device's filesystem: org.freedesktop.UDisks2.Block and .Filesystem of one object.
struct UdisksFilesystem {
  std::string object_path;
  std::vector<std::string> mount_points;  // MountPoints, as mount_point_text() reads them
  bool hint_ignore = false;               // HintIgnore: not to be shown to the user
  bool hint_system = false;               // HintSystem: the system's own disk
  std::string label;                      // IdLabel
  std::optional<UdisksDrive> drive;       // none: on no drive (a loop device, a mapped one)
};

// One MountPoints entry (a NUL-terminated byte array) as a path; nullopt for an empty, relative
// or otherwise broken one.
std::optional<std::string> mount_point_text(std::string_view bytes);

// The removable drive mounted there, or nullopt: not mounted, on no drive (a loop device), the
// system's own or hidden, or on a drive that is neither removable nor on USB.
std::optional<MountedDrive> removable_mount(const UdisksFilesystem& fs);

// Tells the core each removable drive mounted and unmounted after the start: drives mounted
// before it were not plugged in now and are not reported.
class DriveTracker {
 public:
  explicit DriveTracker(std::shared_ptr<RemovableDrives> drives) : drives_(std::move(drives)) {}
  // Every filesystem udisks2 lists when first heard: at the start, or when it starts (again)
  // after us. Those were not plugged in just now; a drive it no longer lists went away meanwhile.
  void baseline(const std::vector<UdisksFilesystem>& all);
  // A filesystem's state after a change.
  void update(const UdisksFilesystem& fs);
  // A filesystem went away.
  void removed(const std::string& object_path);

 private:
  std::shared_ptr<RemovableDrives> drives_;
  std::map<std::string, std::filesystem::path> mounted_;  // object path -> mount point
};

}  // namespace halvorn::desktop
