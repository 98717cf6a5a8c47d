// bench_services [--rows N] [--seconds S] [--database-url postgresql://…]
// Prints one line per measurement; run.sh starts a throwaway PostgreSQL for the second store.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "accounts.h"
#include "hash_import.h"
#include "server.h"

namespace svc = halvorn::services;
using Clock = std::chrono::steady_clock;

namespace {

std::string hex_digest(std::mt19937_64& rng) {
  static const char* kHex = "0123456789abcdef";
  std::string s(64, '0');
  for (int i = 0; i < 64; i += 16) {
    std::uint64_t v = rng();
    for (int k = 0; k < 16; ++k, v >>= 4) s[static_cast<std::size_t>(i + k)] = kHex[v & 15];
  }
  return s;
}

// The machine's load average now: every figure is printed with it, since the machine running
// the bench may be shared.
std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return "  [load " + (one.empty() ? std::string("?") : one) + "]";
}

struct Stats {
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0;
};

Stats summarise(std::vector<double>& ms, double seconds) {
  Stats s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  s.per_second = static_cast<double>(ms.size()) / seconds;
  s.p50_ms = ms[ms.size() / 2];
  s.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return s;
}

// 1000 digests a request, one in ten known.
std::vector<std::string> request_bodies(const std::vector<std::string>& known, int count,
                                        std::mt19937_64& rng) {
  std::vector<std::string> out;
  for (int r = 0; r < count; ++r) {
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < 1000; ++i) {
      const std::string d = i % 10 == 0 ? known[rng() % known.size()] : hex_digest(rng);
      files.push_back({{"sha256", d}, {"size", nullptr}, {"extension", nullptr}});
    }
    out.push_back(nlohmann::json{
        {"client",
         {{"product", "bench"},
          {"platform", "linux"},
          {"version", "1"},
          {"threat_db_version", nullptr}}},
        {"files",
         files}}.dump());
  }
  return out;
}

Stats run_clients(int port, int clients, double seconds, const std::vector<std::string>& bodies,
                  int& errors) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::atomic<int> failed{0};
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_read_timeout(60, 0);
      std::size_t i = static_cast<std::size_t>(c);
      while (Clock::now() < until) {
        const auto t0 = Clock::now();
        auto r = client.Post(svc::kHashCheckPath, bodies[i++ % bodies.size()], "application/json");
        if (!r || r->status != 200) {
          ++failed;
          continue;
        }
        lat[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  errors = failed;
  return summarise(all, seconds);
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void burst(int port, const std::string& body) {
  constexpr int kClients = 200;
  std::atomic<int> ok{0}, busy{0}, resets{0}, other{0};
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60, 0);
      auto r = client.Post(svc::kHashCheckPath, body, "application/json");
      if (!r) {
        ++resets;
      } else if (r->status == 200) {
        ++ok;
      } else if (r->status == 503) {
        ++busy;
      } else {
        ++other;
      }
    });
  }
  const auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  std::printf(
      "burst: %d clients at once: %d answered 200, %d answered 503, %d other, %d resets or "
      "failures, %.0f ms%s\n",
      kClients, ok.load(), busy.load(), other.load(), resets.load(),
      std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), load().c_str());
}

void slow_clients(int port) {
  std::vector<int> fds;
  for (int i = 0; i < 50; ++i) {
    const int fd = connect_to(port);
    if (fd < 0) continue;
    const char* part = "POST /api/av/v1/hash/check HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    [[maybe_unused]] auto n = ::send(fd, part, std::strlen(part), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::vector<double> ms;
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    auto r = client.Get(svc::kHealthPath);
    ms.push_back(r && r->status == 200
                     ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count()
                     : 1e9);
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "slow clients: %zu connected, health check p50 %.2f ms, max %.2f ms (target 100 ms)%s\n",
      fds.size(), ms[ms.size() / 2], ms.back(), load().c_str());
  for (int fd : fds) ::close(fd);
}

// The floor the stores are measured against: the same server, requests and import, with the
// known digests in a hash table in memory. Accounts are not kept.
class MemoryStore final : public svc::Store {
 public:
  halvorn::Result<std::vector<svc::HashRecord>> find_hashes(
      const std::vector<std::string>& digests) override {
    std::shared_lock lock(mu_);
    std::vector<svc::HashRecord> out;
    for (const auto& d : digests) {
      if (auto it = rows_.find(d); it != rows_.end()) out.push_back(it->second);
    }
    return out;
  }
  halvorn::Result<svc::UpsertCounts> upsert_hashes(
      const std::vector<svc::HashRecord>& records) override {
    std::unique_lock lock(mu_);
    svc::UpsertCounts counts;
    for (const auto& r : records) {
      auto [it, added] = rows_.try_emplace(r.sha256, r);
      if (added) {
        ++counts.added;
      } else if (it->second == r) {
        ++counts.unchanged;
      } else {
        it->second = r;
        ++counts.changed;
      }
    }
    if (counts.added + counts.changed > 0) ++version_;
    return counts;
  }
  halvorn::Result<std::uint32_t> db_version() override { return version_.load(); }
  halvorn::Result<std::int64_t> hash_count() override {
    std::shared_lock lock(mu_);
    return static_cast<std::int64_t>(rows_.size());
  }
  halvorn::Result<std::uint32_t> schema_version() override { return svc::kStoreSchemaVersion; }
  halvorn::Result<std::optional<svc::User>> create_user(const std::string&, const std::string&,
                                                        std::int64_t, std::int64_t,
                                                        const std::string&) override {
    return halvorn::make_error("no accounts in memory");
  }
  halvorn::Result<std::optional<svc::User>> find_user(const std::string&) override {
    return halvorn::make_error("no accounts in memory");
  }
  halvorn::Status add_session(const std::string&, std::int64_t, std::int64_t,
                              std::int64_t) override {
    return halvorn::make_error("no accounts in memory");
  }
  halvorn::Result<std::optional<svc::User>> user_for_session(const std::string&,
                                                             std::int64_t) override {
    return halvorn::make_error("no accounts in memory");
  }
  halvorn::Result<bool> end_session(const std::string&) override {
    return halvorn::make_error("no accounts in memory");
  }
  halvorn::Result<svc::FeedState> feed_state(const std::string&) override {
    return svc::FeedState{};
  }
  halvorn::Status set_feed_state(const std::string&, const svc::FeedState&) override { return {}; }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, svc::HashRecord> rows_;
  std::atomic<std::uint32_t> version_{1};
};

