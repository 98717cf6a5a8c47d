#pragma once
// The per-change procedure of real-time protection: tells the page about the change, lets
// create/modify/unspecified changes through at most once per path every two seconds, and
// reports a threat by event and notification. It never touches the file itself.
//
// A lone change is checked at once. Changes that come together (a burst: an archive unpacked,
// a folder walked again) are checked together: one pause for their writers, the files hashed
// on the hash pool (small ones first, and what is hashed is looked up before a large file is
// waited for), their digests looked up a request for up to kThreatApiChunk of them, and one
// notification for the threats of the burst (threat_notice.h).
//
// No change is dropped for good:
// - a change inside a path's two-second window is checked once more when the window ends, on
//   what the file then holds, unless its digest is the one last checked;
// - a file still being written then (or while it was read) is checked once it has been still
//   for a second, so a growing download is read once it is finished, not at every pause;
// - a check whose lookup fails is retried with a growing pause while the file stays as it was,
//   and it does not count as the path's last check.
// These are timers: the real-time thread asks next_due() how long it may wait for the next
// change and calls run_due() when it wakes.
//
// Everything it calls that touches the world goes through CheckerDeps so tests can drive the
// order and timing rules with a fake clock instead of waiting; the verdict and test-file rules
// are the shared ones of detection/.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/archive_reader.h"
#include "halvorn/app.h"
#include "halvorn/result.h"
#include "realtime/change_event.h"
#include "realtime/threat_notice.h"
#include "record/record.h"
#include "threat_api/client.h"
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
  // What the file regular_file saw holds when it is an archive or compressed file: its
  // members' digests (looked up with the files') and what could not be unpacked. Called on the
  // hashing threads after `hash`. Unset, or nothing: the file is checked as a file only.
  std::function<std::optional<ArchiveContents>(const std::filesystem::path&, const FileState& seen)>
      look_inside;
  // Called once the files of a check (one, or a burst) are hashed; unset: nothing to do.
  std::function<void()> hashed;
  std::function<Result<std::optional<ThreatApiResult>>(const std::string& sha256)> lookup;
  // Several digests in one request (at most kThreatApiChunk): the results about them, or the
  // error text. Unset: each digest is looked up alone.
  std::function<Result<std::vector<ThreatApiResult>>(const std::vector<std::string>& sha256s)>
      lookup_batch;
  // While lookups fail: the detection name the copy of the known-bad list gives a digest, or
  // nullopt (the check is then retried as any failed one). Unset: no copy is consulted.
  std::function<std::optional<std::string>(const std::string& sha256)> offline_match;
  // Whether more changes wait to be checked (queued events, folders still to walk): the
  // notification of a burst's threats waits until they are done.
  std::function<bool()> more_waiting;
  // Threads that hash a burst; with more than one, `hash` is called from several at once.
  unsigned hash_workers = 1;
  // Notifications name folders from here (the home folder); empty: by their full path.
  std::filesystem::path home;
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
// A file whose status has not changed for this long is taken to be written whole (the watcher
// waits as long for a new file that sees no close).
inline constexpr std::chrono::seconds kRealtimeStillTime{1};
// In a burst, what is hashed is looked up before a file this large is waited for.
inline constexpr std::uint64_t kRealtimeLargeFileBytes = std::uint64_t{8} * 1024 * 1024;
// Files checked as one round at most. Several requests' worth: within a round the next files
// are hashed while a request is out, so an unpacked archive is not checked a request at a
// time; a round's own state stays a few MB.
inline constexpr std::size_t kRealtimeRoundFiles = 8 * kThreatApiChunk;
inline constexpr std::size_t kRecentTablePruneAbove = 256;
// Files waiting for the hash-check service to come back; past this, the folders of further
// files that failed are remembered instead (one log line says so) and walked again once the
// service answers.
inline constexpr std::size_t kMaxPendingRetries = 1000;

class RealtimeChecker {
 public:
  RealtimeChecker(std::filesystem::path quarantine_folder, CheckerDeps deps);

  // Handles one change; never fails towards the caller.
  void handle(const ChangeEvent& event);
  // Handles changes that came together: each is told to the page and judged by the same rules
  // as alone, and those let through are checked together after one settle pause (none when
  // they `waited` in the queue while earlier changes were checked).
  void handle_burst(const std::vector<ChangeEvent>& events, bool waited);

