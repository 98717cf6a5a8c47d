// bench_archives: scanning a tree of archives (every member unpacked in memory, hashed and looked
// up) against the floor of the same work done plainly, in one run so the ratios share the same
// conditions:
//
//   1. the folder scan on one worker, without the digest cache, against unpacking the same
//      archives to nothing with libarchive and hashing each member on one thread (target: at
//      most 1.2x), and on every core (target: ahead of the floor); `bsdtar -xOf` piped to
//      `sha256sum` for each archive is printed beside them as the outside peer;
//   2. halvorn-scan's peak memory over one archive that unpacks to 64 MiB and one that unpacks to
//      512 MiB (target: the larger costs at most 1.2x the smaller);
//   3. halvorn-scan over the tree with an empty digest cache against a repeat over the unchanged
//      tree, which takes what each archive holds from the cache and unpacks none.
//
// The archives are made with bsdtar from generated files (fixed seed). Every measurement runs
// --runs times, interleaved, and the best time counts.

#include <archive.h>
#include <archive_entry.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "detection/hashing.h"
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
  bool keep = false;
};

Options parse_args(int argc, char** argv) {
  Options o;
#ifdef HALVORN_SCAN_PROGRAM
  o.scanner = HALVORN_SCAN_PROGRAM;
#endif
  CLI::App cli("Scans of a tree of archives against unpacking and hashing them on one thread.",
               "bench_archives");
  cli.add_option("--dir", o.dir, "Work folder (default: a new folder under the temp directory)");
  cli.add_option("--runs", o.runs, "Repetitions of each measurement, best one counts")
      ->check(CLI::Range(1, 1000))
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

// Text-like bytes (a small alphabet), so that the archives compress about as documents do.
void write_text_file(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(p.parent_path());
  bench::FastRandom rng{seed};
  std::string block(std::size_t{1} << 16, '\0');
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    for (char& c : block) c = static_cast<char>('a' + rng.next() % 16);
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
  }
}

bool pack(const std::string& bsdtar, const fs::path& archive, const fs::path& from,
          const std::vector<std::string>& format) {
  std::vector<std::string> args{bsdtar};
  args.insert(args.end(), format.begin(), format.end());
  args.insert(args.end(), {"-cf", archive.string(), "-C", from.string(), "."});
  return bench::run_program(args).exit_code == 0;
}

// 24 zips, 6 tar.gz and 2 7z of 30 members each (16 KiB to 1 MiB of text), about 490 MiB
// unpacked. Archives already there are kept.
std::vector<fs::path> make_archive_tree(const std::string& bsdtar, const fs::path& dir) {
  std::vector<fs::path> archives;
  const fs::path tree = dir / "tree";
  for (int a = 0; a < 32; ++a) {
    const char* kind = a < 24 ? "zip" : a < 30 ? "tar.gz" : "7z";
    const fs::path archive =
        tree / ("set" + std::to_string(a / 8)) / ("a" + std::to_string(a) + "." + kind);
    archives.push_back(archive);
    if (fs::exists(archive)) continue;
    const fs::path src = dir / "src" / std::to_string(a);
    bench::FastRandom sizes{static_cast<std::uint64_t>(a) + 1};
    for (int m = 0; m < 30; ++m) {
      const std::uint64_t size =
          (std::uint64_t{16} << 10) + sizes.next() % (std::uint64_t{1} << 20);
      write_text_file(src / ("d" + std::to_string(m % 3)) / ("m" + std::to_string(m) + ".bin"),
                      size, static_cast<std::uint64_t>(a) * 100 + static_cast<std::uint64_t>(m));
    }
    fs::create_directories(archive.parent_path());
    const std::vector<std::string> format =
        a < 24   ? std::vector<std::string>{"--format", "zip"}
        : a < 30 ? std::vector<std::string>{"--format", "ustar", "-z"}
                 : std::vector<std::string>{"--format", "7zip"};
    if (!pack(bsdtar, archive, src, format)) {
      std::fprintf(stderr, "bench_archives: bsdtar could not make %s\n", archive.c_str());
      std::exit(1);
    }
    fs::remove_all(src);
  }
  return archives;
}

