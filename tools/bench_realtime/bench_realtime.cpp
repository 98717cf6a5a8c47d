// Real-time protection under load, against a loopback hash-check service, each figure printed
// next to its peer measured in the same run:
//
// 1. Burst: N new small files (default 10,000) written one by one as fast as one thread can
//    into a watched tree. Printed: how long the watcher takes to queue them, next to a bare
//    inotify reader on the same folders; how many lookup requests the burst cost (target: at
//    most one per 50 files); when the last file was checked, next to hashing them all on the
//    hash pool (target: within 3x); and the process's memory.
// 2. Unpacked: N more files made aside and moved into the watched tree in one rename, so that
//    they all arrive at once: requests, and the last file checked next to hashing them all;
//    R times (default 3), with the median ratio.
// 3. Latency: M files (default 200), one at a time, each judged malicious by the service: time
//    from the writer's close to "realtime_threat_detected", median and p95. Its peer, measured
//    in the same run on the same files, is hashing plus the single lookup; the floor is that
//    plus the 20 ms settle pause.
// 4. Storm: S files (default 100,000) written into the tree as fast as possible, more than the
//    event queue holds: whether every one was checked, how the lost changes were caught up, and
//    the peak memory of the storm next to that of the burst.
//
// Usage: bench_realtime [--files N] [--unpack-rounds R] [--latency-files M] [--storm-files S]
//        (0 leaves a part out)

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "detection/hashing.h"
#include "halvorn/log.h"
#include "halvorn/text.h"
#include "realtime/realtime_thread.h"
#include "scan/hash_pool.h"
#include "support/sandbox.h"
#include "support/threat_server.h"
#include "threat_api/client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using halvorn::ChangeEvent;
using halvorn::OrderedJson;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// Starts the peak-memory figure (VmHWM) afresh from the present size.
void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void write_whole(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

using Digest = std::array<unsigned char, 32>;

Digest digest_bytes(const std::string& hex) {
  Digest d{};
  for (std::size_t i = 0; i < d.size() && 2 * i + 1 < hex.size(); ++i) {
    d[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return d;
}

// What reached the page side: events counted, threats by path (only the latency part has any).
class Sink : public halvorn::EventSink, public halvorn::Notifier {
 public:
  void emit(const std::string& name, const OrderedJson& payload) override {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    if (name == "realtime_file_event") {
      if (file_events_ == 0) first_file_event_ = now;
      last_file_event_ = now;
      ++file_events_;
    } else if (name == "realtime_threat_detected") {
      threats_.emplace(payload["threats"][0][1].get<std::string>(), now);
    } else if (name == "realtime_catch_up") {
      catch_up_.push_back(payload.dump());
    }
    cv_.notify_all();
  }
  void notify(const std::string&, const std::string&) override {}

  std::size_t file_events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return file_events_;
  }
  // The first and last "realtime_file_event" since the count was last reset.
  std::pair<Clock::time_point, Clock::time_point> file_event_span() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {first_file_event_, last_file_event_};
  }
  void reset_file_events() {
    std::lock_guard<std::mutex> lock(mu_);
    file_events_ = 0;
  }
  std::vector<std::string> catch_up() const {
    std::lock_guard<std::mutex> lock(mu_);
    return catch_up_;
  }
  std::optional<Clock::time_point> wait_threat(const std::string& path,
                                               std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return threats_.contains(path); })) return std::nullopt;
    return threats_[path];
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t file_events_ = 0;
  Clock::time_point first_file_event_{};
  Clock::time_point last_file_event_{};
  std::vector<std::string> catch_up_;
  std::unordered_map<std::string, Clock::time_point> threats_;
};

