/*
 * Drives HTTP load at servers in this same process and turns it into throughput, latency and CPU
 * per request. measure_rows cuts each row's time into slices, run_clients runs one slice and adds
 * it to that row's Slices, and measured() reduces the sums to the figures in g_rows, which ratio()
 * reads later. PostgreSQL's CPU comes from /proc, for the pids in g_postmasters, which must be set
 * before measuring.
 */
#include "measure.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "hash_check_service.h"

namespace halvorn::services::bench {

namespace svc = halvorn::services;
using Clock = std::chrono::steady_clock;

std::vector<int> g_postmasters;
std::map<std::string, std::map<int, Measured>> g_rows;

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return "  [load " + (one.empty() ? std::string("?") : one) + "]";
}

double process_cpu_seconds() {
  // RUSAGE_SELF counts all threads of the process, finished ones included, so the clients' time is
  // still in it after they are joined.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  // Reads the calling thread's clock, so a client must take both its readings itself.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU seconds of the PostgreSQL servers so far: each postmaster and its children (the
// backends serving our connections live as long as the pool keeps them).
double postgres_cpu_seconds(const std::vector<int>& postmasters) {
  if (postmasters.empty()) return 0;
  double ticks = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text;
    std::getline(in, text);
    // The command name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are counted from the last one: in "812 (postgres) S 1", close + 2 lands on S. A
    // process gone since the listing gives no text and is skipped.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    const long pid = std::stol(name);
    if (std::find(postmasters.begin(), postmasters.end(), pid) == postmasters.end() &&
        std::find(postmasters.begin(), postmasters.end(), ppid) == postmasters.end())
      continue;
    std::string skip;
    for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    ticks += utime + stime;
  }
  // The system gives the ticks per second: at 100, 250 ticks are 2.5 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

// What one row's clients did in one slice of time, added up over the slices.
struct Slices {
  double seconds = 0;
  std::vector<double> latencies_ms;
  double server_cpu_s = 0;
  double database_cpu_s = 0;
  int errors = 0;

  // Sorts in place and picks by index: of 200 latencies, p50 is number 100 and p99 number 198,
  // counting from 0. CPU is divided by successful requests, though failed ones used some too. With
  // no success only the error count is set.
  Measured measured() {
    Measured m;
    m.errors = errors;
    if (latencies_ms.empty()) return m;
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const double n = static_cast<double>(latencies_ms.size());
    m.per_second = n / seconds;
    m.p50_ms = latencies_ms[latencies_ms.size() / 2];
    m.p99_ms = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
    m.server_cpu_ms = server_cpu_s * 1000 / n;
    m.database_cpu_ms = database_cpu_s * 1000 / n;
    return m;
  }
};

// Closed-loop clients on keep-alive connections for `seconds`, added to `into`. The server's CPU
// is the process's less the clients' own threads' (the other servers of the run sit idle).
void run_clients(int port, int clients, double seconds, const std::vector<std::string>& bodies,
                 Slices& into) {
  // One slot per client, sized before the threads start, so each writes its own without a lock.
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::vector<double> client_cpu(static_cast<std::size_t>(clients));
  std::atomic<int> failed{0};
  const double cpu0 = process_cpu_seconds();
  const double db0 = postgres_cpu_seconds(g_postmasters);
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const double t0 = thread_cpu_seconds();
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_read_timeout(60, 0);
      // Clients start at different bodies: client 3 of 64 sends bodies 3, 4 and on, wrapping round
      // at the end.
      std::size_t i = static_cast<std::size_t>(c);
      while (Clock::now() < until) {
        const auto start = Clock::now();
        auto r = client.Post(svc::kHashCheckPath, bodies[i++ % bodies.size()], "application/json");
        if (!r || r->status != 200) {
          // A failed request leaves no latency, so it is missing from the throughput too.
          ++failed;
          continue;
        }
        lat[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      client_cpu[static_cast<std::size_t>(c)] = thread_cpu_seconds() - t0;
    });
  }
  // client_cpu is complete only after the joins. If the process used 4.0 s and the clients 1.5 s,
  // the server gets 2.5 s.
  for (auto& t : threads) t.join();
  double clients_cpu = 0;
  for (double c : client_cpu) clients_cpu += c;
  into.seconds += seconds;
  into.server_cpu_s += process_cpu_seconds() - cpu0 - clients_cpu;
  into.database_cpu_s += postgres_cpu_seconds(g_postmasters) - db0;
  into.errors += failed;
  for (auto& l : lat) into.latencies_ms.insert(into.latencies_ms.end(), l.begin(), l.end());
}

}  // namespace

// The rows take turns in slices of a second, so that a machine whose load changes from minute to
// minute weighs on every row alike: the ratios between rows are what the bench is for.
void measure_rows(const std::vector<Row>& rows, double seconds) {
  constexpr int kRounds = 5;
  std::map<std::string, std::map<int, Slices>> slices;
  for (int clients : {1, 8, 64}) {
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t k = 0; k < rows.size(); ++k) {
        // Odd rounds run backwards: three rows go 0 1 2, then 2 1 0, which spreads a steady drift
        // in load more evenly.
        const Row& row = rows[round % 2 == 0 ? k : rows.size() - 1 - k];
        if (std::find(row.clients.begin(), row.clients.end(), clients) == row.clients.end())
          continue;
        // Slices are kept by label, so two rows sharing one would be added together.
        run_clients(row.port, clients, seconds / kRounds, *row.bodies, slices[row.label][clients]);
      }
    }
  }
  for (const Row& row : rows) {
    for (int clients : row.clients) {
      const Measured m = slices[row.label][clients].measured();
      g_rows[row.label][clients] = m;
      std::printf(
          "%-46s %2d clients: %7.1f requests/s, CPU %5.2f ms per 1000 digests%s, p50 %6.2f ms, "
          "p99 %7.2f ms, %d failed\n",
          row.label.c_str(), clients, m.per_second, m.server_cpu_ms,
          row.label.find("postgresql") == std::string::npos
              ? ""
              : (" (+" + std::to_string(m.database_cpu_ms).substr(0, 4) + " database)").c_str(),
          m.p50_ms, m.p99_ms, m.errors);
    }
  }
  std::printf("(measured in turns of %.1f s%s)\n", seconds / kRounds, load().c_str());
}

// The lookups add an entry for an unknown label or client count; a divisor without throughput
// gives 0 instead of a division by zero.
double ratio(const std::string& a, const std::string& b, int clients) {
  const double x = g_rows[a][clients].per_second, y = g_rows[b][clients].per_second;
  return y > 0 ? x / y : 0;
}

}  // namespace halvorn::services::bench
