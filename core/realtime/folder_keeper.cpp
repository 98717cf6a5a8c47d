#include "realtime/folder_keeper.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "halvorn/log.h"
#include "halvorn/text.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

std::optional<std::pair<dev_t, ino_t>> folder_id(const fs::path& folder) {
  struct stat st {};
  // Followed: a protected folder may be a link to where the user keeps it.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

}  // namespace

FolderKeeper::FolderKeeper(Watcher& watcher, std::vector<fs::path> folders,
                           std::function<void(const fs::path&)> check_folder)
    : watcher_(watcher), check_folder_(std::move(check_folder)) {
  for (fs::path& folder : folders) entries_.push_back(Entry{std::move(folder), {}, false});
}

std::string FolderKeeper::register_all() {
  std::string listed;
  for (Entry& entry : entries_) {
    // Asked first, registered second: a folder made in between is told of, never missed.
    watcher_.watch_place(entry.folder);
    try_register(entry, true);
    if (!listed.empty()) listed += ", ";
    listed += quoted_path(entry.folder);
  }
  return listed;
}

void FolderKeeper::look() {
  for (Entry& entry : entries_) {
    watcher_.watch_place(entry.folder);
    const auto id = folder_id(entry.folder);
    // Both tests: a deleted folder's number may be reused at once by the one made in its place,
    // and a folder renamed away keeps its watch under the old name.
    if (entry.watched && id == entry.watched && watcher_.watching(entry.folder)) continue;
    if (entry.watched) {
      log_err("[Realtime] " + quoted_path(entry.folder) +
              " was removed or replaced; it is watched again as soon as it is back");
      entry.watched.reset();
      entry.failure_logged = true;
    }
    if (id) try_register(entry, false);
  }
}

bool FolderKeeper::try_register(Entry& entry, bool at_start) {
  const auto id = folder_id(entry.folder);
  Status registered = watcher_.watch_recursive(entry.folder);
  if (!registered.ok()) {
    // Once per folder: each look repeats it until the folder can be watched.
    if (!entry.failure_logged) {
      log_err("failed to watch " + quoted_path(entry.folder) + ": " + registered.error());
      entry.failure_logged = true;
    }
    return false;
  }
  entry.watched = id;
  entry.failure_logged = false;
  // Registered first, listed second: a file made in between is seen by both, never by neither.
  if (!at_start) check_folder_(entry.folder);
  return true;
}

}  // namespace halvorn
