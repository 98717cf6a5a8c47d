#pragma once
// The app's side of a scan: runs the typed scan, keeps what it found in the record of
// detections, and tells the page and the user about it with "scan_progress" events, one
// "scan_finished" event that always ends the scan with its outcome (and the record's ids of its
// threats), and one notification (none for a cancelled scan or an empty list).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "halvorn/app.h"
#include "halvorn/result.h"
#include "halvorn/scan.h"
#include "record/record.h"
#include "scan/file_feed.h"
#include "scan/scan_targets.h"

namespace halvorn {

struct ScanRun {
  std::string label;                                    // "Quick scan", "Full scan", "Custom scan"
  DetectionSource source = DetectionSource::kFullScan;  // what the record says found them
  std::optional<std::string> scan_id;                   // echoed in the scan's events
  std::optional<std::string> folder;                    // the one folder a folder scan checks
  bool progress_bytes = false;                          // bytesDone/bytesTotal in "scan_progress"
  CancelToken cancel;
  unsigned workers = 0;  // 0: one per core
  bool use_cache = true;
  // A completed scan that found nothing is notified (a scheduled one may stay silent).
  bool notify_clean = true;
  // Called on the scanning thread before each file; may hold the scan there (a scheduled scan
  // waits out a user's scan). May be empty.
  std::function<void()> between_files;
  // Told the report before the notification. May be empty.
  std::function<void(const ScanReport&)> finished;
};

// What a scan checks: a list collected first (bounded scans), or folders walked as it goes.
using ScanInput = std::variant<Collection, WalkPlan>;

// Success (completed or cancelled), or the lookup's error text (after "scan_finished" with the
// "failed" outcome and the failure notice).
Status report_scan(const AppHandle& app, ScanInput input, const ScanRun& run);

// A scan of a list of paths already collected.
Status run_hash_lookup_scan(const AppHandle& app, const std::vector<std::filesystem::path>& paths,
                            const std::string& label);

// What a completed scan did, for its notification: every finished scan says how many files it
// checked and what it left out.
struct CompletedCounts {
  std::uint64_t files_checked = 0;
  std::size_t threats = 0;
  std::uint64_t not_checked = 0;  // past the scan's limits
  std::uint64_t unreadable = 0;   // files and folders that could not be read
  ArchiveNotChecked archive_members_not_checked = {};
};

// The notification body of a completed scan.
std::string scan_completed_text(const std::string& label, const CompletedCounts& counts);

// 3000 -> "3,000".
std::string count_text(std::uint64_t n);

}  // namespace halvorn
