// bench_services [--rows N] [--seconds S] [--database-url URL --replica-url URL
//                 --postgres-pids PRIMARY,REPLICA] [--request-path-only]
// The hash check at scale, every figure from this one run (compare within it, never across runs
// on a shared machine): what the request path costs, the HTTP floor of the two connection
// layers, and the stores behind the real server. run.sh starts a PostgreSQL primary and a
// streaming replica for the database rows.

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "beast_spike.h"
#include "connection_server.h"
#include "digest_filter.h"
#include "hash_check_service.h"
#include "hash_import.h"
#include "memory_store.h"
#include "server.h"
#include "today.h"

namespace svc = halvorn::services;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDigestsPerRequest = 1000;

std::string hex_digest(std::mt19937_64& rng) {
  static const char* kHex = "0123456789abcdef";
  std::string s(64, '0');
  for (int i = 0; i < 64; i += 16) {
    std::uint64_t v = rng();
    for (int k = 0; k < 16; ++k, v >>= 4) s[static_cast<std::size_t>(i + k)] = kHex[v & 15];
  }
  return s;
}

// The machine's load average now: every figure is printed with it (the machine is shared).
std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return "  [load " + (one.empty() ? std::string("?") : one) + "]";
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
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
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<int> g_postmasters;

// 1000 digests a request, one in `known_one_in` known.
std::vector<std::string> request_bodies(const std::vector<std::string>& known, int count,
                                        std::mt19937_64& rng, int known_one_in) {
  std::vector<std::string> out;
  for (int r = 0; r < count; ++r) {
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < kDigestsPerRequest; ++i) {
      const std::string d = i % known_one_in == 0 ? known[rng() % known.size()] : hex_digest(rng);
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

struct Measured {
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0;
  double server_cpu_ms = 0;    // per request of 1000 digests, this process's server side
  double database_cpu_ms = 0;  // per request, the PostgreSQL servers'
  int errors = 0;
};

// What one row's clients did in one slice of time, added up over the slices.
struct Slices {
  double seconds = 0;
  std::vector<double> latencies_ms;
  double server_cpu_s = 0;
  double database_cpu_s = 0;
  int errors = 0;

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
      std::size_t i = static_cast<std::size_t>(c);
      while (Clock::now() < until) {
        const auto start = Clock::now();
        auto r = client.Post(svc::kHashCheckPath, bodies[i++ % bodies.size()], "application/json");
        if (!r || r->status != 200) {
          ++failed;
          continue;
        }
        lat[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      client_cpu[static_cast<std::size_t>(c)] = thread_cpu_seconds() - t0;
    });
  }
  for (auto& t : threads) t.join();
  double clients_cpu = 0;
  for (double c : client_cpu) clients_cpu += c;
  into.seconds += seconds;
  into.server_cpu_s += process_cpu_seconds() - cpu0 - clients_cpu;
  into.database_cpu_s += postgres_cpu_seconds(g_postmasters) - db0;
  into.errors += failed;
  for (auto& l : lat) into.latencies_ms.insert(into.latencies_ms.end(), l.begin(), l.end());
}

// Every row's figures by number of clients, kept for the ratios at the end.
std::map<std::string, std::map<int, Measured>> g_rows;

// One line of the table: a server, the requests its clients send, and at how many clients.
struct Row {
  std::string label;
  int port;
  const std::vector<std::string>* bodies;
  std::vector<int> clients{1, 8, 64};
};

// The rows take turns in slices of a second, so that a machine whose load changes from minute to
// minute weighs on every row alike: the ratios between rows are what the bench is for.
void measure_rows(const std::vector<Row>& rows, double seconds) {
  constexpr int kRounds = 5;
  std::map<std::string, std::map<int, Slices>> slices;
  for (int clients : {1, 8, 64}) {
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t k = 0; k < rows.size(); ++k) {
        const Row& row = rows[round % 2 == 0 ? k : rows.size() - 1 - k];
        if (std::find(row.clients.begin(), row.clients.end(), clients) == row.clients.end())
          continue;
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

// The feed file every store imports (as the import command reads one), and its digests.
struct Feed {
  std::filesystem::path file;
  std::vector<std::string> known;
};

Feed make_feed(int rows) {
  Feed f;
  f.file = std::filesystem::temp_directory_path() /
           ("bench-services-" + std::to_string(::getpid()) + ".csv");
  std::mt19937_64 rng(42);
  std::ofstream out(f.file);
  out << "sha256,name,family,category,severity\n";
  for (int i = 0; i < rows; ++i) {
    f.known.push_back(hex_digest(rng));
    out << f.known.back() << ",Bench.Trojan.Row" << i << ",Row,trojan,high\n";
  }
  return f;
}

void import_feed(const std::string& label, svc::Store& store, const Feed& feed) {
  auto once = [&] {
    std::ifstream in(feed.file);
    const auto t0 = Clock::now();
    auto summary = svc::import_hash_list(store, in, svc::ListFormat::Auto, "bench.csv");
    return std::pair{std::move(summary), std::chrono::duration<double>(Clock::now() - t0).count()};
  };
  auto [first, import_s] = once();
  if (!first) {
    std::printf("%s: import failed: %s\n", label.c_str(), first.error().c_str());
    return;
  }
  auto [again, reimport_s] = once();
  std::printf(
      "%s: import of a %zu-line file %.1f s (%zu added); the same file again %.1f s (%zu "
      "unchanged)%s\n",
      label.c_str(), feed.known.size(), import_s, first->counts.added, reimport_s,
      again ? again->counts.unchanged : 0, load().c_str());
}

// What a request costs without any server, one thread: today's reader (nlohmann, a tree each way)
// against the current one, and the lookups of each store with and without the filter.
void request_path(const std::vector<std::string>& bodies, const std::vector<std::string>& known) {
  std::vector<svc::HashRecord> found;  // a typical answer: one digest in ten known
  for (int i = 0; i < 100; ++i) {
    svc::HashRecord r = svc::seed_record();
    r.sha256 = known[static_cast<std::size_t>(i)];
    r.signature.name = "Bench.Trojan.Row" + std::to_string(i);
    found.push_back(r);
  }
  auto per_request_ms = [&](const std::function<void(const std::string&)>& one) {
    const double t0 = thread_cpu_seconds();
    int n = 0;
    while (thread_cpu_seconds() - t0 < 2.0) {
      for (const auto& b : bodies) {
        one(b);
        ++n;
      }
    }
    return (thread_cpu_seconds() - t0) * 1000 / n;
  };
  const double today = per_request_ms([&](const std::string& b) {
    auto d = svc::bench::today_parse(b);
    std::string reply = svc::bench::today_reply(1, found);
  });
  const double now = per_request_ms([&](const std::string& b) {
    auto d = svc::parse_hash_check_request(b);
    std::string reply;
    svc::write_hash_check_reply(reply, 1, found);
  });
  g_rows["request path, today"][1].server_cpu_ms = today;
  g_rows["request path"][1].server_cpu_ms = now;
  std::printf(
      "request path (parse, validate, reply), one thread: today %.3f ms, now %.3f ms per "
      "1000 digests (%.2f of today)%s\n",
      today, now, now / today, load().c_str());
}

void store_lookups(const std::string& label, svc::Store& store,
                   const std::vector<std::string>& bodies) {
  std::vector<std::vector<svc::Digest>> requests;
  for (const auto& b : bodies) requests.push_back(*svc::parse_hash_check_request(b));
  svc::DigestFilter filter(store);
  filter.refresh();
  const auto guard = Clock::now() + std::chrono::minutes(10);
  while (!filter.version() && Clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto per_request_ms = [&](const std::function<void(const std::vector<svc::Digest>&)>& one) {
    const auto t0 = Clock::now();
    int n = 0;
    while (Clock::now() - t0 < std::chrono::seconds(2)) {
      for (const auto& r : requests) {
        one(r);
        ++n;
      }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
  };
  const double direct = per_request_ms([&](const auto& r) { (void)store.lookup_hashes(r); });
  const double filtered = per_request_ms([&](const auto& r) { (void)filter.lookup(r); });
  std::printf("%s lookups of 1000 digests, one thread: %.3f ms, %.3f ms through the filter%s\n",
              label.c_str(), direct, filtered, load().c_str());
}

// A bare connection server answering the hash check's path with `answer`.
struct BareServer {
  explicit BareServer(std::function<int(std::string&, std::string&)> answer, bool today = false) {
    router.Post(svc::kHashCheckPath,
                [answer, today](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
                  std::string body;
                  if (!svc::read_body(req, res, reader, svc::kMaxBody, body,
                                      today ? 0 : svc::hash_check_body_padding()))
                    return;
                  res.status = answer(body, res.body);
                  res.set_header("Content-Type", "application/json");
                });
    port = *server.add_listener("127.0.0.1", 0, router);
    thread = std::thread([this] { server.serve(); });
  }
  ~BareServer() {
    server.stop_serving();
    thread.join();
  }
  svc::ConnectionServer server;
  svc::Router router;
  std::thread thread;
  int port = 0;
};

// The real server over a store, as the program runs it (origin gate, log, filter), started and
// with its filter built.
struct RunningServices {
  explicit RunningServices(std::unique_ptr<svc::Services> s) : services(std::move(s)) {
    services->set_log([](const std::string&) {});
    if (auto bound = services->bind(); !bound) throw std::runtime_error(bound.error());
    thread = std::thread([this] { services->run(); });
    const auto guard = Clock::now() + std::chrono::minutes(10);
    while ((!services->running() || !services->lookup_filter_version()) && Clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~RunningServices() {
    services->stop();
    thread.join();
  }
  int port() const { return services->port(); }
  std::unique_ptr<svc::Services> services;
  std::thread thread;
};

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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      continue;
    }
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
  std::printf("slow clients: %zu connected, health check p50 %.2f ms, max %.2f ms%s\n", fds.size(),
              ms[ms.size() / 2], ms.back(), load().c_str());
  for (int fd : fds) ::close(fd);
}

// Requests as scans send them: one digest in a thousand known (the main rows ask about one in
// ten, where every store pays for its known rows).
std::vector<std::string> g_rare_bodies;
constexpr const char* kRare = " (1 in 1000 known)";

std::string replica_version(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string v;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, "SELECT value FROM meta WHERE key = 'db_version'");
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) v = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(c);
  return v;
}

double ratio(const std::string& a, const std::string& b, int clients = 64) {
  const double x = g_rows[a][clients].per_second, y = g_rows[b][clients].per_second;
  return y > 0 ? x / y : 0;
}

void summary() {
  std::printf("\nratios in this run (64 clients unless named):\n");
  const double path =
      g_rows["request path"][1].server_cpu_ms / g_rows["request path, today"][1].server_cpu_ms;
  std::printf("  request path cost, now / today: %.2f (target at most 0.25)\n", path);
  std::printf("  in-memory set, services / today's path: %.2f (target at least 2)\n",
              ratio("services: in-memory set", "today's path: in-memory set"));
  for (const std::string mix : {"", kRare}) {
    for (const std::string store :
         {"services: sqlite", "services: postgresql primary", "services: postgresql replica"}) {
      if (g_rows.count(store + mix))
        std::printf("  %s / in-memory set%s: %.2f (target at least %s)\n", store.c_str(),
                    mix.c_str(), ratio(store + mix, "services: in-memory set" + mix),
                    store == "services: sqlite" ? "0.8" : "0.5");
    }
  }
  for (const char* what : {"canned reply", "in-memory set"}) {
    for (int clients : {1, 64}) {
      const std::string beast = std::string("beast spike: ") + what;
      const std::string own = std::string("connection server: ") + what;
      std::printf("  %s, beast spike / connection server, %d client%s: %.2f requests/s, %.2f CPU\n",
                  what, clients, clients == 1 ? "" : "s", ratio(beast, own, clients),
                  g_rows[beast][clients].server_cpu_ms / g_rows[own][clients].server_cpu_ms);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 1'000'000;
  double seconds = 5;
  std::string url, replica_url;
  // --request-path-only: the request path alone, the part whose cost the machine's load does not
  // change; under callgrind its instructions per request compare today's path with the current.
  bool path_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--request-path-only") {
      path_only = true;
      continue;
    }
    if (i + 1 == argc) break;
    const char* value = argv[++i];
    if (a == "--rows") rows = std::stoi(value);
    if (a == "--seconds") seconds = std::stod(value);
    if (a == "--database-url") url = value;
    if (a == "--replica-url") replica_url = value;
    if (a == "--postgres-pids") {
      std::istringstream pids(value);
      for (std::string p; std::getline(pids, p, ',');) g_postmasters.push_back(std::stoi(p));
    }
  }
  if (!svc::init_crypto()) return 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  std::printf(
      "bench_services: %d known digests, %d digests a request, %.0f s per measurement, "
      "%u cores%s\n",
      rows, kDigestsPerRequest, seconds, std::thread::hardware_concurrency(), load().c_str());
  const Feed feed = make_feed(rows);
  std::mt19937_64 rng(7);
  const auto bodies = request_bodies(feed.known, 64, rng, 10);
  g_rare_bodies = request_bodies(feed.known, 64, rng, 1000);
  request_path(bodies, feed.known);
  if (path_only) {
    std::filesystem::remove(feed.file);
    return 0;
  }

  const auto dir =
      std::filesystem::temp_directory_path() / ("bench-services-" + std::to_string(::getpid()));
  svc::ServeOptions o;
  o.port = 0;
  o.data_dir = dir;

  // Every store is filled first; then every server listens at once, so the rows can take turns.
  auto memory_store = std::make_unique<svc::bench::MemoryStore>();
  import_feed("in-memory set", *memory_store, feed);
  store_lookups("in-memory set", *memory_store, bodies);
  svc::bench::MemoryStore& memory = *memory_store;
  auto sqlite = svc::Services::create(o);
  if (!sqlite) {
    std::printf("sqlite: %s\n", sqlite.error().c_str());
    return 1;
  }
  import_feed("sqlite", (*sqlite)->store(), feed);
  store_lookups("sqlite", (*sqlite)->store(), bodies);
  std::unique_ptr<svc::Services> primary, replica;
  if (!url.empty()) {
    svc::ServeOptions p = o;
    p.database_url = url;
    auto created = svc::Services::create(p);
    if (!created) {
      std::printf("postgresql: %s\n", created.error().c_str());
      return 1;
    }
    primary = std::move(*created);
    import_feed("postgresql", primary->store(), feed);
    // As an operator would after a bulk load: the rows are measured without autovacuum's catching
    // up running beside them, and with the planner's statistics current.
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) == CONNECTION_OK) PQclear(PQexec(c, "VACUUM ANALYZE hashes"));
    PQfinish(c);
    store_lookups("postgresql primary", primary->store(), bodies);
    if (!replica_url.empty()) {
      p.read_database_urls = {replica_url};
      auto with_replica = svc::Services::create(p);
      if (!with_replica) {
        std::printf("postgresql replica: %s\n", with_replica.error().c_str());
        return 1;
      }
      replica = std::move(*with_replica);
      // Rows only once the replica has replayed the import.
      const auto version = primary->store().db_version();
      for (int i = 0;
           i < 3000 && version && replica_version(replica_url) != std::to_string(*version); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string canned;
  {
    const auto typical = *memory.lookup_hashes(*svc::parse_hash_check_request(bodies[0]));
    svc::write_hash_check_reply(canned, typical.db_version, typical.found);
  }
  auto hash_check = [&memory](std::string& body, std::string& reply) {
    auto digests = svc::parse_hash_check_request(body);
    if (!digests) return 400;
    auto lookup = memory.lookup_hashes(*digests);
    svc::write_hash_check_reply(reply, lookup->db_version, lookup->found);
    return 200;
  };
  auto canned_reply = [&canned](std::string&, std::string& reply) {
    reply = canned;
    return 200;
  };
  // Today's request path behind the same server: the peer of the targets.
  auto today = [&memory](std::string& body, std::string& reply) {
    auto digests = svc::bench::today_parse(body);
    if (!digests) return 400;
    auto lookup = memory.lookup_hashes(*digests);
    reply = svc::bench::today_reply(lookup->db_version, lookup->found);
    return 200;
  };
  const int threads = static_cast<int>(std::thread::hardware_concurrency());
  BareServer own_canned(canned_reply), own_memory(hash_check), today_path(today, true);
  svc::bench::BeastSpike beast_canned(threads, svc::kHashCheckPath, canned_reply);
  svc::bench::BeastSpike beast_memory(threads, svc::kHashCheckPath, hash_check);
  const int beast_canned_port = beast_canned.start();
  const int beast_memory_port = beast_memory.start();
  RunningServices on_memory(std::make_unique<svc::Services>(o, std::move(memory_store)));
  RunningServices on_sqlite(std::move(*sqlite));
  std::optional<RunningServices> on_primary, on_replica;
  if (primary) on_primary.emplace(std::move(primary));
  if (replica) on_replica.emplace(std::move(replica));

  std::vector<Row> table = {
      {"connection server: canned reply", own_canned.port, &bodies},
      {"beast spike: canned reply", beast_canned_port, &bodies},
      {"connection server: in-memory set", own_memory.port, &bodies},
      {"beast spike: in-memory set", beast_memory_port, &bodies},
      {"today's path: in-memory set", today_path.port, &bodies},
      {"services: in-memory set", on_memory.port(), &bodies},
      {"services: sqlite", on_sqlite.port(), &bodies},
  };
  if (on_primary) table.push_back({"services: postgresql primary", on_primary->port(), &bodies});
  if (on_replica) table.push_back({"services: postgresql replica", on_replica->port(), &bodies});
  const std::size_t stores = table.size();
  for (std::size_t i = 5; i < stores; ++i)
    table.push_back({table[i].label + kRare, table[i].port, &g_rare_bodies, {64}});
  measure_rows(table, seconds);
  burst(on_sqlite.port(), bodies[0]);
  slow_clients(on_sqlite.port());
  std::filesystem::remove_all(dir);
  std::filesystem::remove(feed.file);
  summary();
  return 0;
}
