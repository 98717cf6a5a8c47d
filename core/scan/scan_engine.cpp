#include "scan/scan_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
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

namespace {

// A file hashed in full, by its place in the collection (whose list keeps the path).
struct HashedAt {
  std::size_t index;
  std::array<char, 64> sha256;
};

// Asks the service about the hashed files a chunk at a time (records made as each request goes
// out), so that a scan of many files holds one chunk's requests and answers at once;
// detections keep the files' order. Any chunk that fails fails the whole lookup: a partial
// answer is no verdict.
Result<std::vector<Detection>> look_up(const std::vector<HashedAt>& hashed, const PathList& paths,
                                       const ThreatApiSettings& settings) {
  std::vector<Detection> found;
  std::vector<HashedFile> chunk;  // the files of the request in flight
  const Status done = call_threat_api_chunked(
      hashed.size(),
      [&](std::size_t begin, std::size_t end) {
        chunk.clear();
        std::vector<ThreatApiFile> files;
        for (std::size_t k = begin; k < end; ++k) {
          HashedFile h{paths[hashed[k].index], std::string(hashed[k].sha256.data(), 64)};
          files.push_back(
              ThreatApiFile{h.sha256, size_now(h.path), file_extension_for_lookup(h.path)});
          chunk.push_back(std::move(h));
        }
        return files;
      },
      [&](const std::vector<ThreatApiResult>& results) {
        for (Detection& d : detections_in_order(chunk, results)) found.push_back(std::move(d));
      },
      settings);
  if (!done) return make_error(done.error());
  return found;
}

}  // namespace

ScanReport check_collection(const AppHandle& app, Collection collection, const ScanOptions& options,
                            const ScanCallbacks& callbacks, const CancelToken& cancel) {
  ScanReport report;
  report.not_checked = collection.not_checked;
  report.unreadable = std::move(collection.unreadable);
  report.excluded = collection.excluded;
  const PathList& paths = collection.files;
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

  std::vector<HashedAt> hashed;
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
      if (!got->sha256 || got->sha256->size() != 64) {
        report.unreadable.push_back(paths[i]);
        continue;
      }
      if (got->from_cache) ++report.cache_hits;
      report.bytes_hashed += got->bytes_read;
      ++report.files_hashed;
      // Allowed files are never asked about nor reported.
      if (options.use_allowlist && allowlist_contains(*got->sha256)) {
        ++report.allowed;
        continue;
      }
      HashedAt h{i, {}};
      std::copy(got->sha256->begin(), got->sha256->end(), h.sha256.begin());
      hashed.push_back(h);
    }
  }
  report.hashing_time = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  if (cache) {
    if (Status saved = cache->save(); !saved) log_err("[CACHE] " + saved.error());
  }

  if (report.outcome == ScanOutcome::kCancelled) {
    log_out("[SCAN] " + label + " cancelled after " + std::to_string(report.files_hashed) + "/" +
            std::to_string(total) + " files; no lookup made.");
    return report;
  }
  log_out("[SCAN] " + label + " hashing done in " + duration_text(report.hashing_time) +
          ". hashed_ok=" + std::to_string(report.files_hashed) + "/" + std::to_string(total));
  if (report.allowed > 0) {
    log_out("[SCAN] " + label + " passed over " + std::to_string(report.allowed) +
            " allowed file(s).");
  }

  auto found = look_up(hashed, paths, app.threat_api);
  if (!hashed.empty()) {
    record_lookup_outcome(app, found ? std::nullopt : std::optional<std::string>(found.error()));
  }
  if (!found) {
    log_err("[SCAN] " + label + " API error: " + found.error());
    report.outcome = ScanOutcome::kFailed;
    report.error = found.error();
    return report;
  }
  report.detections = std::move(*found);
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
