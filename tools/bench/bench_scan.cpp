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
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "halvorn/log.h"
#include "detection/hashing.h"
#include "scan/scan_driver.h"
#include "scan/scan_targets.h"
#include "support/threat_server.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  fs::path dir;
  std::uint64_t big_bytes = 1ull << 30;
  int runs = 3;
  bool keep = false;
};

[[noreturn]] void usage() {
  std::cerr << "usage: bench_scan [--dir DIR] [--big-mib N] [--runs N] [--keep]\n"
               "  --dir DIR    work folder (default: a new folder under the temp directory)\n"
               "  --big-mib N  size of the single-file hashing test (default 1024)\n"
               "  --runs N     repetitions of each measurement, best one counts (default 3)\n"
               "  --keep       leave the generated files in place\n";
  std::exit(2);
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--dir") {
      o.dir = next();
    } else if (a == "--big-mib") {
      o.big_bytes = std::stoull(next()) << 20;
    } else if (a == "--runs") {
      o.runs = std::max(1, std::stoi(next()));
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      usage();
    }
  }
  return o;
}

// Incompressible, reproducible bytes, quickly.
struct FastRandom {
  std::uint64_t s;
  std::uint64_t next() {
    s += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

void write_random_file(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  FastRandom rng{seed};
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t left = size;
  while (left > 0) {
    for (auto& w : block) w = rng.next();
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) {
    std::cerr << "bench_scan: cannot write " << p << "\n";
    std::exit(1);
  }
}

// Reads a file to the end so that every measurement finds it in the page cache.
void warm(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// The floor: the least work any SHA-256 of a file needs with reads of `block` bytes.
std::string evp_loop(const fs::path& p, std::size_t block) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(block);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Runs a program with its output sent to `out_file` (or discarded); returns the exit code.
int run_program(const std::vector<std::string>& argv, const std::string& out_file = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Row {
  explicit Row(std::string n) : name(std::move(n)) {}
  void skip(std::string why) {
    skipped = true;
    note = std::move(why);
  }
  std::string name;
  double best = 1e300;
  bool skipped = false;
  std::string note;
};

void print_rows(const std::vector<Row>& rows, const Row& ours, double bytes) {
  std::printf("  %-34s %10s %10s %14s\n", "", "seconds", "GB/s", "ours vs this");
  for (const auto& r : rows) {
    if (r.skipped) {
      std::printf("  %-34s %s\n", r.name.c_str(), r.note.c_str());
      continue;
    }
    std::printf("  %-34s %10.3f %10.3f %13.2fx\n", r.name.c_str(), r.best, bytes / r.best / 1e9,
                r.best / ours.best);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse_args(argc, argv);
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__)
  std::printf("WARNING: built without optimisation or with sanitizers; figures are not meaningful\n");
#endif
  const bool own_dir = opt.dir.empty();
  if (own_dir) {
    std::string pattern = (fs::temp_directory_path() / "bench-scan-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    opt.dir = pattern;
  }
  fs::create_directories(opt.dir);
  std::printf("work folder: %s\n", opt.dir.c_str());
  halvorn::set_log_capture([](halvorn::LogStream, std::string_view) {});  // the scan's own lines

  // ---- 1. one big file ----
  const fs::path big = opt.dir / "big.bin";
  if (!fs::exists(big) || fs::file_size(big) != opt.big_bytes) write_random_file(big, opt.big_bytes, 1);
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
      ours.best = std::min(ours.best, seconds([&] { d = halvorn::sha256_of_file(big).value_or(""); }));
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
    if (openssl) dgst.best = std::min(dgst.best, seconds([&] { run_program({*openssl, "dgst", "-sha256", big}); }));
    if (sha256sum) sum.best = std::min(sum.best, seconds([&] { run_program({*sha256sum, big}); }));
  }
  std::printf("\n1. SHA-256 of one page-cached file, %.0f MiB, best of %d\n",
              static_cast<double>(opt.big_bytes) / (1 << 20), opt.runs);
  print_rows({ours, floor8, floor1m, dgst, sum}, ours, static_cast<double>(opt.big_bytes));
  std::printf("  target: ours >= 0.95x the 8 KiB floor -> %.3fx %s\n", floor8.best / ours.best,
              floor8.best / ours.best >= 0.95 ? "MET" : "NOT MET");

  // ---- 2. the full scan over a generated tree ----
  const fs::path home = opt.dir / "home";
  std::mt19937_64 rng(20261215);
  struct Spec {
    fs::path rel;
    std::uint64_t size;
  };
  std::vector<Spec> specs;
  const char* folders[] = {"Downloads", "Documents", "Desktop"};
  const auto rel_path = [&](int i) {
    fs::path p = folders[i % 3];
    const int depth = static_cast<int>(rng() % 3);  // levels 1..3, all within the full scan's reach
    for (int k = 0; k < depth; ++k) p /= "sub" + std::to_string(rng() % 4);
    return p / ("file" + std::to_string(i) + ".dat");
  };
  for (int i = 0; i < 500; ++i) {
    std::uint64_t size;
    if (i < 6) {
      size = (100ull << 20) + rng() % ((100ull << 20) + 1);  // 100-200 MiB
    } else if (i < 30) {
      size = (1ull << 20) + rng() % ((19ull << 20) + 1);  // 1-20 MiB
    } else {
      size = (4ull << 10) + rng() % ((60ull << 10) + 1);  // 4-64 KiB
    }
    specs.push_back(Spec{rel_path(i), size});
  }
  std::uint64_t tree_bytes = 0;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const fs::path p = home / specs[i].rel;
    if (!fs::exists(p) || fs::file_size(p) != specs[i].size) write_random_file(p, specs[i].size, 1000 + i);
    tree_bytes += specs[i].size;
    warm(p);
  }
  ::setenv("HOME", home.c_str(), 1);

  // A few files are known threats, so every tool has something to find.
  halvorn::testing::ThreatServer server;
  std::vector<fs::path> threat_files{home / specs[7].rel, home / specs[100].rel, home / specs[400].rel};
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

  Row scan("full scan (collect + hash + lookup)");
  Row scan_floor("EVP loop, 8 KiB reads, same files");
  Row clam("clamscan, hash-only database");
  if (!clamscan) clam.skip("skipped: clamscan not found (apt-get install clamav)");
  std::size_t scanned = 0;
  for (int run = 0; run < opt.runs; ++run) {
    const auto run_scan = [&] {
      scan.best = std::min(scan.best, seconds([&] {
        const auto paths = halvorn::collect_paths(3, 500, true, true, 209715200);
        scanned = paths.size();
        if (!halvorn::run_hash_lookup_scan(app, paths, "Full scan").ok()) {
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
        rc = run_program({*clamscan, "--no-summary", "--database=" + db.string(),
                          "--max-filesize=4000M", "--max-scansize=4000M",
                          "--file-list=" + list.string()},
                         clam_out.string());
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
  print_rows({scan, scan_floor, clam}, scan, static_cast<double>(tree_bytes));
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