// The floor: each archive unpacked to nothing with libarchive, each member hashed, one thread.
std::uint64_t unpack_and_hash(const std::vector<fs::path>& archives) {
  std::uint64_t bytes = 0;
  std::vector<char> buffer(std::size_t{128} << 10);
  for (const fs::path& p : archives) {
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    archive_read_support_filter_all(a.get());
    archive_read_support_format_all(a.get());
    if (archive_read_open_filename(a.get(), p.c_str(), buffer.size()) != ARCHIVE_OK) std::exit(1);
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
      if (archive_entry_filetype(entry) != AE_IFREG) continue;
      halvorn::Sha256Stream sha;
      la_ssize_t n = 0;
      while ((n = archive_read_data(a.get(), buffer.data(), buffer.size())) > 0) {
        sha.update(buffer.data(), static_cast<std::size_t>(n));
        bytes += static_cast<std::uint64_t>(n);
      }
      if (!sha.finish()) std::exit(1);
    }
  }
  return bytes;
}

halvorn::ScanReport scan(const halvorn::AppHandle& app, const fs::path& root, unsigned workers) {
  halvorn::ScanOptions options;
  options.roots = {root};
  options.workers = workers;
  options.use_cache = false;
  options.use_allowlist = false;
  auto report = halvorn::run_scan(app, options);
  if (report.outcome != halvorn::ScanOutcome::kCompleted) {
    std::fprintf(stderr, "bench_archives: the scan did not complete: %s\n", report.error.c_str());
    std::exit(1);
  }
  return report;
}

