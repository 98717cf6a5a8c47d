#pragma once
// Files that changed while real-time protection was not looking: switched off, or the app not
// running (it starts at login, later than the first downloads). The moment protection was last
// active is kept in the app's data folder, so that when protection comes on the files changed
// since then can be checked.

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace halvorn {

using WallClock = std::chrono::system_clock;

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

// Regular files below `folders` (links not followed, `skip` left out) whose modification or
// change time is later than `since`, in walk order.
std::vector<std::filesystem::path> files_changed_since(
    const std::vector<std::filesystem::path>& folders, WallClock::time_point since,
    const std::filesystem::path& skip);

}  // namespace halvorn
