#include "lookup_compare.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "halvorn/log.h"
#include "offline_list/local_list.h"
#include "threat_api/client.h"

extern char** environ;

namespace halvorn::bench {

std::string load_average() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

namespace {

namespace fs = std::filesystem;
namespace kl = known_list;
using Clock = std::chrono::steady_clock;

// One digest in ten known: a scan of a user's folders finds far fewer, but every known one costs
// both sides more (a name to build, a record to send), so this weighs against the local copy.
constexpr std::size_t kKnownOneIn = 10;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string hex_of(std::mt19937_64& rng) {
  static const char* kHex = "0123456789abcdef";
  std::string s(64, '0');
  for (std::size_t i = 0; i < 64; i += 16) {
    std::uint64_t v = rng();
    for (std::size_t k = 0; k < 16; ++k, v >>= 4) s[i + k] = kHex[v & 15];
  }
  return s;
}

kl::Prefix prefix_of_hex(const std::string& hex) {
  return std::stoull(hex.substr(0, 16), nullptr, 16);
}

// The reference services as a user runs them: a child process on a free loopback port over its
// own data folder, stopped (SIGTERM, then waited for) when this ends.
class ServicesProcess {
 public:
  explicit ServicesProcess(const fs::path& data_dir) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string dir = data_dir.string();
    const char* argv[] = {HALVORN_SERVICES_PROGRAM,
                          "serve",
                          "--host",
                          "127.0.0.1",
                          "--port",
                          "0",
                          "--data-dir",
                          dir.c_str(),
                          nullptr};
    const int rc =
        ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // "[SERVICES] listening on http://127.0.0.1:PORT (data: ...)"
    out_ = ::fdopen(out[0], "r");
    char line[4096];
    while (out_ && std::fgets(line, sizeof line, out_)) {
      const std::string text = line;
      const auto at = text.find("listening on http://127.0.0.1:");
      if (at == std::string::npos) continue;
      port_ = std::atoi(text.c_str() + at + std::string("listening on http://127.0.0.1:").size());
      break;
    }
    // The rest of its output is read and dropped, so a full pipe never stops it.
    if (out_)
      drain_ = std::thread([f = out_] {
        char buf[4096];
        while (std::fgets(buf, sizeof buf, f)) {
        }
      });
  }
  ~ServicesProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (out_) std::fclose(out_);
  }
  ServicesProcess(const ServicesProcess&) = delete;
  ServicesProcess& operator=(const ServicesProcess&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
  std::thread drain_;
  int port_ = 0;
};

// The services' own import command over a CSV of the known digests.
bool import_into(const fs::path& data_dir, const fs::path& csv) {
  const std::string cmd = std::string(HALVORN_SERVICES_PROGRAM) + " import --data-dir '" +
                          data_dir.string() + "' '" + csv.string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

bool compare_lookups(std::size_t digests, const kl::SignFn& sign, const kl::PublicKey& pub) {
  if (std::string(HALVORN_SERVICES_PROGRAM).empty()) {
    std::fprintf(stderr, "this build has no reference services to compare with\n");
    return false;
  }
  std::error_code ec;
  const fs::path work =
      fs::temp_directory_path() / ("bench-known-list-" + std::to_string(getpid()));
  fs::create_directories(work / "services", ec);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{work};

  // The known set, as a feed file for the services and as (prefix, name) pairs for the list.
  std::mt19937_64 rng(1234);
  std::vector<std::string> known(digests);
  std::vector<std::pair<kl::Prefix, std::string>> pairs;
  pairs.reserve(digests);
  {
    std::ofstream csv(work / "feed.csv");
    csv << "sha256,name,family,category,severity\n";
    for (std::size_t i = 0; i < digests; ++i) {
      known[i] = hex_of(rng);
      const std::string name = "Bench.Trojan.Row" + std::to_string(i);
      csv << known[i] << "," << name << ",Row,trojan,high\n";
      pairs.emplace_back(prefix_of_hex(known[i]), name);
    }
  }
  std::vector<std::string> probes(digests);
  for (std::size_t i = 0; i < digests; ++i)
    probes[i] = i % kKnownOneIn == 0 ? known[rng() % digests] : hex_of(rng);

  // The local side: the snapshot taken as the app takes one, then searched through a fresh copy,
  // which maps the file as the app does after a start.
  const kl::Publisher publisher(kl::make_contents(pairs), 1);
  {
    LocalKnownList writer(work / "known-list.bin", pub);
    if (auto s = writer.take_snapshot(publisher.snapshot(1, kl::kComplete, sign)); !s) {
      std::fprintf(stderr, "local list: %s\n", s.error().c_str());
      return false;
    }
  }
  LocalKnownList local(work / "known-list.bin", pub);
  std::size_t local_hits = 0;
  auto t = Clock::now();
  for (const auto& p : probes) local_hits += local.match(p) ? 1 : 0;
  const double local_s = seconds_since(t);

  // The service side: the same digests imported by the services' own command, then asked about
  // in the app's chunks through the app's client, on one keep-alive connection.
  t = Clock::now();
  if (!import_into(work / "services", work / "feed.csv")) {
    std::fprintf(stderr, "services: the import failed\n");
    return false;
  }
  const double import_s = seconds_since(t);
  ServicesProcess services(work / "services");
  if (services.port() == 0) {
    std::fprintf(stderr, "services: did not start\n");
    return false;
  }
  // The client's line a chunk would bury the figures; its problems still show.
  set_log_capture([](LogStream stream, std::string_view line) {
    if (stream == LogStream::kErr)
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  ThreatApiSettings settings;
  settings.base_url = "http://127.0.0.1:" + std::to_string(services.port());
  ThreatApiSession session(settings);
  if (auto opened = session.open(); !opened) {
    std::fprintf(stderr, "services: %s\n", opened.error().c_str());
    return false;
  }
  auto ask_all = [&]() -> std::optional<std::size_t> {
    std::size_t hits = 0;
    for (std::size_t from = 0; from < probes.size(); from += kThreatApiChunk) {
      std::vector<ThreatApiFile> chunk;
      for (std::size_t i = from; i < std::min(probes.size(), from + kThreatApiChunk); ++i)
        chunk.push_back({probes[i], std::nullopt, std::nullopt});
      auto results = session.send(chunk, from / kThreatApiChunk + 1, 0);
      if (!results) {
        std::fprintf(stderr, "services: %s\n", results.error().c_str());
        return std::nullopt;
      }
      hits += results->size();
    }
    return hits;
  };
  // A first pass lets the service build what it keeps in memory, as a running service has.
  if (!ask_all()) return false;
  t = Clock::now();
  const auto service_hits = ask_all();
  const double service_s = seconds_since(t);
  if (!service_hits) return false;

  const double ratio = service_s / local_s;
  std::printf(
      "%zu lookups (1 in %zu known) against %zu known digests: local list %.3f s (%.0f ns each, "
      "%zu hits) | service on loopback, %zu a request, %.3f s (%.2f us each, %zu hits; import "
      "%.1f s) | local %.0fx faster (target at least 100x: %s) | load %s\n",
      probes.size(), kKnownOneIn, digests, local_s, local_s * 1e9 / static_cast<double>(digests),
      local_hits, kThreatApiChunk, service_s, service_s * 1e6 / static_cast<double>(digests),
      *service_hits, import_s, ratio, ratio >= 100 ? "met" : "NOT met", load_average().c_str());
  return true;
}

}  // namespace halvorn::bench
