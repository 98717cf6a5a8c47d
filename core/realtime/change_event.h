#pragma once
// What a file-system watcher reports: the kind of change and the paths it concerns, or that it
// lost track of some changes.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {

enum class ChangeKind { kAny, kAccess, kCreate, kModify, kRemove, kOther };

struct ChangeEvent {
  ChangeKind kind = ChangeKind::kAny;
  std::vector<std::filesystem::path> paths;  // normally one; the checker uses the last
  bool operator==(const ChangeEvent&) const = default;
};

using WallClock = std::chrono::system_clock;

// Changes below `folders` went unreported (the platform's queue overflowed): every regular file
// there that changed at or after `since` (every file, without it) must be checked as if it had
// been reported. `recursive` false: the folders' own files only.
struct LostChanges {
  std::vector<std::filesystem::path> folders;
  bool recursive = true;
  std::optional<WallClock::time_point> since;
};

// The name the page sees in "realtime_file_event": access counts as "other".
inline const char* change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kAny:
      return "any";
    case ChangeKind::kCreate:
      return "create";
    case ChangeKind::kModify:
      return "modify";
    case ChangeKind::kRemove:
      return "remove";
    case ChangeKind::kAccess:
    case ChangeKind::kOther:
      break;
  }
  return "other";
}

}  // namespace halvorn
