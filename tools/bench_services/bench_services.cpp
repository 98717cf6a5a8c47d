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
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "accounts.h"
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
      "failures, %.0f ms\n",
      kClients, ok.load(), busy.load(), other.load(), resets.load(),
      std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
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
      "slow clients: %zu connected, health check p50 %.2f ms, max %.2f ms (target 100 ms)\n",
      fds.size(), ms[ms.size() / 2], ms.back());
  for (int fd : fds) ::close(fd);
}

void bench_store(const std::string& label, svc::ServeOptions options, int rows, double seconds) {
  auto services = svc::Services::create(options);
  if (!services) {
    std::printf("%s: %s\n", label.c_str(), services.error().c_str());
    return;
  }
  (*services)->set_log([](const std::string&) {});
  std::mt19937_64 rng(42);
  std::vector<std::string> known;
  known.reserve(static_cast<std::size_t>(rows));
  std::vector<svc::HashRecord> records;
  records.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    known.push_back(hex_digest(rng));
    svc::HashRecord r;
    r.sha256 = known.back();
    r.verdict = "malicious";
    r.signature = {"B-" + std::to_string(i), "Bench.Trojan.Row", "Row", "trojan", "high"};
    r.recommended_action = "quarantine";
    r.source = "bench";
    records.push_back(std::move(r));
  }
  auto t0 = Clock::now();
  auto counts = (*services)->store().upsert_hashes(records);
  const double import_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!counts) {
    std::printf("%s: import failed: %s\n", label.c_str(), counts.error().c_str());
    return;
  }
  t0 = Clock::now();
  auto again = (*services)->store().upsert_hashes(records);
  const double reimport_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%s: import of %d rows %.1f s (%zu added); same rows again %.1f s (%zu unchanged)\n",
              label.c_str(), rows, import_s, counts->added, reimport_s,
              again ? again->unchanged : 0);
  records.clear();
  records.shrink_to_fit();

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
        "errors\n",
        label.c_str(), clients, s.per_second, s.p50_ms, s.p99_ms, errors);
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
    std::printf("in-memory set: %2d threads: %8.1f lookups of 1000/s, p50 %6.3f ms, p99 %6.3f ms\n",
                clients, s.per_second, s.p50_ms, s.p99_ms);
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
  std::printf("bench_services: %d known digests, %.0f s per measurement, %u cores\n", rows, seconds,
              std::thread::hardware_concurrency());
  bench_memory(rows, seconds);
  const auto dir =
      std::filesystem::temp_directory_path() / ("bench-services-" + std::to_string(::getpid()));
  svc::ServeOptions o;
  o.port = 0;
  o.data_dir = dir;
  bench_store("sqlite", o, rows, seconds);
  std::filesystem::remove_all(dir);
  if (!url.empty()) {
    o.database_url = url;
    bench_store("postgresql", o, rows, seconds);
  }
  return 0;
}