// Digests whose lookup has come back, and when the last one did: a file is checked once its
// verdict is in. Files of a part are told apart by a sorted list of their digests made before
// the part, so the record costs nothing while it runs.
class CheckedLog {
 public:
  void expect(std::vector<Digest> digests) {
    std::sort(digests.begin(), digests.end());
    std::lock_guard<std::mutex> lock(mu_);
    expected_ = std::move(digests);
    seen_.assign(expected_.size(), false);
    count_ = 0;
    last_ = {};
  }
  void looked_up(const std::vector<std::string>& digests) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& hex : digests) {
      const Digest d = digest_bytes(hex);
      const auto it = std::lower_bound(expected_.begin(), expected_.end(), d);
      if (it == expected_.end() || *it != d) continue;
      const auto i = static_cast<std::size_t>(it - expected_.begin());
      if (!seen_[i]) {
        seen_[i] = true;
        ++count_;
        last_ = now;
      }
    }
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  Clock::time_point last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  // Waits until every expected file is checked, or nothing was checked for `idle`.
  bool wait_all(std::chrono::seconds idle) {
    std::size_t seen = count();
    auto quiet_since = Clock::now();
    for (;;) {
      std::this_thread::sleep_for(20ms);
      const std::size_t now_seen = count();
      if (now_seen == expected_.size()) return true;
      if (now_seen != seen) {
        seen = now_seen;
        quiet_since = Clock::now();
      } else if (Clock::now() - quiet_since > idle) {
        return false;
      }
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<Digest> expected_;
  std::vector<bool> seen_;
  std::size_t count_ = 0;
  Clock::time_point last_{};
};

// Counts what the watcher hands to the queue while `on`.
struct QueueTap {
  std::mutex mu;
  bool on = true;
  std::unordered_set<std::string> created;
  Clock::time_point last{};
};

// A bare inotify reader on the same folders: how fast the kernel can hand the burst over.
struct RawReader {
  std::atomic<long> closes{0};
  std::atomic<bool> overflow{false};
  Clock::time_point last{};
  std::thread thread;

  void start(const std::vector<fs::path>& dirs, long expected) {
    const int fd = inotify_init1(IN_CLOEXEC);
    for (const fs::path& d : dirs) inotify_add_watch(fd, d.c_str(), IN_CLOSE_WRITE);
    thread = std::thread([this, fd, expected] {
      std::vector<char> buf(64 * 1024);
      while (closes.load() < expected && !overflow.load()) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          struct inotify_event ev {};
          std::memcpy(&ev, buf.data() + off, sizeof ev);
          off += static_cast<ssize_t>(sizeof ev + ev.len);
          if ((ev.mask & IN_Q_OVERFLOW) != 0) overflow = true;
          if ((ev.mask & IN_CLOSE_WRITE) != 0) ++closes;
        }
        last = Clock::now();
      }
      close(fd);
    });
  }
};

// Files and the digests of what they will hold.
struct Planned {
  std::vector<fs::path> paths;
  std::vector<std::string> contents;
  std::vector<Digest> digests;
};

Planned plan_files(const std::vector<fs::path>& dirs, long count, const std::string& prefix,
                   const fs::path& scratch) {
  Planned plan;
  for (long i = 0; i < count; ++i) {
    plan.paths.push_back(dirs[static_cast<std::size_t>(i) % dirs.size()] /
                         (prefix + std::to_string(i) + ".bin"));
    plan.contents.push_back(prefix + " file " + std::to_string(i));
  }
  // Digests are taken the way the checker takes them, through a file.
  for (const std::string& bytes : plan.contents) {
    write_whole(scratch, bytes);
    plan.digests.push_back(digest_bytes(halvorn::sha256_of_file(scratch).value()));
  }
  return plan;
}

// Hashing every file on the hash pool (one worker per core, no digest cache), in ms.
double hash_all(const std::vector<fs::path>& paths, unsigned workers) {
  halvorn::Collection files;
  for (const fs::path& p : paths) files.files.push_back(p);
  files.sizes.assign(paths.size(), 0);
  const auto t0 = Clock::now();
  halvorn::CollectionFeed feed(files);
  halvorn::OrderedHashPool pool(feed, workers, nullptr, std::size_t{128} * 1024, {});
  for (std::size_t i = 0;; ++i) {
    if (pool.take(i, nullptr).kind != halvorn::PoolTake::Kind::kFile) break;
  }
  return ms(Clock::now() - t0);
}

struct Bench {
  halvorn::testing::ThreatServer& server;
  CheckedLog& checked;
  Sink& sink;
  unsigned workers = halvorn::OrderedHashPool::default_workers();

