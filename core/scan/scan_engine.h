#pragma once
// The checking half of a scan: hash the files in walk order (on a pool of workers, through the
// digest cache), look the digests up a request at a time, and turn the answers into
// detections. Events, replies and notifications are the callers' business.

#include "halvorn/app.h"
#include "halvorn/scan.h"
#include "scan/file_feed.h"
#include "scan/scan_targets.h"

namespace halvorn {

// Reads of the scans: large enough to keep system-call overhead out of the way.
inline constexpr std::size_t kScanReadBytes = std::size_t{128} * 1024;

// Checks a list collected before the scan (the quick and full scans: a few hundred files).
// Writes the "[SCAN] <label> starting/hashing done/API error/cancelled" lines. The report's
// counts of what was left out and unreadable come from the collection.
ScanReport check_collection(const AppHandle& app, Collection collection, const ScanOptions& options,
                            const ScanCallbacks& callbacks, const CancelToken& cancel);

// Walks while it checks, so the files are never all held at once (a folder scan, the
// command-line scanner). A first walk only counts, for the progress totals; files that come or
// go between the two walks only make those totals a little off.
ScanReport check_walk(const AppHandle& app, const WalkPlan& plan, const ScanOptions& options,
                      const ScanCallbacks& callbacks, const CancelToken& cancel);

// The file name's extension as sent to the service: after the last dot, lower-cased; nullopt
// without a dot, for "..", for a name whose only dot leads, and for names that are not UTF-8.
std::optional<std::string> file_extension_for_lookup(const std::filesystem::path& path);

}  // namespace halvorn