// One archive holding one member of `size` bytes of text.
fs::path single_archive(const std::string& bsdtar, const fs::path& dir, const std::string& name,
                        std::uint64_t size) {
  const fs::path archive = dir / name / (name + ".zip");
  if (fs::exists(archive)) return archive.parent_path();
  const fs::path src = dir / "src" / name;
  write_text_file(src / "big.bin", size, size);
  fs::create_directories(archive.parent_path());
  if (!pack(bsdtar, archive, src, {"--format", "zip"})) std::exit(1);
  fs::remove_all(src);
  return archive.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = bench::run_measuring_helper(argc, argv)) return *status;
  Options opt = parse_args(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::warn_if_not_optimised();
  const auto bsdtar = bench::find_program("bsdtar");
  if (!bsdtar) {
    std::fprintf(stderr, "bench_archives: needs bsdtar (libarchive-tools) to make the archives\n");
    return 1;
  }
  const bool own_dir = opt.dir.empty();
  opt.dir = bench::work_folder(opt.dir, "bench-archives");
  if (opt.dir.empty()) return 1;
  opt.dir = fs::canonical(opt.dir);
  std::printf("work folder: %s; %u cores\n", opt.dir.c_str(), std::thread::hardware_concurrency());
  halvorn::set_log_capture([](halvorn::LogStream, std::string_view) {});
  ::setenv("HOME", opt.dir.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (opt.dir / "cache").c_str(), 1);

  const auto archives = make_archive_tree(*bsdtar, opt.dir);
  std::uint64_t archive_bytes = 0;
  for (const auto& a : archives) {
    archive_bytes += fs::file_size(a);
    bench::warm(a);
  }
  halvorn::testing::ThreatServer server;
  halvorn::AppHandle app;
  app.threat_api = server.settings();

  Row floor("libarchive unpack + SHA-256, 1 thread");
  Row one("folder scan, 1 worker");
  Row all("folder scan, every core");
  Row peer("bsdtar -xOf | sha256sum, each archive");
  std::uint64_t unpacked = 0;
  halvorn::ScanReport report;
  for (int r = 0; r < opt.runs; ++r) {
    floor.take(seconds([&] { unpacked = unpack_and_hash(archives); }));
    one.take(seconds([&] { report = scan(app, opt.dir / "tree", 1); }));
    all.take(seconds([&] { scan(app, opt.dir / "tree", 0); }));
    const auto sha256sum = bench::find_program("sha256sum");
    if (!sha256sum) {
      peer.skip("sha256sum not found");
      continue;
    }
    peer.take(seconds([&] {
      for (const auto& a : archives) {
        bench::run_program({"/bin/sh", "-c", "\"$0\" -xOf \"$1\" | \"$2\" >/dev/null", *bsdtar,
                            a.string(), *sha256sum});
      }
    }));
  }
  std::printf(
      "\n1. %zu archives, %.1f MiB on disk, %.1f MiB unpacked; the scan checked %llu members\n",
      archives.size(), static_cast<double>(archive_bytes) / (1 << 20),
      static_cast<double>(unpacked) / (1 << 20),
      static_cast<unsigned long long>(report.archive_members));
  bench::print_rows({floor, one, all, peer}, floor, static_cast<double>(unpacked));
  const double ratio_one = one.best / floor.best;
  const double ratio_all = all.best / floor.best;
  std::printf("target: scan on 1 worker <= 1.20x the floor: %.2fx %s\n", ratio_one,
              bench::verdict(ratio_one <= 1.2));
  std::printf("target: scan on every core ahead of the floor: %.2fx %s\n", ratio_all,
              bench::verdict(ratio_all < 1.0));

  std::printf("\n2. halvorn-scan's peak memory over one archive, by what it unpacks to\n");
  if (opt.scanner.empty() || !fs::exists(opt.scanner)) {
    std::printf("  skipped: no halvorn-scan program (--scanner)\n");
  } else {
    const fs::path small = single_archive(*bsdtar, opt.dir, "unpacks-64M", std::uint64_t{64} << 20);
    const fs::path large =
        single_archive(*bsdtar, opt.dir, "unpacks-512M", std::uint64_t{512} << 20);
    long peaks[2] = {0, 0};
    int i = 0;
    for (const fs::path& folder : {small, large}) {
      const auto run = bench::run_program_measured({opt.scanner.string(), "--quiet", "--no-cache",
                                                    "--url", server.base_url(), folder.string()});
      peaks[i++] = run.peak_rss_kib;
      std::printf("  %-20s exit %d, peak %.1f MiB\n", folder.filename().c_str(), run.exit_code,
                  static_cast<double>(run.peak_rss_kib) / 1024.0);
    }
    const double grow =
        peaks[0] > 0 ? static_cast<double>(peaks[1]) / static_cast<double>(peaks[0]) : 0;
    std::printf("target: 8x the unpacked bytes costs <= 1.2x the memory: %.2fx %s\n", grow,
                bench::verdict(grow > 0 && grow <= 1.2));
  }

  std::printf("\n3. halvorn-scan over the tree: empty digest cache, then a repeat\n");
  if (opt.scanner.empty() || !fs::exists(opt.scanner)) {
    std::printf("  skipped: no halvorn-scan program (--scanner)\n");
  } else {
    Row first("first scan, empty cache");
    Row repeat("repeat scan, unchanged tree");
    const fs::path summary = opt.dir / "repeat.json";
    const std::vector<std::string> command{opt.scanner.string(), "--json", "--url",
                                           server.base_url(), (opt.dir / "tree").string()};
    for (int r = 0; r < opt.runs; ++r) {
      fs::remove_all(opt.dir / "cache");
      first.take(seconds([&] { bench::run_program(command); }));
      repeat.take(seconds([&] { bench::run_program(command, summary.string()); }));
    }
    std::ifstream in(summary);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    const auto parsed = nlohmann::json::parse(last, nullptr, false);
    const auto from_cache = parsed.is_object() ? parsed.value("archives_from_cache", -1) : -1;
    bench::print_rows({first, repeat}, first, static_cast<double>(unpacked));
    std::printf("repeat: %d of %zu archives from the cache; first / repeat: %.1fx\n", from_cache,
                archives.size(), first.best / repeat.best);
  }
  if (own_dir && !opt.keep) fs::remove_all(opt.dir);
  return 0;
}
