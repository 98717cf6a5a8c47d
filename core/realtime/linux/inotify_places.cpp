// The places of the Linux watcher: news of kept folders that appear, go or are replaced, from a
// watch on the folder above each (see inotify_watcher.h).

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "halvorn/text.h"
#include "realtime/linux/inotify_watcher.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// Entries only; a change of rights lets a folder that could not be watched be watched. Added to the
// mask a tree's watch on the same folder may already have, whose own mask holds these kinds too, so
// neither takes anything from the other.
constexpr std::uint32_t kPlaceMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR | IN_MASK_ADD;

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void InotifyWatcher::watch_place(const fs::path& folder) {
  fs::path below = folder.has_filename() ? folder : folder.parent_path();
  fs::path dir = below.parent_path();
  while (!is_folder(dir)) {
    if (dir == dir.parent_path()) return;
    below = dir;
    dir = dir.parent_path();
  }
  const std::string name = below.filename().native();
  std::lock_guard<std::mutex> lock(mu_);
  const int wd = inotify_add_watch(inotify_fd_, dir.c_str(), kPlaceMask);
  if (wd < 0) {
    error("cannot watch " + quoted_path(dir) + " for " + quoted_path(folder) +
          " to appear: " + os_error_text(errno));
    return;
  }
  Place& place = places_[wd];
  if (place.dir != dir) place = Place{dir, {}};
  if (std::find(place.names.begin(), place.names.end(), name) == place.names.end()) {
    place.names.push_back(name);
  }
}

void InotifyWatcher::note_for_places(int wd, std::uint32_t mask, const char* name,
                                     std::size_t len) {
  if ((mask & IN_IGNORED) != 0) {
    // A place's folder went, or a registered folder's own watch did.
    if (places_.erase(wd) > 0) folders_changed_ = true;
    const auto dir = dirs_.find(wd);
    if (dir != dirs_.end() &&
        std::find(roots_.begin(), roots_.end(), dir->second) != roots_.end()) {
      folders_changed_ = true;
    }
    return;
  }
  if (len == 0) return;
  const auto place = places_.find(wd);
  if (place == places_.end()) return;
  const std::string entry(name, strnlen(name, len));
  const std::vector<std::string>& names = place->second.names;
  if (std::find(names.begin(), names.end(), entry) != names.end()) folders_changed_ = true;
}

void InotifyWatcher::tell_folders_changed() {
  if (!folders_changed_) return;
  folders_changed_ = false;
  if (callbacks_.on_folders_changed) callbacks_.on_folders_changed();
}

}  // namespace halvorn