  // Requests, last check and its ratio to hashing the files, from `start` (and `end` of the
  // writing, when it differs).
  // The ratio the target is about.
  double report_checks(const Planned& plan, std::size_t requests_before, Clock::time_point start,
                       std::optional<Clock::time_point> written, bool all) {
    const std::size_t requests = server.request_count() - requests_before;
    const double files = static_cast<double>(plan.paths.size());
    std::printf("  checked %zu/%zu files%s\n", checked.count(), plan.paths.size(),
                all ? "" : " (STOPPED WAITING: not all checked)");
    std::printf("  lookup requests: %zu, %.0f files per request (target >= 50)\n", requests,
                files / static_cast<double>(std::max<std::size_t>(1, requests)));
    const double t_hash = hash_all(plan.paths, workers);
    const double t_check = ms(checked.last() - start);
    std::printf("  peer: hashing them all on the hash pool (%u workers): %.1f ms\n", workers,
                t_hash);
    std::printf("  last file checked %.1f ms after the first change; ratio to hashing %.2f%s\n",
                t_check, t_check / t_hash, written ? "" : " (target <= 3)");
    if (!written) return t_check / t_hash;
    const double t_tail = ms(checked.last() - *written);
    std::printf(
        "  the same %.1f ms after the last file was written; ratio to hashing %.2f (target <= "
        "3)\n",
        t_tail, t_tail / t_hash);
    return t_tail / t_hash;
  }
};

}  // namespace

