#include "scan/scan_engine.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "allowlist/allowlist.h"
#include "detection/detection.h"
#include "detection/digest_cache.h"
#include "halvorn/log.h"
#include "halvorn/text.h"
#include "offline_list/local_list.h"
#include "scan/file_feed.h"
#include "scan/hash_pool.h"
#include "scan/lookups.h"
#include "state/app_state.h"
#include "threat_api/client.h"
#include "threat_api/service_status.h"

namespace halvorn {

namespace fs = std::filesystem;

std::optional<std::string> file_extension_for_lookup(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return utf8_lower(std::string_view(name).substr(dot + 1));  // nullopt when not UTF-8
}

namespace {

// The members of an archive go into the same lookups as the files, right after the archive.
Status add_members(Lookups& lookups, ScanReport& report, const fs::path& path,
                   const std::string& archive_sha256, const ArchiveContents& contents,
                   const AllowList* allowed, bool from_cache) {
  ++report.archives_opened;
  if (from_cache) ++report.archives_from_cache;
  report.archive_not_checked += contents.left_out;
  for (const ArchiveMember& member : contents.members) {
    ++report.archive_members;
    if (allowed != nullptr && allowed->contains(member.sha256)) {
      ++report.allowed;
      continue;
    }
    if (Status added = lookups.add_member(path, archive_sha256, member); !added) return added;
  }
  return Status::success();
}

// How far hashing got, and whether every lookup so far could be made.
struct HashingEnd {
  std::size_t files = 0;
  Status looked_up = Status::success();
};

// Hashes the feed's files in order and gives each digest to `lookups`, except those `allowed`
// holds (when given); counts what it read in `report`. Stops at a cancel or at the first lookup
// that fails.
HashingEnd hash_feed(FileFeed& feed, WalkTotals totals, const ScanOptions& options,
                     const ScanCallbacks& callbacks, const CancelToken& cancel, DigestCache* cache,
                     const AllowList* allowed, Lookups& lookups, ScanReport& report) {
  const unsigned workers =
      options.workers == 0 ? OrderedHashPool::default_workers() : options.workers;
  HashingEnd end;
  std::size_t& i = end.files;
  std::optional<ArchiveLimits> archives;
  if (options.look_in_archives && options.archive_depth > 0) {
    archives.emplace();
    archives->max_depth = options.archive_depth;
  }
  OrderedHashPool pool(feed, workers, cache, kScanReadBytes, cancel, archives);
  std::uint64_t bytes_done = 0;
  const auto announce = [&](const FeedFile& file) {
    if (!callbacks.progress) return;
    // The walk may have found more than the count before it, when files came meanwhile.
    callbacks.progress(ScanProgress{fs::path(file.path), i + 1,
                                    std::max<std::uint64_t>(totals.files, i + 1), bytes_done,
                                    std::max(totals.bytes, bytes_done + file.size)});
  };
  for (;; ++i) {
    // Stops before the next file; what is already hashed is dropped with the lookup.
    if (cancel.cancelled()) {
      report.outcome = ScanOutcome::kCancelled;
      break;
    }
    PoolTake got = pool.take(i, announce);
    if (got.kind == PoolTake::Kind::kEnd) break;
    if (got.kind == PoolTake::Kind::kCancelled) {
      report.outcome = ScanOutcome::kCancelled;
      break;
    }
    bytes_done += got.file.size;
    const std::optional<std::string>& sha256 = got.outcome.sha256;
    if (!sha256 || sha256->size() != 64) {
      report.unreadable.emplace_back(std::move(got.file.path));
      continue;
    }
    if (got.outcome.from_cache) ++report.cache_hits;
    report.bytes_hashed += got.outcome.bytes_read;
    ++report.files_hashed;
    // Allowed files are never asked about nor reported, nor is anything inside them.
    if (allowed != nullptr && allowed->contains(*sha256)) {
      ++report.allowed;
      continue;
    }
    const fs::path path(std::move(got.file.path));
    end.looked_up = lookups.add(path.native(), *sha256);
    if (end.looked_up && got.outcome.archive) {
      end.looked_up = add_members(lookups, report, path, *sha256, *got.outcome.archive, allowed,
                                  got.outcome.archive_from_cache);
    }
    if (!end.looked_up) break;  // no verdict for the rest: hashing them would only cost time
  }
  return end;
}

// Sends what is left to look up and takes the verdicts into `report`, with the scan's outcome.
void finish_lookups(const AppHandle& app, const std::string& label, Lookups& lookups,
                    HashingEnd end, ScanReport& report) {
  Status looked_up = std::move(end.looked_up);
  if (looked_up) {
    log_out("[SCAN] " + label + " hashing done in " + duration_text(report.hashing_time) +
            ". hashed_ok=" + std::to_string(report.files_hashed) + "/" + std::to_string(end.files));
    if (report.allowed > 0) {
      log_out("[SCAN] " + label + " passed over " + std::to_string(report.allowed) +
              " allowed file(s).");
    }
    if (report.archives_opened > 0) {
      log_out("[SCAN] " + label + " looked into " + std::to_string(report.archives_opened) +
              " archive(s): " + std::to_string(report.archive_members) + " member(s) checked, " +
              std::to_string(report.archive_not_checked.total()) + " not checked.");
    }
    looked_up = lookups.finish();
  }
  if (lookups.asked()) {
    state_of(app).service_status()->record_outcome(
        app, looked_up ? std::nullopt : std::optional<std::string>(looked_up.error()));
  }
  report.detections = std::move(lookups.found());
  report.offline_list_date = lookups.offline_date();
  if (!looked_up) {
    log_err("[SCAN] " + label + " API error: " + looked_up.error());
    report.outcome = ScanOutcome::kFailed;
    report.error = looked_up.error();
  }
}

// Hashes the feed's files in order and looks them up. The report's counts of what was left out
// and unreadable are the caller's to add, except the files that could not be read.
ScanReport check_feed(const AppHandle& app, FileFeed& feed, WalkTotals totals,
                      const ScanOptions& options, const ScanCallbacks& callbacks,
                      const CancelToken& cancel) {
  ScanReport report;
  if (cancel.cancelled()) {
    report.outcome = ScanOutcome::kCancelled;
    return report;
  }
  if (totals.files == 0) return report;

  const std::string& label = options.label;
  log_out("[SCAN] " + label + " starting. paths_to_scan=" + std::to_string(totals.files));
  const auto started = std::chrono::steady_clock::now();
  AppState& state = state_of(app);
  std::shared_ptr<DigestCache> cache = options.use_cache ? state.digest_cache() : nullptr;
  std::shared_ptr<AllowList> allowed = options.use_allowlist ? state.allowlist() : nullptr;
  Lookups lookups(app.threat_api, state.known_list(app.threat_api), options.offline_only,
                  app.settings->private_mode());
  if (Status ready = lookups.offline_ready(); !ready) {
    log_err("[SCAN] " + label + " " + ready.error());
    report.outcome = ScanOutcome::kFailed;
    report.error = ready.error();
    return report;
  }
  HashingEnd end = hash_feed(feed, totals, options, callbacks, cancel, cache.get(), allowed.get(),
                             lookups, report);

  // A scan that stopped early still names how many files it was to check.
  report.files_collected = report.outcome == ScanOutcome::kCompleted && end.looked_up
                               ? end.files
                               : std::max<std::uint64_t>(end.files, totals.files);
  report.hashing_time = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  if (cache) {
    if (Status saved = cache->save(); !saved) log_err("[CACHE] " + saved.error());
  }

  if (report.outcome == ScanOutcome::kCancelled) {
    // Threats already known from a full chunk are kept: a stopped scan does not unsee them.
    report.detections = std::move(lookups.found());
    log_out("[SCAN] " + label + " cancelled after " + std::to_string(report.files_hashed) + "/" +
            std::to_string(totals.files) + " files; " +
            (lookups.asked() ? "the rest were not looked up." : "no lookup made."));
    return report;
  }
  finish_lookups(app, label, lookups, std::move(end), report);
  return report;
}

void add_walk_counts(ScanReport& report, Collection counts) {
  report.not_checked = counts.not_checked;
  report.excluded = counts.excluded;
  // Folders the walk could not list come first, as they did before any file was read.
  std::vector<fs::path> unreadable = std::move(counts.unreadable);
  for (fs::path& p : report.unreadable) unreadable.push_back(std::move(p));
  report.unreadable = std::move(unreadable);
}

}  // namespace

ScanReport check_collection(const AppHandle& app, Collection collection, const ScanOptions& options,
                            const ScanCallbacks& callbacks, const CancelToken& cancel) {
  std::uint64_t bytes_total = 0;
  for (std::uint64_t size : collection.sizes) bytes_total += size;
  CollectionFeed feed(collection);
  ScanReport report = check_feed(app, feed, WalkTotals{collection.files.size(), bytes_total},
                                 options, callbacks, cancel);
  report.files_collected = collection.files.size();
  add_walk_counts(report, std::move(collection));
  return report;
}

ScanReport check_walk(const AppHandle& app, const WalkPlan& plan, const ScanOptions& options,
                      const ScanCallbacks& callbacks, const CancelToken& cancel) {
  const WalkTotals totals = count_walk(plan, cancel);
  WalkFeed feed(plan);
  ScanReport report = check_feed(app, feed, totals, options, callbacks, cancel);
  add_walk_counts(report, feed.finish());
  return report;
}

ScanReport run_scan(const AppHandle& app, const ScanOptions& options,
                    const ScanCallbacks& callbacks, const CancelToken& cancel) {
  const WalkPlan plan{options.roots,
                      WalkLimits{options.max_depth, options.max_files, options.max_file_bytes},
                      options.exclude_globs};
  return check_walk(app, plan, options, callbacks, cancel);
}

}  // namespace halvorn
