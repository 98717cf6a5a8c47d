#pragma once
// Files that changed while real-time protection was not looking: switched off, the app not
// running (it starts at login, later than the first downloads), a folder that appeared after
// start, or changes the watcher lost in a storm (its queue overflowed). The moment protection
// was last active is kept in the app's data folder, so that when protection comes on the files
// changed since then can be checked.
//
// Such folders are walked a step at a time between events (Backlog): a walk holds one open
// folder per level and at most one step's files, so a storm of 100,000 files costs no more
// memory than one of a thousand, and new changes are not held up by a long walk.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "realtime/change_event.h"

namespace halvorn {

class ActiveMomentRecord {
 public:
  explicit ActiveMomentRecord(std::filesystem::path file) : file_(std::move(file)) {}

  // Nothing when no moment was ever recorded or the file cannot be read.
  std::optional<WallClock::time_point> load() const;
  // Replaces the file atomically; a failure only costs a wider catch-up next time.
  void save(WallClock::time_point moment) const;

 private:
  std::filesystem::path file_;
};

// Regular files below the folders of `what` (links not followed, `skip` left out) whose
// modification or change time is later than `what.since` (every one without it), in walk
// order, one at a time.
class ChangedFileWalk {
 public:
  ChangedFileWalk(LostChanges what, std::filesystem::path skip);
  std::optional<std::filesystem::path> next();

 private:
  LostChanges what_;
  std::filesystem::path skip_;
  std::size_t folder_ = 0;  // the next folder to open
  bool open_ = false;
  std::filesystem::recursive_directory_iterator it_;
};

// A walk the real-time thread owes.
struct OwedWalk {
  LostChanges what;
  // Changes were lost: the page is told that protection is catching up until it is done.
  bool lost = false;
  // Told how many files were taken for checking, once they are checked.
  std::function<void(std::size_t checked)> done;
};

// Slack for file-system time stamps, which tick more coarsely than the clock.
inline constexpr std::chrono::seconds kWalkSlack{2};
// While catching up, the page hears how far it got every this many files.
inline constexpr std::uint64_t kCatchUpToldEvery = 5000;

class Backlog {
 public:
  // `skip`: the quarantine folder. `on_catch_up` hears when catching up on lost changes starts
  // and ends, with the files checked so far, and every kCatchUpToldEvery files between.
  Backlog(std::filesystem::path skip,
          std::function<void(bool active, std::uint64_t checked)> on_catch_up);
  // Catching up ends with the thread.
  ~Backlog();
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  void owe(OwedWalk walk);
  bool empty() const { return !current_ && owed_.empty(); }

  // Walks on for up to `budget` files of one walk and hands them to `check`, which returns how
  // many it took.
  void step(std::size_t budget,
            const std::function<std::size_t(const std::vector<std::filesystem::path>&)>& check);

 private:
  struct Running {
    OwedWalk walk;
    ChangedFileWalk files;
    std::size_t checked = 0;
  };
  void tell(bool active);
  bool lost_owed() const;
  void narrow_to_changes_since_last_walk(LostChanges& what);

  std::filesystem::path skip_;
  std::function<void(bool, std::uint64_t)> on_catch_up_;
  std::deque<OwedWalk> owed_;
  std::optional<Running> current_;
  bool catching_up_ = false;
  std::uint64_t lost_checked_ = 0;
  // Folder -> when the last walk of its own files (after refused changes) started.
  std::unordered_map<std::string, WallClock::time_point> flat_walks_started_;
};

}  // namespace halvorn
