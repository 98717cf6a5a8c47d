/*
 * Builds the bench's input and times the work that needs no HTTP server. make_feed writes a list
 * of random digests and keeps them in memory; import_feed loads that file into a store, and
 * request_bodies mixes the same digests with fresh random ones, so the imported stores hold a
 * chosen share of each request. request_path and store_lookups then repeat whole passes over those
 * bodies for about two seconds and print the mean cost of a request.
 */
#include "workload.h"

#include <libpq-fe.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "digest_filter.h"
#include "hash_check_wire.h"
#include "hash_import.h"
#include "measure.h"
#include "today.h"

namespace halvorn::services::bench {

namespace svc = halvorn::services;
using Clock = std::chrono::steady_clock;

std::string hex_digest(std::mt19937_64& rng) {
  static const char* kHex = "0123456789abcdef";
  std::string s(64, '0');
  // Each 64-bit draw fills 16 digits, lowest four bits first, so four draws make the 64. A draw of
  // 0x1f would give "f1" and then fourteen zeros.
  for (int i = 0; i < 64; i += 16) {
    std::uint64_t v = rng();
    for (int k = 0; k < 16; ++k, v >>= 4) s[static_cast<std::size_t>(i + k)] = kHex[v & 15];
  }
  return s;
}

std::vector<std::string> request_bodies(const std::vector<std::string>& known, int count,
                                        std::mt19937_64& rng, int known_one_in) {
  std::vector<std::string> out;
  for (int r = 0; r < count; ++r) {
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < kDigestsPerRequest; ++i) {
      // With known_one_in at 10, positions 0, 10, 20 and so on are known, 100 of the 1000. Picks
      // may repeat. `known` must not be empty, nor known_one_in zero, since both are divisors
      // here.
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

Feed make_feed(int rows) {
  Feed f;
  // The process id in the name keeps benches running at the same time from writing over each
  // other's file.
  f.file = std::filesystem::temp_directory_path() /
           ("bench-services-" + std::to_string(::getpid()) + ".csv");
  // The fixed seed gives the same digests on every run, so runs with the same row count import the
  // same data.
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
  // Each call opens the file anew, so the second import reads it from the start too.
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
  // The store now holds these rows, so this run times an import that finds them already present.
  auto [again, reimport_s] = once();
  std::printf(
      "%s: import of a %zu-line file %.1f s (%zu added); the same file again %.1f s (%zu "
      "unchanged)%s\n",
      label.c_str(), feed.known.size(), import_s, first->counts.added, reimport_s,
      again ? again->counts.unchanged : 0, load().c_str());
}

void request_path(const std::vector<std::string>& bodies, const std::vector<std::string>& known) {
  std::vector<svc::HashRecord> found;  // a typical answer: one digest in ten known
  // Takes the first 100 digests, so `known` must hold at least that many.
  for (int i = 0; i < 100; ++i) {
    svc::HashRecord r = svc::seed_record();
    r.sha256 = known[static_cast<std::size_t>(i)];
    r.signature.name = "Bench.Trojan.Row" + std::to_string(i);
    found.push_back(r);
  }
  auto per_request_ms = [&](const std::function<void(const std::string&)>& one) {
    const double t0 = thread_cpu_seconds();
    int n = 0;
    // The clock is read only between whole passes, so each body weighs the same in the mean. 700
    // requests in 2.1 s of CPU time come to 3 ms each.
    while (thread_cpu_seconds() - t0 < 2.0) {
      for (const auto& b : bodies) {
        one(b);
        ++n;
      }
    }
    return (thread_cpu_seconds() - t0) * 1000 / n;
  };
  // Both sides build their reply from the same `found`, not from what they parsed, so the reply
  // work is equal whatever the bodies hold.
  const double today = per_request_ms([&](const std::string& b) {
    auto d = today_parse(b);
    std::string reply = today_reply(1, found);
  });
  const double now = per_request_ms([&](const std::string& b) {
    auto d = svc::parse_hash_check_request(b);
    std::string reply;
    svc::write_hash_check_reply(reply, 1, found);
  });
  // Filed under one client with only the CPU figure set; the other fields keep their zeros.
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
  // Parsed ahead of the timing so that only lookups are measured. Every body must be one the
  // parser accepts, as the result is used unchecked.
  for (const auto& b : bodies) requests.push_back(*svc::parse_hash_check_request(b));
  svc::DigestFilter filter(store);
  filter.refresh();
  const auto guard = Clock::now() + std::chrono::minutes(10);
  // The filter has no version until its table is built; timing it sooner would not measure lookups
  // through the table. The wait gives up after ten minutes.
  while (!filter.version() && Clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Uses wall time, unlike request_path, so time spent waiting on a database server counts as
  // well.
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
  std::printf(
      "%s lookups of 1000 digests, one thread: %.3f ms, %.3f ms through the table in memory%s\n",
      label.c_str(), direct, filtered, load().c_str());
}

std::string replica_version(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string v;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, "SELECT value FROM meta WHERE key = 'db_version'");
    // PQgetvalue points into the result, so the text is copied to `v` before PQclear frees it.
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) v = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  // libpq needs PQfinish even after a failed connection, to free the connection object.
  PQfinish(c);
  return v;
}

}  // namespace halvorn::services::bench