void bench_store(const std::string& label, halvorn::Result<std::unique_ptr<svc::Services>> services,
                 int rows, double seconds) {
  if (!services) {
    std::printf("%s: %s\n", label.c_str(), services.error().c_str());
    return;
  }
  (*services)->set_log([](const std::string&) {});
  // The import is timed as the import command runs it: a feed file read, parsed and stored.
  std::mt19937_64 rng(42);
  std::vector<std::string> known;
  known.reserve(static_cast<std::size_t>(rows));
  const auto list = std::filesystem::temp_directory_path() /
                    ("bench-services-" + std::to_string(::getpid()) + ".csv");
  {
    std::ofstream out(list);
    out << "sha256,name,family,category,severity\n";
    for (int i = 0; i < rows; ++i) {
      known.push_back(hex_digest(rng));
      out << known.back() << ",Bench.Trojan.Row" << i << ",Row,trojan,high\n";
    }
  }
  auto import_once = [&] {
    std::ifstream in(list);
    const auto t0 = Clock::now();
    auto summary =
        svc::import_hash_list((*services)->store(), in, svc::ListFormat::Auto, "bench.csv");
    return std::pair{std::move(summary), std::chrono::duration<double>(Clock::now() - t0).count()};
  };
  auto [first, import_s] = import_once();
  if (!first) {
    std::printf("%s: import failed: %s\n", label.c_str(), first.error().c_str());
    return;
  }
  auto [again, reimport_s] = import_once();
  std::filesystem::remove(list);
  std::printf(
      "%s: import of a %d-line file %.1f s (%zu added); the same file again %.1f s (%zu "
      "unchanged)%s\n",
      label.c_str(), rows, import_s, first->counts.added, reimport_s,
      again ? again->counts.unchanged : 0, load().c_str());

  if (auto s = (*services)->bind(); !s) {
    std::printf("%s: %s\n", label.c_str(), s.error().c_str());
    return;
  }
  std::thread server([&] { (*services)->run(); });
  while (!(*services)->running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int port = (*services)->port();
  auto bodies = request_bodies(known, 64, rng);
  for (int clients : {1, 8, 64}) {
    int errors = 0;
    const Stats s = run_clients(port, clients, seconds, bodies, errors);
    std::printf(
        "%s: %2d clients: %8.1f requests/s of 1000 digests, p50 %6.2f ms, p99 %6.2f ms, %d "
        "errors%s\n",
        label.c_str(), clients, s.per_second, s.p50_ms, s.p99_ms, errors, load().c_str());
  }
  burst(port, bodies[0]);
  slow_clients(port);
  (*services)->stop();
  server.join();
}

void bench_memory(int rows, double seconds) {
  std::mt19937_64 rng(42);
  std::unordered_set<std::string> set;
  std::vector<std::string> known;
  for (int i = 0; i < rows; ++i) {
    known.push_back(hex_digest(rng));
    set.insert(known.back());
  }
  for (int clients : {1, 8, 64}) {
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::mt19937_64 local(static_cast<std::uint64_t>(c));
        std::vector<std::string> digests(1000);
        while (Clock::now() < until) {
          for (int i = 0; i < 1000; ++i)
            digests[static_cast<std::size_t>(i)] =
                i % 10 == 0 ? known[local() % known.size()] : hex_digest(local);
          const auto t0 = Clock::now();
          std::size_t found = 0;
          for (const auto& d : digests) found += set.count(d);
          if (found == 1001) std::puts("");  // keeps the loop from being optimised away
          lat[static_cast<std::size_t>(c)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    const Stats s = summarise(all, seconds);
    std::printf(
        "in-memory set: %2d threads: %8.1f lookups of 1000/s, p50 %6.3f ms, p99 %6.3f ms%s\n",
        clients, s.per_second, s.p50_ms, s.p99_ms, load().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 1'000'000;
  double seconds = 5;
  std::string url;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rows") rows = std::stoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    if (a == "--database-url") url = argv[i + 1];
  }
  if (!svc::init_crypto()) return 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  std::printf("bench_services: %d known digests, %.0f s per measurement, %u cores\n", rows, seconds,
              std::thread::hardware_concurrency());
  bench_memory(rows, seconds);
  const auto dir =
      std::filesystem::temp_directory_path() / ("bench-services-" + std::to_string(::getpid()));
  svc::ServeOptions o;
  o.port = 0;
  o.data_dir = dir;
  bench_store("memory (the floor)",
              std::make_unique<svc::Services>(o, std::make_unique<MemoryStore>()), rows, seconds);
  bench_store("sqlite", svc::Services::create(o), rows, seconds);
  std::filesystem::remove_all(dir);
  if (!url.empty()) {
    o.database_url = url;
    bench_store("postgresql", svc::Services::create(o), rows, seconds);
  }
  return 0;
}
