// Real-time protection under load, against a loopback hash-check service:
//
// 1. Burst: N new files (default 10,000) written as fast as one thread can into a watched tree.
//    Printed: how long the watcher takes to queue them all, next to a bare inotify reader
//    watching the same folders in the same run; whether the kernel queue overflowed; how long
//    the checker takes to send every file's "realtime_file_event", next to its floor of 20 ms
//    per event; and the process's memory.
// 2. Latency: M files (default 200), one at a time, each judged malicious by the service: time
//    from the writer's close to "realtime_threat_detected". Its peer, measured in the same run
//    on the same files, is hashing plus the single lookup; the floor is that plus the 20 ms
//    sleep, and the target is a median within 1.5x of the floor.
//
// Usage: bench_realtime [--files N] [--latency-files M]

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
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
#include "halvorn/flags.h"
#include "halvorn/log.h"
#include "halvorn/text.h"
#include "realtime/realtime_thread.h"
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

// When each event reached the page side, by path text.
class Sink : public halvorn::EventSink, public halvorn::Notifier {
 public:
  void emit(const std::string& name, const OrderedJson& payload) override {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    if (name == "realtime_file_event") {
      file_events_.emplace(payload["file"].get<std::string>(), now);
    } else if (name == "realtime_threat_detected") {
      threats_.emplace(payload["threats"][0][1].get<std::string>(), now);
    }
    cv_.notify_all();
  }
  void notify(const std::string&, const std::string&) override {}

  std::size_t file_events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return file_events_.size();
  }
  std::optional<Clock::time_point> wait_threat(const std::string& path,
                                               std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return threats_.contains(path); })) return std::nullopt;
    return threats_[path];
  }
  Clock::time_point last_file_event() const {
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point last{};
    for (const auto& [p, t] : file_events_) last = std::max(last, t);
    return last;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Clock::time_point> file_events_;
  std::unordered_map<std::string, Clock::time_point> threats_;
};

// Counts what the watcher hands to the queue.
struct QueueTap {
  std::mutex mu;
  std::unordered_set<std::string> created;
  Clock::time_point last{};
  std::atomic<int> errors{0};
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

}  // namespace

int main(int argc, char** argv) {
  long burst_files = 10000;
  int latency_files = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--files") burst_files = std::strtol(argv[i + 1], nullptr, 10);
    if (arg == "--latency-files")
      latency_files = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
  }

  std::atomic<int> api_errors{0};
  halvorn::set_log_capture([&](halvorn::LogStream stream, std::string_view line) {
    if (line.starts_with("[HTTP] ")) return;  // one block per lookup: thousands of them
    if (line.starts_with("[Realtime] API error")) ++api_errors;
    (stream == halvorn::LogStream::kErr ? std::cerr : std::cout) << "  log: " << line << "\n";
  });

  halvorn::testing::TempDir tmp;
  const fs::path root = tmp.path() / "Downloads";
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
  halvorn::REALTIME_ENABLED.store(true);

  auto tap = std::make_shared<QueueTap>();
  halvorn::RealtimeSetup setup;
  setup.folders = {root};
  setup.quarantine_folder = tmp.path() / "Quarantine";
  setup.deps = halvorn::live_checker_deps(app);
  setup.make_watcher = [tap](halvorn::WatcherCallbacks cb) {
    cb.on_event = [tap, forward = cb.on_event](ChangeEvent e) {
      if (e.kind == halvorn::ChangeKind::kCreate || e.kind == halvorn::ChangeKind::kAny) {
        std::lock_guard<std::mutex> lock(tap->mu);
        tap->created.insert(e.paths.back().native());
        tap->last = Clock::now();
      }
      forward(std::move(e));
    };
    cb.on_error = [tap, forward = cb.on_error](const std::string& text) {
      ++tap->errors;
      forward(text);
    };
    return halvorn::create_platform_watcher(std::move(cb));
  };
  const long rss_start = status_kib("VmRSS:");
  std::thread([setup = std::move(setup)]() mutable {
    halvorn::run_realtime_thread(std::move(setup));
  }).detach();
  std::this_thread::sleep_for(200ms);  // registration of eleven folders

  // ---- Burst ----
  std::printf("burst: %ld new files in %zu folders\n", burst_files, subdirs.size());
  RawReader raw;
  raw.start(subdirs, burst_files);
  const auto t0 = Clock::now();
  for (long i = 0; i < burst_files; ++i) {
    write_whole(
        subdirs[static_cast<std::size_t>(i) % subdirs.size()] / ("f" + std::to_string(i) + ".bin"),
        "burst file " + std::to_string(i));
  }
  const auto t_written = Clock::now();
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard<std::mutex> lock(tap->mu);
      if (static_cast<long>(tap->created.size()) >= burst_files) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  raw.thread.join();
  std::size_t queued = 0;
  Clock::time_point queued_at;
  {
    std::lock_guard<std::mutex> lock(tap->mu);
    queued = tap->created.size();
    queued_at = tap->last;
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
  std::printf("  watch errors (kernel queue overflow): %d\n", tap->errors.load());
  const long rss_queued = status_kib("VmRSS:");

  const auto drain_limit = Clock::now() + std::chrono::milliseconds(burst_files * 200 + 60000);
  auto next_report = Clock::now() + 30s;
  while (static_cast<long>(sink->file_events()) < burst_files && Clock::now() < drain_limit) {
    std::this_thread::sleep_for(200ms);
    if (Clock::now() >= next_report) {
      std::printf("  ... %zu file events so far\n", sink->file_events());
      std::fflush(stdout);
      next_report += 30s;
    }
  }
  const std::size_t events = sink->file_events();
  const double drained_s = ms(sink->last_file_event() - t0) / 1000.0;
  const double floor_s = static_cast<double>(burst_files) * 0.020;
  std::printf(
      "  realtime_file_event sent for %zu/%ld files, the last %.1f s after the first write\n",
      events, burst_files, drained_s);
  std::printf("  floor (20 ms sleep per event): %.1f s; ratio %.2f\n", floor_s,
              drained_s / floor_s);
  // The last check's lookup follows its event by the 20 ms sleep.
  for (int i = 0; i < 50 && server.request_count() < events; ++i) std::this_thread::sleep_for(20ms);
  std::printf("  lookups: %zu, API errors: %d\n", server.request_count(), api_errors.load());
  std::printf("  memory: RSS %ld KiB at start, %ld KiB with the burst queued, peak %ld KiB\n",
              rss_start, rss_queued, status_kib("VmHWM:"));

  // ---- Latency ----
  std::printf("latency: %d files, each judged malicious, one at a time\n", latency_files);
  std::vector<double> latency, peer;
  const fs::path scratch = tmp.path() / "scratch.bin";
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
  std::printf(
      "  close -> realtime_threat_detected: median %.2f ms, p95 %.2f ms (%zu samples, %d missed)\n",
      med, p95, latency.size(), missed);
  std::printf("  peer (hash + single lookup): median %.2f ms, p95 %.2f ms\n", peer_med, peer_p95);
  std::printf(
      "  floor (20 ms + peer median): %.2f ms; ratio median/floor %.2f, p95/floor %.2f (target <= "
      "1.5)\n",
      20.0 + peer_med, med / (20.0 + peer_med), p95 / (20.0 + peer_med));
  std::fflush(stdout);
  halvorn::set_log_capture(nullptr);
  std::error_code ec;
  fs::remove_all(tmp.path(), ec);
  // The real-time thread is never joined; it ends with the process.
  std::_Exit(0);
}