  // Checks a file found changed while protection was off, under the same repeat rule but
  // without a page notice or the settle delay (the file is at rest). False when the file is
  // no regular file or lies in the quarantine folder.
  bool check_existing(const std::filesystem::path& path);
  // The same for files found together (a folder walked): checked as one burst. Returns how many
  // were taken.
  std::size_t check_existing(const std::vector<std::filesystem::path>& paths);

  // When the earliest deferred check, retry or held notification is due; nothing when none is
  // waiting.
  std::optional<CheckerClock::time_point> next_due();
  // Runs every deferred check and retry whose time has come, and tells held threats when due.
  void run_due();
  // Tells whatever threats are still held (the thread ends).
  void flush_notice();
  // Once the service answers again: the folders of files whose failed checks were past the
  // retries' bound, for their files to be checked again.
  std::vector<std::filesystem::path> take_folders_to_walk();

  std::size_t recent_table_size() const { return recent_.size(); }
  std::size_t pending_retries() const { return retries_.size(); }

 private:
  struct Recent {
    CheckerClock::time_point checked_at;
    std::optional<std::string> digest;  // what that check found the file to hold
    bool waiting = false;               // let through, its check not made yet
    // A check is owed: a change came inside the window, or the file was being written.
    bool recheck = false;
    CheckerClock::time_point recheck_at{};
    std::optional<FileState> seen;  // the file when the owed check was last put off
    std::filesystem::path path;     // the bytes to check again (the key is the text)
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
  // A file let through, until its check is made.
  struct Waiting {
    std::filesystem::path path;
    std::string text;
    Pass pass = Pass::kFresh;
    std::size_t attempt = 0;
    std::optional<Recent> previous;  // the path's last check before this one
    std::optional<FileState> state;
    std::optional<std::string> digest;
    std::optional<ArchiveContents> archive = {};  // what the file holds, when an archive
  };

  // The page notice and kind filter; the path text when the change is to be checked.
  std::optional<std::string> notice(const ChangeEvent& event);
  // Lets the path through, or owes it a check when its window ends if it was checked less than
  // 2 s ago.
  void admit(const std::filesystem::path& path, const std::string& text);
  void let_through(const std::filesystem::path& path, const std::string& text, Pass pass,
                   std::size_t attempt);
  void owe_recheck(Recent& recent, const std::string& text, const std::filesystem::path& path,
                   CheckerClock::time_point due, std::optional<FileState> seen);
  // Checks every file let through; their threats are told by tell_threats().
  void check_waiting();
  void check_round(std::vector<Waiting>& files);
  void check_test_file(Waiting& file);
  // Whether the hashed file is to be looked up; settles the others. `now_state`: the path once
  // the file was read.
  bool keep_for_lookup(Waiting& file, std::optional<std::string> digest,
                       const std::optional<FileState>& now_state);
  void look_up(std::vector<Waiting>& files, std::vector<std::size_t>& ready);
  void lookup_failed(Waiting& file, const std::string& error);
  // Reports the file when the copy of the known-bad list names it or a member; false when not.
  bool matched_offline(Waiting& file);
  bool allowed(const std::optional<std::string>& digest, const std::string& text) const;
  void schedule_retry(const std::filesystem::path& path, const std::string& text,
                      const FileState& state, std::size_t attempt);
  void prune_recent();
  // `member`: the threat's place inside the archive at `path`; empty for the file itself.
  void report(std::string detection, const std::filesystem::path& path, const std::string& text,
              const std::optional<std::string>& digest, const std::string& member = {});
  void tell_threats(bool all);
  // What the archive the file is could not have unpacked: a log line and a notification.
  void tell_not_checked(const Waiting& file);

  std::filesystem::path quarantine_folder_;
  CheckerDeps deps_;
  // Path text -> its last check.
  std::unordered_map<std::string, Recent> recent_;
  // Path texts in the order they were let through, for pruning `recent_`.
  std::deque<std::pair<CheckerClock::time_point, std::string>> checked_order_;
  std::unordered_map<std::string, Retry> retries_;
  // Due times of rechecks and retries; an entry whose path no longer wants it is skipped.
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::vector<Waiting> waiting_;
  ThreatNotice notice_;
  bool retry_bound_reported_ = false;
  // Set while check_existing runs: what it finds, the catch-up found.
  bool catching_up_ = false;
  std::unordered_set<std::string> unretried_folders_;
  bool service_answered_ = false;  // the last lookup got an answer
};

// True when `path` is `folder` or lies below it, comparing whole components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace halvorn
