#pragma once
// Scanning files for threats, typed: what a front-end calls to scan roots of its choice with
// its own limits, and the report it gets back. The app's scan commands turn this into events
// and replies; the command-line scanner prints it. Nothing here moves or changes a file.
// Implemented in core/scan/ (run_scan and the allow-list in scan_engine.cpp, the chosen folders
// in chosen_folders.cpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/app.h"

namespace halvorn {

// Shared by whoever may stop the scan and the scan itself; copies share one flag.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true); }
  bool cancelled() const { return flag_->load(); }
  bool shares_flag_with(const CancelToken& other) const { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct ScanOptions {
  // Folders are walked (links inside them are never followed); a regular file is taken as it
  // is. A root that is a link is followed, since the user named it.
  std::vector<std::filesystem::path> roots;
  // Levels of a walk: a root's own files are at level 1. nullopt: no limit.
  std::optional<std::uint64_t> max_depth;
  // Files collected over all roots together. nullopt: no limit.
  std::optional<std::uint64_t> max_files;
  // Larger files are left out (and counted). nullopt: no limit.
  std::optional<std::uint64_t> max_file_bytes;
  // Shell-style patterns: one without '/' is matched against an entry's name, one with '/'
  // against its whole path. A matching folder is not entered.
  std::vector<std::string> exclude_globs;
  // Hashing threads; 0 means one per core.
  unsigned workers = 0;
  // Take the digest of an unchanged file from the digest cache (when the handle carries one).
  bool use_cache = true;
  // Pass over files whose digest the user allowed (the command-line scanner can turn it off).
  bool use_allowlist = true;
  // Look inside archives and compressed files, and inside archives in them down to this many
  // levels (the file itself is level 1). Each member's digest is looked up with the files'.
  bool look_in_archives = true;
  unsigned archive_depth = 3;
  // Check every digest against the copy of the known-bad list only: nothing is sent to the
  // service. A scan without a copy fails.
  bool offline_only = false;
  // Names the scan in log lines ("Quick scan").
  std::string label = "Scan";
};

struct ScanProgress {
  std::filesystem::path file;  // about to be checked
  std::uint64_t current = 0;   // 1-based position in the collected list
  std::uint64_t total = 0;
  std::uint64_t bytes_done = 0;  // sizes (at collection) of the files before this one
  std::uint64_t bytes_total = 0;
};

// What a scan's limits left out, counted without reading the files.
struct NotChecked {
  std::uint64_t past_count = 0;  // within the depth, after the file count was reached
  std::uint64_t past_depth = 0;  // deeper than the depth limit
  std::uint64_t over_size = 0;   // larger than the size limit
  std::uint64_t total() const { return past_count + past_depth + over_size; }
};

// One file found to be a threat, or a file holding one inside it (an archive).
struct Detection {
  std::string name;  // detection name, as the user sees it
  std::filesystem::path path;
  std::string sha256;  // of the file at `path`; empty when a rule named it without hashing
  // The threat's place inside the archive at `path` ("tools/setup.exe", nested archives'
  // names joined by " › "), shown only; empty when the file itself is the threat. Every action
  // is on the file at `path` as a whole.
  std::string member = {};
};

// Archive members that were not checked, by reason.
struct ArchiveNotChecked {
  std::uint64_t encrypted = 0;
  std::uint64_t damaged = 0;    // an archive or member that could not be read to its end
  std::uint64_t too_large = 0;  // past the limit on unpacked bytes
  std::uint64_t too_many = 0;   // past the limit on members
  std::uint64_t too_deep = 0;   // archives nested deeper than the depth limit
  std::uint64_t total() const { return encrypted + damaged + too_large + too_many + too_deep; }
  ArchiveNotChecked& operator+=(const ArchiveNotChecked& other) {
    encrypted += other.encrypted;
    damaged += other.damaged;
    too_large += other.too_large;
    too_many += other.too_many;
    too_deep += other.too_deep;
    return *this;
  }
};

// A scan asks the service about its digests a request (1000 files) at a time as it goes; a
// scan of fewer files asks once, at its end.
enum class ScanOutcome {
  kCompleted,  // every readable collected file was hashed and looked up
  kFailed,     // a lookup could not be made or its answer used: no verdict on the rest
  kCancelled,  // stopped by the cancel token before the last lookup
};

struct ScanReport {
  ScanOutcome outcome = ScanOutcome::kCompleted;
  // In scan order. A failed or cancelled scan keeps those of the requests answered before it
  // stopped: fewer than the files hold, never a threat unseen.
  std::vector<Detection> detections;
  // Files that could not be read, and folders below a root that could not be listed (a root
  // that cannot be read is here too).
  std::vector<std::filesystem::path> unreadable;
  std::string error;  // the lookup's error text when failed
  // The date (YYYY-MM-DD) of the copy of the known-bad list the files were checked against when
  // the service could not be reached (or was not asked); empty when every file was looked up.
  std::string offline_list_date;
  std::uint64_t files_collected = 0;
  std::uint64_t files_hashed = 0;
  std::uint64_t cache_hits = 0;  // of files_hashed, digests taken from the cache
  std::uint64_t bytes_hashed = 0;
  std::uint64_t excluded = 0;  // entries left out by exclude_globs
  std::uint64_t allowed = 0;   // hashed files passed over because the user allowed their digest
  NotChecked not_checked;
  std::uint64_t archives_opened = 0;
  // Of archives_opened, archives whose members came from the digest cache, not unpacked again.
  std::uint64_t archives_from_cache = 0;
  std::uint64_t archive_members = 0;  // members hashed (and looked up unless allowed)
  ArchiveNotChecked archive_not_checked;
  std::chrono::nanoseconds hashing_time{0};
};

// "3 archive members not checked: encrypted", one sentence per reason that applies.
std::vector<std::string> archive_not_checked_sentences(const ArchiveNotChecked& left_out);

struct ScanCallbacks {
  // Called on the scanning thread once per collected file, in order, before that file's
  // result is used. May be empty.
  std::function<void(const ScanProgress&)> progress;
};

// The folder chooser tells the core each folder the user chose in it: the app's scan_folder
// command scans only those (for as long as the process runs) and the protected folders, never a
// folder the page names on its own.
void remember_chosen_folder(const std::filesystem::path& folder);

// Walks, hashes (on options.workers threads) and looks up as it goes, holding only a bounded
// number of files at a time. Never throws for problems with files or the service; they are in
// the report. With options.use_allowlist, the handle's allow-list is read on first use.
ScanReport run_scan(const AppHandle& app, const ScanOptions& options,
                    const ScanCallbacks& callbacks = {}, const CancelToken& cancel = {});

}  // namespace halvorn
