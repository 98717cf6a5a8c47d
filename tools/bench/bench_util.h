#pragma once
// What the scan benches share: reproducible files, the hashing floor, running other programs and
// timing. Measures only; nothing here is part of the product.

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {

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

// How a figure stands against its target, as every bench prints it.
inline const char* verdict(bool met) {
  return met ? "MET" : "NOT MET";
}

// Says so first when this build's figures mean nothing (no optimisation, or sanitizers).
void warn_if_not_optimised();

// The work folder: `dir`, made if missing, or a new folder named `prefix`-XXXXXX under the temp
// directory when `dir` is empty. Empty when it cannot be made (the reason is printed).
std::filesystem::path work_folder(const std::filesystem::path& dir, const std::string& prefix);

void write_random_file(const std::filesystem::path& p, std::uint64_t size, std::uint64_t seed);

// Reads a file to the end so that the next measurement finds it in the page cache.
void warm(const std::filesystem::path& p);

// SHA-256 of a file read `block` bytes at a time, optionally with a sequential-read hint: the
// least work any digest of a file needs with that read pattern.
std::string evp_loop(const std::filesystem::path& p, std::size_t block,
                     bool sequential_hint = false);

std::optional<std::string> find_program(const std::string& name);

struct ProgramRun {
  int exit_code = -1;  // -1: not started or ended by a signal
  long peak_rss_kib = 0;
};

// Runs a program with its output sent to `out_file` (or discarded) and waits for it. Its peak
// memory counts this process's memory at the start too (see run_program_measured).
ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::string& out_file = "/dev/null");

// The same with a true peak memory figure. A child's peak counts the copy of its parent it ran
// in before exec, so a large bench would show its own size; the program is started instead by a
// fresh, small copy of this bench, which passes the figure on. The bench's main() must call
// run_measuring_helper first.
ProgramRun run_program_measured(const std::vector<std::string>& argv);

// When this process was started by run_program_measured: runs the program, writes its figure
// and returns the exit status to end with; otherwise nullopt.
std::optional<int> run_measuring_helper(int argc, char** argv);

double seconds(const std::function<void()>& fn);

// Empties the page cache (after writing back dirty pages). False when the system refuses,
// which it does for anybody but root.
bool drop_page_cache();

// One line of a result table; the best (lowest) time of its runs counts.
struct Row {
  explicit Row(std::string n) : name(std::move(n)) {}
  void skip(std::string why) {
    skipped = true;
    note = std::move(why);
  }
  void take(double s) { best = s < best ? s : best; }
  std::string name;
  double best = 1e300;
  bool skipped = false;
  std::string note;
};

// Seconds, GB/s over `bytes`, and each row's time against `ours`.
void print_rows(const std::vector<Row>& rows, const Row& ours, double bytes);

// One generated file of a bench tree.
struct TreeFile {
  std::filesystem::path rel;
  std::uint64_t size;
};

// The bench tree under `home` (fixed seed, about 1.2 GiB): 500 files over Downloads, Documents
// and Desktop, one to three levels deep: 470 documents of 4-64 KiB, 24 files of 1-20 MiB and 6
// of 100-200 MiB. Files already there with the right size are kept.
std::vector<TreeFile> make_bench_tree(const std::filesystem::path& home);

}  // namespace bench
