#pragma once
// The per-change procedure of real-time protection: tells the page about the change, lets
// create/modify/unspecified changes through at most once per path every two seconds, and
// reports a threat by event and notification. It never touches the file itself.
//
// No change is dropped for good:
// - a change inside a path's two-second window is checked once more when the window ends, on
//   what the file then holds, unless its digest is the one last checked;
// - a check whose lookup fails is retried with a growing pause while the file stays as it was,
//   and it does not count as the path's last check.
// Both are timers: the real-time thread asks next_due() how long it may wait for the next
// change and calls run_due() when it wakes.
//
// Everything it calls that touches the world goes through CheckerDeps so tests can drive the
// order and timing rules with a fake clock instead of waiting; the verdict and test-file rules
// are the shared ones of detection/.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvorn/app.h"
#include "halvorn/result.h"
#include "realtime/change_event.h"
#include "record/record.h"
#include "threat_api/wire.h"

namespace halvorn {

using CheckerClock = std::chrono::steady_clock;

// What tells a file's content apart without reading it: a retry is only worth making while
// this stays the same (a change brings its own event and check).
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileState&) const = default;
};

struct CheckerDeps {
  std::function<bool()> enabled;  // the real-time switch, read once per event
  std::function<CheckerClock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The path's own state when it names a regular file (links are not followed), else nothing.
  std::function<std::optional<FileState>(const std::filesystem::path&)> regular_file;
  // Digest text of the file regular_file saw at the path, or nothing when the path holds
  // another file now (a link included) or it cannot be read whole.
  std::function<std::optional<std::string>(const std::filesystem::path&, const FileState& seen)>
      hash;
  std::function<Result<std::optional<ThreatApiResult>>(const std::string& sha256)> lookup;
  // The user's allow-list; unset means nothing is allowed.
  std::function<bool(const std::string& sha256)> is_allowed;
  // Keeps a detection in the record of detections and answers its id; unset, or nothing when the
  // record could not keep it, and the detection is only told.
  std::function<std::optional<std::int64_t>(const NewDetection& detection)> record;
  std::function<void(const std::string& name, const OrderedJson& payload)> emit;
  std::function<void(const std::string& title, const std::string& body)> notify;
  // Pauses before the retries of a failed lookup; the last one repeats for as long as needed.
  std::vector<std::chrono::milliseconds> retry_delays{
      std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::minutes(2),
      std::chrono::minutes(10)};
};

inline constexpr std::chrono::milliseconds kRealtimeSettleDelay{20};
inline constexpr std::chrono::seconds kRealtimeRepeatWindow{2};
inline constexpr std::size_t kRecentTablePruneAbove = 256;
// Files waiting for the hash-check service to come back; past this, failed checks of further
// files are not retried (one log line says so).
inline constexpr std::size_t kMaxPendingRetries = 1000;

inline constexpr const char* kRealtimeThreatNotice = "Threat found by real-time protection: ";

class RealtimeChecker {
 public:
  RealtimeChecker(std::filesystem::path quarantine_folder, CheckerDeps deps);

  // Handles one change; never fails towards the caller.
  void handle(const ChangeEvent& event);

  // Checks a file found changed while protection was off, under the same repeat rule but
  // without a page notice or the settle delay (the file is at rest). False when the file is
  // no regular file or lies in the quarantine folder.
  bool check_existing(const std::filesystem::path& path);

  // When the earliest deferred check or retry is due; nothing when none is waiting.
  std::optional<CheckerClock::time_point> next_due();
  // Runs every deferred check and retry whose time has come.
  void run_due();

  std::size_t recent_table_size() const { return recent_.size(); }
  std::size_t pending_retries() const { return retries_.size(); }

 private:
  struct Recent {
    CheckerClock::time_point checked_at;
    std::optional<std::string> digest;  // what that check found the file to hold
    bool recheck = false;               // a change arrived inside the window
    std::filesystem::path path;         // the bytes to check again (the key is the text)
  };
  struct Retry {
    std::filesystem::path path;
    FileState state;
    std::size_t attempt = 0;
    CheckerClock::time_point due;
  };
  struct Timer {
    CheckerClock::time_point due;
    std::string key;
    bool retry = false;
    bool operator>(const Timer& other) const { return due > other.due; }
  };
  enum class Pass { kFresh, kWindowEnd, kRetry };

  // Checks now, or once the path's window ends when it was checked less than 2 s ago.
  void admit(const std::filesystem::path& path, const std::string& text);
  void let_through(const std::filesystem::path& path, const std::string& text, Pass pass,
                   std::size_t attempt);
  void schedule_retry(const std::filesystem::path& path, const std::string& text,
                      const FileState& state, std::size_t attempt);
  void prune_recent();
  void report(std::string detection, const std::filesystem::path& path, const std::string& text,
              const std::optional<std::string>& digest);

  std::filesystem::path quarantine_folder_;
  CheckerDeps deps_;
  // Path text -> its last check.
  std::unordered_map<std::string, Recent> recent_;
  std::unordered_map<std::string, Retry> retries_;
  // Due times of rechecks and retries; an entry whose path no longer wants it is skipped.
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  bool retry_bound_reported_ = false;
  // Set while check_existing runs: what it finds, the catch-up found.
  bool catching_up_ = false;
};

// True when `path` is `folder` or lies below it, comparing whole components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace halvorn
