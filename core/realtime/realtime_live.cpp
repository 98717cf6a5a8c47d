// The real-time thread as the application runs it: real switch, clock, hashing, hash-check
// service, quarantine folder and platform watcher.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "allowlist/allowlist.h"
#include "archive/archive_reader.h"
#include "common/closing_fd.h"
#include "common/paths.h"
#include "detection/digest_cache.h"
#include "detection/hashing.h"
#include "halvorn/log.h"
#include "halvorn/realtime.h"
#include "offline_list/local_list.h"
#include "quarantine/quarantine.h"
#include "realtime/realtime_thread.h"
#include "record/record.h"
#include "scan/hash_pool.h"
#include "state/app_state.h"
#include "threat_api/client.h"
#include "threat_api/service_status.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// Files from this size on are hashed through the digest cache.
constexpr off_t kCachedFromBytes = off_t{16} * 1024;

}  // namespace

CheckerDeps live_checker_deps(const AppHandle& app) {
  AppState& kept = state_of(app);
  std::shared_ptr<DigestCache> cache = kept.digest_cache();
  std::shared_ptr<AllowList> allowlist = kept.allowlist();
  std::shared_ptr<DetectionRecord> record = kept.record();
  std::shared_ptr<ServiceStatus> service = kept.service_status();
  CheckerDeps deps;
  deps.enabled = [settings = app.settings] { return settings->realtime_enabled(); };
  deps.now = [] { return CheckerClock::now(); };
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  deps.regular_file = [](const fs::path& path) -> std::optional<FileState> {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileState state;
    state.device = st.st_dev;
    state.inode = st.st_ino;
    state.size = st.st_size;
    state.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    state.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    return state;
  };
  // Reads regular files only, so a FIFO dropped into Downloads cannot block; a link is never
  // followed, and a file swapped in since the checker looked at the path is not read in its
  // place. The digest cache is the scans' one: a file a scan already read is not read again,
  // and the other way round.
  deps.hash = [cache](const fs::path& path, const FileState& seen) {
    const SeenFile file{static_cast<std::uint64_t>(seen.device),
                        static_cast<std::uint64_t>(seen.inode)};
    // A small file costs less to read again than to look up, and one just written is not in
    // the cache anyway: a burst of them would only queue up at the cache's lock.
    const bool small = seen.size < kCachedFromBytes;
    return sha256_through_cache(path, file, small ? nullptr : cache.get(), 8192);
  };
  // An archive is looked into as the scans do, from the very file that was seen and hashed.
  deps.look_inside = [](const fs::path& path,
                        const FileState& seen) -> std::optional<ArchiveContents> {
    ClosingFd file{open_for_hashing(path, LinkRule::kRefuse)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_dev != seen.device || st.st_ino != seen.inode) return std::nullopt;
    ArchiveContents contents = read_archive_fd(file.fd, path.filename().native(),
                                               static_cast<std::uint64_t>(st.st_size), {});
    if (!contents.opened) return std::nullopt;
    return contents;
  };
  // Once per burst, not per file: it also ends the cache's read snapshot, which the files of a
  // burst share.
  deps.hashed = [cache] { cache->save_if_older_than(std::chrono::seconds(60)); };
  deps.is_allowed = [allowlist](const std::string& sha256) { return allowlist->contains(sha256); };
  std::shared_ptr<LocalKnownList> list = kept.known_list(app.threat_api);
  // In private mode the local list answers and the service is never asked; while no complete
  // list is held the lookup fails as when the service cannot be reached, so the file waits.
  deps.lookup = [app, service,
                 list](const std::string& sha256) -> Result<std::optional<ThreatApiResult>> {
    if (app.settings->private_mode()) {
      auto found = list->answer_privately({sha256});
      if (!found) return make_error(found.error());
      if (found->empty()) return std::optional<ThreatApiResult>();
      return std::optional<ThreatApiResult>(std::move(found->front()));
    }
    auto result = call_threat_api_single(sha256, app.threat_api);
    service->record_outcome(app,
                            result ? std::nullopt : std::optional<std::string>(result.error()));
    return result;
  };
  deps.record = [record](const NewDetection& detection) -> std::optional<std::int64_t> {
    auto ids = record->add({detection});
    if (!ids) {
      log_err("[Realtime] " + ids.error());
      return std::nullopt;
    }
    return ids->front();
  };
  // Bursts keep one connection to the service (the real-time thread is its only user), as a
  // long scan does.
  deps.lookup_batch =
      [app, service, list, session = std::make_shared<ThreatApiSession>(app.threat_api)](
          const std::vector<std::string>& digests) -> Result<std::vector<ThreatApiResult>> {
    if (app.settings->private_mode()) return list->answer_privately(digests);
    std::vector<ThreatApiFile> files;
    files.reserve(digests.size());
    for (const std::string& digest : digests) files.push_back(ThreatApiFile{digest, {}, {}});
    auto url = session->open();
    if (url) log_out("[HTTP] POST " + *url + " (" + std::to_string(files.size()) + " files total)");
    auto results = url ? session->send(files, 1, 1)
                       : Result<std::vector<ThreatApiResult>>(make_error(url.error()));
    service->record_outcome(app,
                            results ? std::nullopt : std::optional<std::string>(results.error()));
    return results;
  };
  deps.offline_match = [settings = app.settings,
                        list](const std::string& sha256) -> std::optional<std::string> {
    auto m = list->match(sha256, settings->private_mode() ? ListUse::kPrivate : ListUse::kOffline);
    if (!m) return std::nullopt;
    return std::move(m->name);
  };
  deps.hash_workers = OrderedHashPool::default_workers();
  deps.home = home_dir().value_or(fs::path());
  deps.emit = [app](const std::string& name, const OrderedJson& payload) {
    app.emit(name, payload);
  };
  // Only detections are notified from here: a click opens the threat review.
  deps.notify = [app](const std::string& title, const std::string& body) {
    app.notify(title, body, NotifyTarget::review);
  };
  return deps;
}

RealtimeSetup live_realtime_setup(const AppHandle& app) {
  RealtimeSetup setup;
  setup.folders = realtime_watched_folders();
  setup.quarantine_folder = quarantine_root();
  setup.make_watcher = create_platform_watcher;
  // The test-file rule goes by name alone, so an empty test file still counts.
  setup.wants_empty_file = [](const fs::path& path) { return is_test_filename(path); };
  setup.deps = live_checker_deps(app);
  setup.on_switch_change = [settings = app.settings](std::function<void()> wake) {
    settings->on_realtime_switch(std::move(wake));
  };
  setup.active_record = halvorn_dir() / "realtime_active.json";
  return setup;
}

bool start_realtime_watcher(AppHandle app) {
  try {
    std::thread([app = std::move(app)] { run_realtime_thread(live_realtime_setup(app)); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace halvorn
