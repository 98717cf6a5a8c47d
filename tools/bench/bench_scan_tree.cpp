// bench_scan_tree: the scans a user aims (any folder, every core, the digest cache) and the
// command-line scanner, measured against this machine's floor and the tools a user could use
// instead, all in one run so that the ratios share the same conditions:
//
//   1. a first scan of the bench tree on every core against the single-thread 8 KiB hashing
//      floor, and a repeat of the unchanged tree against the first;
//   2. the same scan with nothing in the page cache against `cat` of the same files, beside
//      hashing loops with the read patterns a scan could use;
//   3. halvorn-scan against clamscan with a hash-only database, first run and repeat;
//   4. halvorn-scan's peak memory over 10,000 and 100,000 small files.
//
// Every measurement runs --runs times, interleaved, and the best time counts.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "halvorn/log.h"
#include "halvorn/scan.h"
#include "support/threat_server.h"

namespace fs = std::filesystem;
using bench::Row;
using bench::seconds;

namespace {

struct Options {
  fs::path dir;
  fs::path scanner;
  int runs = 3;
  int small_files = 100'000;
  bool keep = false;
};

Options parse_args(int argc, char** argv) {
  Options o;
#ifdef HALVORN_SCAN_PROGRAM
  o.scanner = HALVORN_SCAN_PROGRAM;
#endif
  CLI::App cli(
      "Folder scans on every core, the digest cache, cold files, halvorn-scan against "
      "clamscan, and halvorn-scan's memory over many files.",
      "bench_scan_tree");
  cli.add_option("--dir", o.dir, "Work folder (default: a new folder under the temp directory)");
  cli.add_option("--runs", o.runs, "Repetitions of each measurement, best one counts")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  cli.add_option("--small-files", o.small_files, "Files of the memory row (a tenth is the base)")
      ->check(CLI::Range(10, 100'000'000))
      ->capture_default_str();
  cli.add_option("--scanner", o.scanner, "The halvorn-scan program (default: this build's)");
  cli.add_flag("--keep", o.keep, "Leave the generated files in place");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::exit(cli.exit(e));
  }
  return o;
}

// A scan of `root` as the app's folder scan runs it: no count, depth or size limit.
halvorn::ScanReport scan_folder(const halvorn::AppHandle& app, const fs::path& root,
                                unsigned workers, bool use_cache) {
  halvorn::ScanOptions options;
  options.roots = {root};
  options.workers = workers;
  options.use_cache = use_cache;
  options.use_allowlist = false;
  options.label = "Bench scan";
  auto report = halvorn::run_scan(app, options);
  if (report.outcome != halvorn::ScanOutcome::kCompleted) {
    std::fprintf(stderr, "bench_scan_tree: the scan did not complete: %s\n", report.error.c_str());
    std::exit(1);
  }
  return report;
}

// A digest cache of its own for each first scan: the scans find the cache folder through
// XDG_CACHE_HOME, and a new folder holds no digest yet.
void fresh_cache(const fs::path& dir, int& serial) {
  const fs::path cache = dir / ("cache-" + std::to_string(++serial));
  fs::remove_all(cache);
  fs::create_directories(cache);
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
}

