#pragma once
// The record of detections: what the core found, where, and what became of it. It is the one
// place that knows which files are threats waiting for the user and which files are in
// quarantine, so the commands that act on files take their targets from here and never from
// the page's word alone.
//
// One SQLite database in the app's data folder, written with a full flush at every change: a
// crash or a power cut leaves the last change made or not, never half of it. A database that
// fails SQLite's check, or is not this record, is kept aside under a new name and reported; the
// record then starts empty beside it. When the folder cannot hold a database at all, the record
// lives in memory for this run and says so.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/record.h"
#include "halvorn/result.h"

struct sqlite3;

namespace halvorn {

enum class DetectionSource { kQuickScan, kFullScan, kFolderScan, kRealtime, kCatchUp, kEarlier };
enum class DetectionState { kOpen, kQuarantined, kRestored, kDeleted, kAllowed, kGone };

// "quick_scan", "full_scan", "folder_scan", "realtime", "catch_up", "earlier" (a quarantined
// file an earlier version recorded without the detection).
const char* source_name(DetectionSource source);
// "open", "quarantined", "restored", "deleted", "allowed", "gone".
const char* state_name(DetectionState state);

// Where a quarantined file is and where it goes back to.
struct QuarantinePlace {
  std::string name;              // its name in the quarantine folder
  std::string real_folder;       // the folder it came from, every link resolved, at the move
  std::optional<unsigned> mode;  // permission bits before the quarantine
};

struct DetectionEntry {
  std::int64_t id = 0;
  std::string path;       // the exact bytes
  std::string path_text;  // the form shown to the user (lossy UTF-8)
  std::string sha256;     // what the file held when it was found
  std::string name;       // the detection name
  DetectionSource source = DetectionSource::kRealtime;
  std::string detected_at;  // RFC 3339 UTC
  DetectionState state = DetectionState::kOpen;
  std::string changed_at;                     // when the state last changed
  std::optional<QuarantinePlace> quarantine;  // while quarantined
  // Where the threat is inside the file when the file is an archive (its text, shown only);
  // empty when the file is the threat. The file is what every action takes.
  std::string member;
};

struct NewDetection {
  std::string path;  // exact bytes, absolute
  std::string sha256;
  std::string name;
  DetectionSource source = DetectionSource::kRealtime;
  std::string member = {};  // inside the archive at `path`; empty for the file itself
};

// What the last opening kept aside, for the user to be told.
struct RecordNotice {
  std::string text;  // one sentence
  std::string at;    // RFC 3339 UTC
};

class DetectionRecord {
 public:
  // How many closed detections (restored, deleted, allowed, gone) are kept; older ones leave.
  static constexpr std::size_t kClosedKept = 1000;

  // Opens (or makes) the database `file`; an empty path keeps the record in memory.
  explicit DetectionRecord(std::filesystem::path file);
  ~DetectionRecord();
  DetectionRecord(const DetectionRecord&) = delete;
  DetectionRecord& operator=(const DetectionRecord&) = delete;

  // Records detections in one change, in order, and answers their ids. A path that already has
  // an open detection keeps it (and its id); a new digest or name replaces the old one there.
  Result<std::vector<std::int64_t>> add(const std::vector<NewDetection>& detections);

  std::optional<DetectionEntry> find(std::int64_t id);
  // Open detections of exactly these path bytes; when there are none, those shown under this
  // text (a name that is not UTF-8 reaches the page as lossy text).
  std::vector<DetectionEntry> open_at(const std::string& path);
  // The same for quarantined files, by the path they came from.
  std::vector<DetectionEntry> quarantined_from(const std::string& path);
  std::optional<DetectionEntry> in_quarantine(const std::string& quarantine_name);

  // Open and quarantined detections (oldest first), then the closed ones (newest first) when
  // `with_closed`.
  std::vector<DetectionEntry> list(bool with_closed);
  std::vector<DetectionEntry> list_in(DetectionState state);

  // State changes; an error when the detection is not in the state the change starts from
  // (open for the first two).
  Status mark_quarantined(std::int64_t id, const QuarantinePlace& place);
  Status close_open(std::int64_t id, DetectionState state);
  // Quarantined -> restored or deleted.
  Status leave_quarantine(std::int64_t id, DetectionState state);
  // Every open detection with this digest becomes allowed; their ids.
  std::vector<std::int64_t> allow_digest(const std::string& sha256);
  // Open detections of this digest whose name holds `marker` (a match the offline list made)
  // leave the record: the service, asked again, does not know the digest as a threat. Their ids.
  std::vector<std::int64_t> withdraw_digest(const std::string& sha256, const std::string& marker);
  // A quarantined file an earlier version recorded: kept unless one is recorded under the name.
  Status import_quarantined(const DetectionEntry& entry);

  RecordSummary summary();
  std::optional<RecordNotice> notice();

  // Called after every change, on the thread that made it, never while the record is locked.
  int add_listener(RecordListener listener);
  void remove_listener(int id);
  const std::filesystem::path& file() const { return file_; }

 private:
  // Detections in `state` of exactly these path bytes, else of this path text.
  std::vector<DetectionEntry> at_path(DetectionState state, const std::string& path);
  void open_locked();
  bool usable_locked();
  void keep_aside_locked(const std::string& why);
  void fall_back_to_memory_locked(const std::string& why);
  // Runs `work` in one write transaction; a failure rolls back and is the error.
  Status write_locked(const std::function<Status()>& work);
  // write_locked under the lock; the listeners hear of the change once it is in.
  Status change(const std::function<Status()>& work);
  Status failure_locked(const std::string& what);
  Status set_state_locked(std::int64_t id, DetectionState from, DetectionState to);
  void changed(RecordSummary summary);
  RecordSummary summary_locked();

  std::filesystem::path file_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  bool in_memory_ = false;
  bool keeping_aside_ = false;
  std::optional<RecordNotice> notice_;
  std::mutex listeners_mu_;
  int next_listener_ = 1;
  std::map<int, RecordListener> listeners_;
};

// For changes that follow a move already made: a record that could not follow is logged, and
// the next listing sets it right (a file no longer where the record says is "gone").
void log_record_failure(const Status& status);

// <app data folder>/record.sqlite
std::filesystem::path record_path();

}  // namespace halvorn
