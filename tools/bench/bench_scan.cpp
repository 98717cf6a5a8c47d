// bench_scan: how fast the scan path is, measured against this machine's own limits and the
// tools a user could use instead, all in one run so the ratios share the same conditions.
//
//   1. sha256_of_file on a page-cached file (1 GiB by default) against an OpenSSL EVP loop
//      with 8 KiB reads (the floor for this design), the same loop with 1 MiB reads (the
//      per-core limit), `openssl dgst -sha256` and `sha256sum`.
//   2. The full-scan parameter set over a generated 500-file tree (fixed seed) with the
//      lookup going to a loopback service, against hashing the same files with the 8 KiB
//      floor loop, and against `clamscan` with a hash-only signature database.
//
// Every measurement is repeated (--runs, default 3) in interleaved order and the best time is
// reported, which keeps noise from other work on the machine out of the ratios.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "detection/hashing.h"
#include "halvorn/log.h"
#include "scan/scan_driver.h"
#include "scan/scan_targets.h"
#include "support/threat_server.h"

namespace fs = std::filesystem;
using bench::evp_loop;
using bench::find_program;
using bench::Row;
using bench::seconds;
using bench::warm;

namespace {

struct Options {
  fs::path dir;
  std::uint64_t big_bytes = 1ull << 30;
  int runs = 3;
  bool keep = false;
};

Options parse_args(int argc, char** argv) {
  Options o;
  std::uint64_t big_mib = o.big_bytes >> 20;
  CLI::App cli("One file's hashing and the full scan's parameter set.", "bench_scan");
  cli.add_option("--dir", o.dir, "Work folder (default: a new folder under the temp directory)");
  cli.add_option("--big-mib", big_mib, "Size of the single-file hashing test")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 20))
      ->capture_default_str();
  cli.add_option("--runs", o.runs, "Repetitions of each measurement, best one counts")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  cli.add_flag("--keep", o.keep, "Leave the generated files in place");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::exit(cli.exit(e));
  }
  o.big_bytes = big_mib << 20;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse_args(argc, argv);
  bench::warn_if_not_optimised();
  const bool own_dir = opt.dir.empty();
  opt.dir = bench::work_folder(opt.dir, "bench-scan");
  if (opt.dir.empty()) return 1;
  std::printf("work folder: %s\n", opt.dir.c_str());
  halvorn::set_log_capture([](halvorn::LogStream, std::string_view) {});  // the scan's own lines

  // ---- 1. one big file ----
  const fs::path big = opt.dir / "big.bin";
  if (!fs::exists(big) || fs::file_size(big) != opt.big_bytes)
    bench::write_random_file(big, opt.big_bytes, 1);
  warm(big);
  const auto openssl = find_program("openssl");
  const auto sha256sum = find_program("sha256sum");

  Row ours("sha256_of_file (8 KiB reads)");
  Row floor8("EVP loop, 8 KiB reads (floor)");
  Row floor1m("EVP loop, 1 MiB reads (per core)");
  Row dgst("openssl dgst -sha256");
  Row sum("sha256sum");
  if (!openssl) dgst.skip("skipped: openssl not found");
  if (!sha256sum) sum.skip("skipped: sha256sum not found");
  std::string expected;
  for (int run = 0; run < opt.runs; ++run) {
    std::string d;
    // Alternate which of the two goes first, so neither always meets a warmer machine.
    const auto run_ours = [&] {
      ours.best =
          std::min(ours.best, seconds([&] { d = halvorn::sha256_of_file(big).value_or(""); }));
    };
    const auto run_floor = [&] {
      floor8.best = std::min(floor8.best, seconds([&] { expected = evp_loop(big, 8192); }));
    };
    if (run % 2 == 0) {
      run_ours();
      run_floor();
    } else {
      run_floor();
      run_ours();
    }
    if (d != expected) {
      std::fprintf(stderr, "digest mismatch: %s vs %s\n", d.c_str(), expected.c_str());
      return 1;
    }
    floor1m.best = std::min(floor1m.best, seconds([&] { evp_loop(big, 1 << 20); }));
    if (openssl)
      dgst.take(seconds([&] { bench::run_program({*openssl, "dgst", "-sha256", big}); }));
    if (sha256sum) sum.take(seconds([&] { bench::run_program({*sha256sum, big}); }));
  }
  std::printf("\n1. SHA-256 of one page-cached file, %.0f MiB, best of %d\n",
              static_cast<double>(opt.big_bytes) / (1 << 20), opt.runs);
  bench::print_rows({ours, floor8, floor1m, dgst, sum}, ours, static_cast<double>(opt.big_bytes));
  std::printf("  target: ours >= 0.95x the 8 KiB floor -> %.3fx %s\n", floor8.best / ours.best,
              floor8.best / ours.best >= 0.95 ? "MET" : "NOT MET");

  // ---- 2. the full scan over a generated tree ----
  const fs::path home = opt.dir / "home";
  const std::vector<bench::TreeFile> specs = bench::make_bench_tree(home);
  std::uint64_t tree_bytes = 0;
  for (const auto& s : specs) {
    tree_bytes += s.size;
    warm(home / s.rel);
  }
  ::setenv("HOME", home.c_str(), 1);

  // A few files are known threats, so every tool has something to find.
  halvorn::testing::ThreatServer server;
  std::vector<fs::path> threat_files{home / specs[7].rel, home / specs[100].rel,
                                     home / specs[400].rel};
  std::map<std::string, std::uint64_t> threat_digests;
  for (const auto& p : threat_files) {
    const std::string d = evp_loop(p, 8192);
    server.set_verdict(d, "malicious", "Bench.Threat");
    threat_digests[d] = fs::file_size(p);
  }
  halvorn::AppHandle app;
  app.threat_api = server.settings();
  app.threat_api.total_timeout = std::chrono::seconds(45);

  const auto clamscan = find_program("clamscan");
  const fs::path db = opt.dir / "bench.hsb";
  const fs::path list = opt.dir / "files.txt";
  const fs::path clam_out = opt.dir / "clamscan.out";
  {
    std::ofstream dbf(db);
    for (const auto& [d, size] : threat_digests) dbf << d << ":" << size << ":Bench.Threat\n";
    std::ofstream lf(list);
    for (const auto& s : specs) lf << (home / s.rel).string() << "\n";
  }

  // One worker and no digest cache: the same work as the one-thread floor beside it, every run
  // (with the cache, every run after the first only looked digests up). The all-core and repeat
  // figures are bench_scan_tree's.
  Row scan("full scan, 1 worker, no cache");
  Row scan_floor("EVP loop, 8 KiB reads, same files");
  Row clam("clamscan, hash-only database");
  if (!clamscan) clam.skip("skipped: clamscan not found (apt-get install clamav)");
  std::size_t scanned = 0;
  for (int run = 0; run < opt.runs; ++run) {
    const auto run_scan = [&] {
      scan.best = std::min(scan.best, seconds([&] {
                             halvorn::Collection collection = halvorn::collect_user_folders(
                                 3, 500, true, true, 209715200, false);
                             scanned = collection.files.size();
                             halvorn::ScanRun plain;
                             plain.label = "Full scan";
                             plain.workers = 1;
                             plain.use_cache = false;
                             if (!halvorn::report_scan(app, std::move(collection), plain).ok()) {
                               std::fprintf(stderr, "scan failed\n");
                               std::exit(1);
                             }
                           }));
    };
    const auto run_floor = [&] {
      scan_floor.best = std::min(scan_floor.best, seconds([&] {
                                   for (const auto& s : specs) evp_loop(home / s.rel, 8192);
                                 }));
    };
    if (run % 2 == 0) {
      run_scan();
      run_floor();
    } else {
      run_floor();
      run_scan();
    }
    if (clamscan) {
      int rc = 0;
      clam.best = std::min(clam.best, seconds([&] {
                             rc = bench::run_program(
                                      {*clamscan, "--no-summary", "--database=" + db.string(),
                                       "--max-filesize=4000M", "--max-scansize=4000M",
                                       "--file-list=" + list.string()},
                                      clam_out.string())
                                      .exit_code;
                           }));
      std::ifstream in(clam_out);
      std::string line;
      std::size_t found = 0;
      while (std::getline(in, line)) found += line.find("FOUND") != std::string::npos;
      if (rc != 1 || found != threat_files.size()) {
        clam.note = "(exit " + std::to_string(rc) + ", " + std::to_string(found) + " found)";
      }
    }
  }
  std::printf("\n2. Full scan of %zu files, %.1f MiB, lookup on loopback, best of %d\n", scanned,
              static_cast<double>(tree_bytes) / (1 << 20), opt.runs);
  bench::print_rows({scan, scan_floor, clam}, scan, static_cast<double>(tree_bytes));
  if (!clam.note.empty() && !clam.skipped) std::printf("  clamscan check: %s\n", clam.note.c_str());
  std::printf("  target: scan <= 1.1x the hashing floor -> %.3fx %s\n", scan.best / scan_floor.best,
              scan.best / scan_floor.best <= 1.1 ? "MET" : "NOT MET");
  if (!clam.skipped) {
    std::printf("  target: clamscan >= 20x slower -> %.1fx %s\n", clam.best / scan.best,
                clam.best / scan.best >= 20 ? "MET" : "NOT MET");
  }

  if (own_dir && !opt.keep) fs::remove_all(opt.dir);
  return 0;
}