// Files of 1 KiB with different contents, 1,000 to a folder.
void make_small_files(const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) {
    const fs::path p = root / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i) + ".txt");
    std::error_code ec;
    if (fs::exists(p, ec) && fs::file_size(p, ec) == 1024) continue;
    bench::write_random_file(p, 1024, 500'000 + static_cast<std::uint64_t>(i));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = bench::run_measuring_helper(argc, argv)) return *status;
  Options opt = parse_args(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured, also into a file
  bench::warn_if_not_optimised();
  const bool own_dir = opt.dir.empty();
  opt.dir = bench::work_folder(opt.dir, "bench-scan-tree");
  if (opt.dir.empty()) return 1;
  opt.dir = fs::canonical(opt.dir);
  std::printf("work folder: %s; %u cores\n", opt.dir.c_str(), std::thread::hardware_concurrency());
  halvorn::set_log_capture([](halvorn::LogStream, std::string_view) {});  // the scan's own lines
  ::setenv("HOME", opt.dir.c_str(), 1);  // the allow-list and settings of the bench's own
  int cache_serial = 0;

  const fs::path home = opt.dir / "home";
  const auto files = bench::make_bench_tree(home);
  std::uint64_t tree_bytes = 0;
  for (const auto& f : files) tree_bytes += f.size;

  // A few files are known threats, so every tool has something to find.
  halvorn::testing::ThreatServer server;
  std::map<std::string, std::uint64_t> threats;
  for (const std::size_t i : {7u, 100u, 400u}) {
    const fs::path p = home / files[i].rel;
    const std::string d = bench::evp_loop(p, 8192);
    server.set_verdict(d, "malicious", "Bench.Threat");
    threats[d] = files[i].size;
  }
  halvorn::AppHandle app;
  app.threat_api = server.settings();

  // ---- 1. all cores and the digest cache, page-cached ----
  for (const auto& f : files) bench::warm(home / f.rel);
  Row first("first scan, all cores");
  Row repeat("repeat scan, unchanged tree");
  Row floor8("EVP loop, 8 KiB reads, one thread");
  std::uint64_t hits = 0;
  for (int run = 0; run < opt.runs; ++run) {
    const auto run_scans = [&] {
      fresh_cache(opt.dir, cache_serial);
      first.take(seconds([&] { scan_folder(app, home, 0, true); }));
      repeat.take(seconds([&] { hits = scan_folder(app, home, 0, true).cache_hits; }));
    };
    const auto run_floor = [&] {
      floor8.take(seconds([&] {
        for (const auto& f : files) bench::evp_loop(home / f.rel, 8192);
      }));
    };
    if (run % 2 == 0) {
      run_scans();
      run_floor();
    } else {
      run_floor();
      run_scans();
    }
  }
  std::printf("\n1. Scan of the bench tree (%zu files, %.1f MiB, page-cached), best of %d\n",
              files.size(), static_cast<double>(tree_bytes) / (1 << 20), opt.runs);
  bench::print_rows({first, repeat, floor8}, first, static_cast<double>(tree_bytes));
  std::printf("  repeat: %llu of %zu digests from the cache\n",
              static_cast<unsigned long long>(hits), files.size());
  std::printf("  target: first <= 0.6x the one-thread 8 KiB floor -> %.3fx %s\n",
              first.best / floor8.best, bench::verdict(first.best / floor8.best <= 0.6));
  std::printf("  target: repeat <= 0.05x the first -> %.4fx %s\n", repeat.best / first.best,
              bench::verdict(repeat.best / first.best <= 0.05));

  // ---- 2. nothing in the page cache ----
  std::printf(
      "\n2. The same tree read from the disk (page cache dropped before each), best of %d\n",
      opt.runs);
  if (!bench::drop_page_cache()) {
    std::printf(
        "  skipped: the page cache cannot be dropped here (needs root: "
        "/proc/sys/vm/drop_caches)\n");
  } else {
    Row cold("scan, all cores, no digest cache");
    Row cold1("scan, one thread, no digest cache");
    Row cat("cat of the same files to /dev/null");
    Row loop8("EVP loop, 8 KiB reads, no hint");
    Row loop128("EVP loop, 128 KiB reads, sequential hint");
    Row loop1m("EVP loop, 1 MiB reads, sequential hint");
    const auto cat_program = bench::find_program("cat");
    std::vector<std::string> cat_args{cat_program.value_or("/bin/cat")};
    for (const auto& f : files) cat_args.push_back((home / f.rel).string());
    const auto each_file = [&](std::size_t block, bool hint) {
      for (const auto& f : files) bench::evp_loop(home / f.rel, block, hint);
    };
    for (int run = 0; run < opt.runs; ++run) {
      // Rotated, so that no strategy always follows the same one.
      std::vector<std::function<void()>> steps = {
          [&] { cold.take(seconds([&] { scan_folder(app, home, 0, false); })); },
          [&] { cat.take(seconds([&] { bench::run_program(cat_args); })); },
          [&] { cold1.take(seconds([&] { scan_folder(app, home, 1, false); })); },
          [&] { loop8.take(seconds([&] { each_file(8192, false); })); },
          [&] { loop128.take(seconds([&] { each_file(128 << 10, true); })); },
          [&] { loop1m.take(seconds([&] { each_file(1 << 20, true); })); },
      };
      std::rotate(steps.begin(), steps.begin() + (run % steps.size()), steps.end());
      for (auto& step : steps) {
        bench::drop_page_cache();
        step();
      }
    }
    bench::print_rows({cold, cold1, cat, loop8, loop128, loop1m}, cold,
                      static_cast<double>(tree_bytes));
    std::printf("  target: scan throughput >= 0.9x cat's -> %.3fx %s\n", cat.best / cold.best,
                bench::verdict(cat.best / cold.best >= 0.9));
  }

  // ---- 3. halvorn-scan against clamscan, page-cached ----
  std::printf("\n3. halvorn-scan against clamscan (hash-only database), page-cached, best of %d\n",
              opt.runs);
  for (const auto& f : files) bench::warm(home / f.rel);
  const auto clamscan = bench::find_program("clamscan");
  if (opt.scanner.empty() || ::access(opt.scanner.c_str(), X_OK) != 0) {
    std::printf("  skipped: no halvorn-scan program (--scanner)\n");
  } else {
    const fs::path db = opt.dir / "bench.hsb";
    const fs::path list = opt.dir / "files.txt";
    const fs::path out = opt.dir / "tool.out";
    {
      // sha256:size:name, one line per threat: the hash-only format of clamscan's databases.
      std::ofstream dbf(db);
      for (const auto& [d, size] : threats) dbf << d << ":" << size << ":Bench.Threat\n";
      std::ofstream lf(list);
      for (const auto& f : files) lf << (home / f.rel).string() << "\n";
    }
    const std::vector<std::string> ours_args{opt.scanner.string(), "-q", "--url", server.base_url(),
                                             home.string()};
    Row cli_first("halvorn-scan, first run");
    Row cli_repeat("halvorn-scan, repeat");
    Row clam("clamscan, hash-only database");
    if (!clamscan) clam.skip("skipped: clamscan not found (apt-get install clamav)");
    std::string problems;
    const auto check = [&](const char* who, int code, int expected) {
      if (code != expected) {
        problems += std::string(" ") + who + " exited " + std::to_string(code) + ";";
      }
    };
    for (int run = 0; run < opt.runs; ++run) {
      fresh_cache(opt.dir, cache_serial);
      int code = 0;
      cli_first.take(
          seconds([&] { code = bench::run_program(ours_args, out.string()).exit_code; }));
      check("halvorn-scan (first)", code, 1);
      cli_repeat.take(
          seconds([&] { code = bench::run_program(ours_args, out.string()).exit_code; }));
      check("halvorn-scan (repeat)", code, 1);
      if (clamscan) {
        clam.take(seconds([&] {
          code = bench::run_program({*clamscan, "--no-summary", "--database=" + db.string(),
                                     "--max-filesize=4000M", "--max-scansize=4000M",
                                     "--file-list=" + list.string()},
                                    out.string())
                     .exit_code;
        }));
        check("clamscan", code, 1);
      }
    }
    bench::print_rows({cli_first, cli_repeat, clam}, cli_first, static_cast<double>(tree_bytes));
    if (!problems.empty())
      std::printf("  expected exit status 1 (threats found):%s\n", problems.c_str());
    if (!clam.skipped) {
      std::printf("  target: first run >= 35x faster than clamscan -> %.1fx %s\n",
                  clam.best / cli_first.best, bench::verdict(clam.best / cli_first.best >= 35));
      std::printf("  target: repeat >= 300x faster than clamscan -> %.1fx %s\n",
                  clam.best / cli_repeat.best, bench::verdict(clam.best / cli_repeat.best >= 300));
    }

    // ---- 4. peak memory over many small files ----
    const int small = opt.small_files;
    const int base = small / 10;
    const fs::path many = opt.dir / "small";
    make_small_files(many, small);
    // The cold rows dropped the folders and inodes from memory too; one untimed walk brings
    // them back, so that the first row measured is as page-cached as the last.
    fresh_cache(opt.dir, cache_serial);
    (void)bench::run_program(
        {opt.scanner.string(), "-q", "--no-cache", "--url", server.base_url(), many.string()});
    std::printf("\n4. halvorn-scan peak memory (resident), 1 KiB files, page-cached\n");
    std::printf("  %-40s %10s %10s %10s\n", "", "files", "seconds", "peak MiB");
    std::vector<fs::path> base_roots;
    for (int d = 0; d * 1000 < base; ++d) base_roots.push_back(many / ("d" + std::to_string(d)));
    std::map<std::string, long> peaks;
    for (const bool use_cache : {true, false}) {
      for (const int n : {base, small}) {
        fresh_cache(opt.dir, cache_serial);
        std::vector<std::string> args{opt.scanner.string(), "-q", "--url", server.base_url()};
        if (!use_cache) args.emplace_back("--no-cache");
        if (n == small) {
          args.push_back(many.string());
        } else {
          for (const auto& r : base_roots) args.push_back(r.string());
        }
        bench::ProgramRun r;
        const double s = seconds([&] { r = bench::run_program_measured(args); });
        const std::string name = std::string("halvorn-scan") + (use_cache ? "" : " --no-cache");
        std::printf("  %-40s %10d %10.2f %10.1f%s\n", name.c_str(), n, s, r.peak_rss_kib / 1024.0,
                    r.exit_code == 0 ? "" : "  (exit status not 0)");
        peaks[name + (n == small ? " big" : " base")] = r.peak_rss_kib;
      }
    }
    for (const char* name : {"halvorn-scan", "halvorn-scan --no-cache"}) {
      const double ratio = static_cast<double>(peaks[std::string(name) + " big"]) /
                           static_cast<double>(std::max(1L, peaks[std::string(name) + " base"]));
      std::printf("  %s: peak memory %d files vs %d files -> %.2fx\n", name, small, base, ratio);
    }
  }

  if (own_dir && !opt.keep) fs::remove_all(opt.dir);
  return 0;
}
