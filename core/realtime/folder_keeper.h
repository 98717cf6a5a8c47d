#pragma once
// Keeps every protected folder watched for as long as real-time protection runs. A folder that
// does not exist at start (a new account's Downloads, made by the browser's first download) or
// that is deleted and made again later would otherwise go unwatched for the rest of the run
// while the switch still says protection is on. The watcher tells when the place of a folder
// changed (Watcher::watch_place); a look then notices a folder that appeared or was replaced,
// registers it, and has the files already in it checked, which no event will report. Nothing is
// looked at on a timer: an idle machine lets the app sleep.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "realtime/watcher.h"

namespace halvorn {

class FolderKeeper {
 public:
  // `check_folder` is given each folder registered after start: every file in it is to be
  // checked.
  FolderKeeper(Watcher& watcher, std::vector<std::filesystem::path> folders,
               std::function<void(const std::filesystem::path&)> check_folder);

  // Registers every folder, logging those that cannot be watched yet. Returns the startup
  // line's list of folders.
  std::string register_all();

  // Registers folders that appeared or were replaced since the last look, after asking the
  // watcher for news of their places again (the nearest folder that exists may have changed).
  void look();

 private:
  struct Entry {
    std::filesystem::path folder;
    std::optional<std::pair<dev_t, ino_t>> watched;  // the folder the watch was made on
    bool failure_logged = false;
  };

  bool try_register(Entry& entry, bool at_start);

  Watcher& watcher_;
  std::vector<Entry> entries_;
  std::function<void(const std::filesystem::path&)> check_folder_;
};

}  // namespace halvorn
