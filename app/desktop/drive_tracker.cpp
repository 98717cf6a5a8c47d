/*
 * Turns udisks2 filesystem states into mount and unmount calls on the core. Each state is first
 * reduced to a removable drive or nothing, then compared with a map of known mounts, so a change
 * of any other property reports nothing. The baseline replaces that map and reports the drives
 * that vanished, never new ones.
 */
#include "desktop/drive_tracker.h"

namespace halvorn::desktop {

std::optional<std::string> mount_point_text(std::string_view bytes) {
  // Just one trailing NUL is dropped: "/media/a\0" gives "/media/a", and any NUL still left
  // rejects the entry.
  if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  if (bytes.empty() || bytes.front() != '/' || bytes.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(bytes);
}

std::optional<MountedDrive> removable_mount(const UdisksFilesystem& fs) {
  if (fs.mount_points.empty() || fs.hint_ignore || fs.hint_system || !fs.drive) return std::nullopt;
  const UdisksDrive& drive = *fs.drive;
  if (!drive.removable && !drive.media_removable && drive.connection_bus != "usb") {
    return std::nullopt;
  }
  return MountedDrive{fs.object_path, fs.mount_points.front(),
                      fs.label.empty() ? drive.model : fs.label};
}

void DriveTracker::baseline(const std::vector<UdisksFilesystem>& all) {
  std::map<std::string, std::filesystem::path> now;
  for (const auto& fs : all) {
    if (auto drive = removable_mount(fs)) now[fs.object_path] = drive->mount_point;
  }
  // Must run before the map is replaced, because the old map alone knows what is gone.
  for (const auto& [id, point] : mounted_) {
    if (!now.contains(id)) drives_->unmounted(id);
  }
  mounted_ = std::move(now);
}

void DriveTracker::update(const UdisksFilesystem& fs) {
  const auto drive = removable_mount(fs);
  const auto it = mounted_.find(fs.object_path);
  if (it != mounted_.end()) {
    if (drive && drive->mount_point == it->second) return;  // some other property changed
    mounted_.erase(it);
    drives_->unmounted(fs.object_path);
  }
  if (drive) {
    mounted_[fs.object_path] = drive->mount_point;
    drives_->mounted(*drive);
  }
}

void DriveTracker::removed(const std::string& object_path) {
  if (mounted_.erase(object_path) > 0) drives_->unmounted(object_path);
}

}  // namespace halvorn::desktop
