#include "scan/scan_engine.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "allowlist/allowlist.h"
#include "detection/detection.h"
#include "detection/digest_cache.h"
#include "halvorn/log.h"
#include "halvorn/text.h"
#include "scan/hash_pool.h"
#include "threat_api/client.h"
#include "threat_api/service_status.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> size_now(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::optional<std::string> file_extension_for_lookup(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return utf8_lower(std::string_view(name).substr(dot + 1));  // nullopt when not UTF-8
}

ScanReport check_collection(const AppHandle& app, Collection collection, const ScanOptions& options,
                            const ScanCallbacks& callbacks, const CancelToken& cancel) {
  ScanReport report;
  report.not_checked = collection.not_checked;
  report.unreadable = std::move(collection.unreadable);
  report.excluded = collection.excluded;
  // Each path moves on to the report or the hashed list once its file is taken from the pool
  // (which never reads that entry again), so a large scan holds one copy of its paths.
  std::vector<fs::path>& paths = collection.files;
  const std::size_t total = paths.size();
  report.files_collected = total;
  if (cancel.cancelled()) {
    report.outcome = ScanOutcome::kCancelled;
    return report;
  }
  if (total == 0) return report;

  const std::string& label = options.label;
  log_out("[SCAN] " + label + " starting. paths_to_scan=" + std::to_string(total));
  const auto started = std::chrono::steady_clock::now();

  std::uint64_t bytes_total = 0;
  for (std::size_t i = 0; i < total; ++i)
    bytes_total += i < collection.sizes.size() ? collection.sizes[i] : 0;

  std::shared_ptr<DigestCache> cache = options.use_cache ? shared_digest_cache() : nullptr;
  const unsigned workers =
      options.workers == 0 ? OrderedHashPool::default_workers() : options.workers;

  std::vector<HashedFile> hashed;
  hashed.reserve(total);
  {
    OrderedHashPool pool(paths, workers, cache.get(), kScanReadBytes, cancel);
    std::uint64_t bytes_done = 0;
    for (std::size_t i = 0; i < total; ++i) {
      // Stops before the next file; what is already hashed is dropped with the lookup.
      if (cancel.cancelled()) {
        report.outcome = ScanOutcome::kCancelled;
        break;
      }
      if (callbacks.progress) {
        callbacks.progress(ScanProgress{paths[i], i + 1, total, bytes_done, bytes_total});
      }
      std::optional<HashOutcome> got = pool.take(i);
      if (!got) {
        report.outcome = ScanOutcome::kCancelled;
        break;
      }
      bytes_done += i < collection.sizes.size() ? collection.sizes[i] : 0;
      if (!got->sha256) {
        report.unreadable.push_back(std::move(paths[i]));
        continue;
      }
      if (got->from_cache) ++report.cache_hits;
      report.bytes_hashed += got->bytes_read;
      hashed.push_back(HashedFile{std::move(paths[i]), std::move(*got->sha256)});
    }
  }
  report.files_hashed = hashed.size();
  report.hashing_time = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  if (cache) {
    if (Status saved = cache->save(); !saved) log_err("[CACHE] " + saved.error());
  }

  if (report.outcome == ScanOutcome::kCancelled) {
    log_out("[SCAN] " + label + " cancelled after " + std::to_string(hashed.size()) + "/" +
            std::to_string(total) + " files; no lookup made.");
    return report;
  }
  log_out("[SCAN] " + label + " hashing done in " + duration_text(report.hashing_time) +
          ". hashed_ok=" + std::to_string(hashed.size()) + "/" + std::to_string(total));
  if (options.use_allowlist) {
    // Files the user trusts are never asked about nor reported.
    report.allowed =
        std::erase_if(hashed, [](const HashedFile& h) { return allowlist_contains(h.sha256); });
    if (report.allowed > 0) {
      log_out("[SCAN] " + label + " passed over " + std::to_string(report.allowed) +
              " allowed file(s).");
    }
  }

  std::vector<ThreatApiFile> files;
  files.reserve(hashed.size());
  for (const auto& h : hashed) {
    files.push_back(ThreatApiFile{h.sha256, size_now(h.path), file_extension_for_lookup(h.path)});
  }
  const bool asked = !files.empty();
  auto results = call_threat_api_batch(std::move(files), app.threat_api);
  if (asked) {
    record_lookup_outcome(app,
                          results ? std::nullopt : std::optional<std::string>(results.error()));
  }
  if (!results) {
    log_err("[SCAN] " + label + " API error: " + results.error());
    report.outcome = ScanOutcome::kFailed;
    report.error = results.error();
    return report;
  }
  report.detections = detections_in_order(hashed, *results);
  return report;
}

void load_scan_allowlist() {
  load_app_allowlist();
}

ScanReport run_scan(const AppHandle& app, const ScanOptions& options,
                    const ScanCallbacks& callbacks, const CancelToken& cancel) {
  Collection collection;
  const WalkLimits limits{options.max_depth, options.max_files, options.max_file_bytes};
  for (const auto& root : options.roots) {
    collect_root(root, limits, options.exclude_globs, true, collection, &cancel);
  }
  return check_collection(app, std::move(collection), options, callbacks, cancel);
}

}  // namespace halvorn