int main(int argc, char** argv) {
  long burst_files = 10000;
  int latency_files = 200;
  long storm_files = 100000;
  int unpack_rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--files") burst_files = std::strtol(argv[i + 1], nullptr, 10);
    if (arg == "--latency-files")
      latency_files = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
    if (arg == "--storm-files") storm_files = std::strtol(argv[i + 1], nullptr, 10);
    if (arg == "--unpack-rounds")
      unpack_rounds = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
  }

  std::atomic<int> api_errors{0};
  halvorn::set_log_capture([&](halvorn::LogStream stream, std::string_view line) {
    if (line.starts_with("[HTTP] ")) return;  // one block per lookup: hundreds of them
    if (line.starts_with("[Realtime] API error")) {
      ++api_errors;
      return;
    }
    (stream == halvorn::LogStream::kErr ? std::cerr : std::cout) << "  log: " << line << "\n";
  });

  halvorn::testing::TempDir tmp;
  // The digest cache the checker reads through is this run's own, not the user's.
  setenv("XDG_CACHE_HOME", (tmp.path() / "cache").c_str(), 1);
  const fs::path root = tmp.path() / "Downloads";
  const fs::path scratch = tmp.path() / "scratch.bin";
  std::vector<fs::path> subdirs;
  for (int i = 0; i < 10; ++i) {
    subdirs.push_back(root / ("part" + std::to_string(i)));
    fs::create_directories(subdirs.back());
  }
  halvorn::testing::ThreatServer server;
  auto sink = std::make_shared<Sink>();
  halvorn::AppHandle app;
  app.events = sink;
  app.notifier = sink;
  app.threat_api = server.settings();

  auto checked = std::make_shared<CheckedLog>();
  auto tap = std::make_shared<QueueTap>();
  halvorn::RealtimeSetup setup;
  setup.folders = {root};
  setup.quarantine_folder = tmp.path() / "Quarantine";
  setup.deps = halvorn::live_checker_deps(app);
  setup.deps.lookup = [checked, inner = setup.deps.lookup](const std::string& sha256) {
    auto result = inner(sha256);
    checked->looked_up({sha256});
    return result;
  };
  setup.deps.lookup_batch = [checked,
                             inner = setup.deps.lookup_batch](const std::vector<std::string>& d) {
    auto result = inner(d);
    checked->looked_up(d);
    return result;
  };
  setup.make_watcher = [tap](halvorn::WatcherCallbacks cb) {
    cb.on_event = [tap, forward = cb.on_event](ChangeEvent e) {
      if (e.kind == halvorn::ChangeKind::kCreate) {
        std::lock_guard<std::mutex> lock(tap->mu);
        if (tap->on) {
          tap->created.insert(e.paths.back().native());
          tap->last = Clock::now();
        }
      }
      forward(std::move(e));
    };
    return halvorn::create_platform_watcher(std::move(cb));
  };
  const long rss_start = status_kib("VmRSS:");
  std::thread([setup = std::move(setup)]() mutable {
    halvorn::run_realtime_thread(std::move(setup));
  }).detach();
  std::this_thread::sleep_for(200ms);  // registration of eleven folders
  Bench bench{server, *checked, *sink};
  long burst_peak = 0;

  // ---- Burst ----
  if (burst_files > 0) {
    std::printf("burst: %ld new files written one by one into %zu folders\n", burst_files,
                subdirs.size());
    const Planned plan = plan_files(subdirs, burst_files, "burst", scratch);
    checked->expect(plan.digests);
    reset_peak_memory();
    const std::size_t requests_before = server.request_count();
    RawReader raw;
    raw.start(subdirs, burst_files);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < plan.paths.size(); ++i)
      write_whole(plan.paths[i], plan.contents[i]);
    const auto t_written = Clock::now();
    const bool all = checked->wait_all(60s);
    raw.thread.join();
    std::size_t queued = 0;
    Clock::time_point queued_at;
    {
      std::lock_guard<std::mutex> lock(tap->mu);
      queued = tap->created.size();
      queued_at = tap->last;
      tap->on = false;
      tap->created.clear();
    }
    std::printf("  written in %.1f ms (%.0f files/s)\n", ms(t_written - t0),
                static_cast<double>(burst_files) / (ms(t_written - t0) / 1000.0));
    std::printf("  watcher queued %zu/%ld new files, the last %.1f ms after the first write\n",
                queued, burst_files, ms(queued_at - t0));
    std::printf(
        "  peer (bare inotify reader): %ld/%ld closes, the last %.1f ms after the first write%s\n",
        raw.closes.load(), burst_files, ms(raw.last - t0), raw.overflow ? " (overflowed)" : "");
    std::printf("  ratio watcher/peer: %.2f\n",
                ms(queued_at - t0) / std::max(0.001, ms(raw.last - t0)));
    std::printf("  realtime_file_event sent: %zu\n", sink->file_events());
    sink->reset_file_events();
    bench.report_checks(plan, requests_before, t0, t_written, all);
    burst_peak = status_kib("VmHWM:");
    std::printf("  memory: RSS %ld KiB at start, peak %ld KiB during the burst\n", rss_start,
                burst_peak);
  }

  // ---- Unpacked: everything at once, a few times (the machine is shared and noisy) ----
  if (burst_files > 0) {
    std::vector<double> ratios;
    for (int round = 1; round <= unpack_rounds; ++round) {
      std::printf("unpacked %d/%d: %ld new files moved into the tree in one rename\n", round,
                  unpack_rounds, burst_files);
      const fs::path aside = tmp.path() / "aside" / "kit";
      const fs::path moved = root / ("kit" + std::to_string(round));
      std::vector<fs::path> aside_dirs;
      for (int i = 0; i < 10; ++i) {
        aside_dirs.push_back(aside / ("part" + std::to_string(i)));
        fs::create_directories(aside_dirs.back());
      }
      Planned plan =
          plan_files(aside_dirs, burst_files, "unpacked" + std::to_string(round) + "-", scratch);
      for (std::size_t i = 0; i < plan.paths.size(); ++i) {
        write_whole(plan.paths[i], plan.contents[i]);
      }
      checked->expect(plan.digests);
      const std::size_t requests_before = server.request_count();
      sink->reset_file_events();
      const auto t0 = Clock::now();
      fs::rename(aside, moved);
      const bool all = checked->wait_all(60s);
      const auto [first_event, last_event] = sink->file_event_span();
      std::printf(
          "  realtime_file_event sent: %zu, the first %.1f ms and the last %.1f ms after the "
          "rename\n",
          sink->file_events(), ms(first_event - t0), ms(last_event - t0));
      for (fs::path& p : plan.paths) p = moved / p.lexically_relative(aside);
      ratios.push_back(bench.report_checks(plan, requests_before, t0, std::nullopt, all));
    }
    std::printf("unpacked: median ratio of the last check to hashing them all %.2f (target <= 3)\n",
                percentile(ratios, 0.5));
  }

  // ---- Latency ----
  if (latency_files > 0) {
    std::printf("latency: %d files, each judged malicious, one at a time\n", latency_files);
    std::vector<double> latency, peer;
    int missed = 0;
    for (int i = 0; i < latency_files; ++i) {
      const std::string bytes = "latency sample " + std::to_string(i) + std::string(4096, 'x');
      write_whole(scratch, bytes);
      const std::string digest = halvorn::sha256_of_file(scratch).value();
      server.set_verdict(digest, "malicious", "Bench.Threat");

      const fs::path file =
          subdirs[static_cast<std::size_t>(i) % subdirs.size()] / ("lat" + std::to_string(i));
      {
        std::ofstream out(file, std::ios::binary);
        out << bytes;
      }  // closed here
      const auto closed = Clock::now();
      const auto detected = sink->wait_threat(halvorn::path_text(file), 30s);
      if (!detected) {
        ++missed;
        continue;
      }
      latency.push_back(ms(*detected - closed));

      // The peer: what the check itself costs, on the same file, in the same process.
      const auto p0 = Clock::now();
      const auto d = halvorn::sha256_of_file(file);
      const auto r = halvorn::call_threat_api_single(d.value(), app.threat_api);
      peer.push_back(ms(Clock::now() - p0));
      if (!r.ok()) ++missed;
    }
    const double med = percentile(latency, 0.5), p95 = percentile(latency, 0.95);
    const double peer_med = percentile(peer, 0.5), peer_p95 = percentile(peer, 0.95);
    const double floor = 20.0 + peer_med;
    std::printf(
        "  close -> realtime_threat_detected: p50 %.2f ms, p95 %.2f ms (%zu samples, %d "
        "missed)\n",
        med, p95, latency.size(), missed);
    std::printf("  peer (hash + single lookup): p50 %.2f ms, p95 %.2f ms\n", peer_med, peer_p95);
    std::printf("  floor (20 ms + peer p50): %.2f ms; ratio p50/floor %.3f, p95/floor %.3f\n",
                floor, med / floor, p95 / floor);
  }

  // ---- Storm ----
  if (storm_files > 0) {
    std::printf("storm: %ld new files written as fast as possible into 100 folders\n", storm_files);
    server.keep_requests(false);
    std::vector<fs::path> storm_dirs;
    for (int i = 0; i < 100; ++i) {
      storm_dirs.push_back(root / "storm" / ("d" + std::to_string(i)));
      fs::create_directories(storm_dirs.back());
    }
    std::this_thread::sleep_for(200ms);  // their watches
    Planned plan = plan_files(storm_dirs, storm_files, "storm", scratch);
    checked->expect(plan.digests);
    // Only the paths are needed from here on.
    plan.contents.shrink_to_fit();
    std::vector<std::string> contents = std::move(plan.contents);
    plan.digests.clear();
    plan.digests.shrink_to_fit();
    const std::size_t requests_before = server.request_count();
    const std::size_t catch_up_before = sink->catch_up().size();
    const long rss_before = status_kib("VmRSS:");
    reset_peak_memory();
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < plan.paths.size(); ++i) {
      write_whole(plan.paths[i], contents[i]);
      std::string().swap(contents[i]);
    }
    const auto t_written = Clock::now();
    const bool all = checked->wait_all(120s);
    const long peak = status_kib("VmHWM:");
    std::printf("  written in %.1f s (%.0f files/s)\n", ms(t_written - t0) / 1000.0,
                static_cast<double>(storm_files) / (ms(t_written - t0) / 1000.0));
    std::printf("  checked %zu/%ld files%s, the last %.1f s after the first write\n",
                checked->count(), storm_files, all ? "" : " (STOPPED WAITING: not all checked)",
                ms(checked->last() - t0) / 1000.0);
    std::printf("  lookup requests: %zu\n", server.request_count() - requests_before);
    const auto catch_up = sink->catch_up();
    std::printf("  realtime_catch_up events: %zu", catch_up.size() - catch_up_before);
    if (catch_up.size() > catch_up_before) std::printf(", the last %s", catch_up.back().c_str());
    std::printf("\n");
    std::printf(
        "  memory: RSS %ld KiB before, peak %ld KiB during the storm (+%ld KiB for %ld "
        "files)",
        rss_before, peak, peak - rss_before, storm_files);
    if (burst_peak > 0) std::printf("; peak during the 10x smaller burst: %ld KiB", burst_peak);
    std::printf("\n");
  }
  std::printf("API errors: %d\n", api_errors.load());
  std::fflush(stdout);
  halvorn::set_log_capture(nullptr);
  std::error_code ec;
  fs::remove_all(tmp.path(), ec);
  // The real-time thread is never joined; it ends with the process.
  std::_Exit(0);
}
