// bench_services [--rows N] [--seconds S] [--database-url URL --replica-url URL
//                 --postgres-pids PRIMARY,REPLICA] [--request-path-only]
// The hash check at scale, every figure from this one run (compare within it, never across runs
// on a shared machine): what the request path costs, the HTTP floor of the two connection
// layers, and the stores behind the real server. run.sh starts a PostgreSQL primary and a
// streaming replica for the database rows.

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "beast_spike.h"
#include "hash_check_service.h"
#include "measure.h"
#include "memory_store.h"
#include "server.h"
#include "servers.h"
#include "today.h"
#include "workload.h"

namespace svc = halvorn::services;
using namespace halvorn::services::bench;  // NOLINT(google-build-using-namespace): the bench's own

namespace {

// Requests as scans send them: one digest in a thousand known (the main rows ask about one in
// ten, where every store pays for its known rows).
std::vector<std::string> g_rare_bodies;
constexpr const char* kRare = " (1 in 1000 known)";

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
