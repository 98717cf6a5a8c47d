/*
 * Supplies the steps the benchmark programs share: building test files, loading or dropping the
 * page cache, hashing with plain reads, running other programs and printing timings. A benchmark
 * gets a folder, fills it with generated files, wraps each measured step in a timer and prints the
 * best times as rows. Peak memory takes a detour in which the benchmark starts itself again as a
 * small helper, so its main must offer its arguments to the helper entry before parsing them.
 * Random choices come from fixed seeds, so repeated runs see the same tree.
 */
#include "bench_util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>

extern char** environ;

namespace fs = std::filesystem;

namespace bench {

void warn_if_not_optimised() {
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__)
  std::printf(
      "WARNING: built without optimisation or with sanitizers; figures are not meaningful\n");
#endif
}

// Returns an empty path on failure, after printing the reason, so callers must test for that
// before building paths on it.
fs::path work_folder(const fs::path& dir, const std::string& prefix) {
  if (dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return {};
    }
    return pattern;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
    return {};
  }
  return dir;
}

void write_random_file(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  FastRandom rng{seed};
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t left = size;
  while (left > 0) {
    for (auto& w : block) w = rng.next();
    // The last write is cut to what is left: 1.5 MiB goes out as 1 MiB and then 512 KiB.
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  // A failed write leaves the stream in its failed state, so one test after the loop covers every
  // block.
  if (!out) {
    std::cerr << "bench: cannot write " << p << "\n";
    std::exit(1);
  }
}

void warm(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// Returns the digest as lower-case hex, or an empty string if the file cannot be opened. The block
// size must not be 0, because a zero-length read looks like the end of the file.
std::string evp_loop(const fs::path& p, std::size_t block, bool sequential_hint) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return {};
  if (sequential_hint) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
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
    // High half first: byte 0xa7 becomes "a7".
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The <= lets a trailing colon count as an empty entry, which means the current folder. With
  // "/bin:" the second pass starts at 5, equal to the size, and looks in ".".
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Waits for the program to end. argv must not be empty, and argv[0] must be a path because
// posix_spawn does not search PATH. An exit code of -1 also stands for a program ended by a
// signal.
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& out_file) {
  ProgramRun result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peak_rss_kib = usage.ru_maxrss;
  return result;
}

namespace {
constexpr const char* kHelperFlag = "--run-measured-helper";
}

// On Linux a spawned child's peak figure can start from the memory of the process that spawned it.
// Going through a freshly started helper keeps the benchmark's own buffers out of the result,
// which comes back through a small file.
ProgramRun run_program_measured(const std::vector<std::string>& argv) {
  const fs::path figure =
      fs::temp_directory_path() / ("bench-peak-" + std::to_string(::getpid()) + ".txt");
  std::vector<std::string> helper{fs::read_symlink("/proc/self/exe").string(), kHelperFlag,
                                  figure.string()};
  helper.insert(helper.end(), argv.begin(), argv.end());
  ProgramRun result;
  result.exit_code = run_program(helper).exit_code;
  std::ifstream in(figure);
  // No readable figure means the helper did not finish its job, so the run counts as failed
  // whatever its exit status.
  if (!(in >> result.peak_rss_kib)) result.exit_code = -1;
  fs::remove(figure);
  return result;
}

// Expects the flag, the figure file and then the program with its arguments. Returns nothing for
// an ordinary start, otherwise the status main must exit with.
std::optional<int> run_measuring_helper(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != kHelperFlag) return std::nullopt;
  const ProgramRun r = run_program(std::vector<std::string>(argv + 3, argv + argc));
  std::ofstream(argv[2]) << r.peak_rss_kib << "\n";
  return r.exit_code < 0 ? 125 : r.exit_code;
}

double seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Unwritten pages cannot be dropped, hence the sync first. The flush makes the kernel accept or
// refuse the write before the stream is tested.
bool drop_page_cache() {
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  if (!f) return false;
  f << "3\n";
  f.flush();
  return static_cast<bool>(f);
}

// The last column is time relative to ours, so above 1 is slower: 3 s against 2 s prints 1.50x.
void print_rows(const std::vector<Row>& rows, const Row& ours, double bytes) {
  std::printf("  %-40s %10s %10s %14s\n", "", "seconds", "GB/s", "this vs ours");
  for (const auto& r : rows) {
    if (r.skipped) {
      std::printf("  %-40s %s\n", r.name.c_str(), r.note.c_str());
      continue;
    }
    std::printf("  %-40s %10.3f %10.3f %13.2fx\n", r.name.c_str(), r.best, bytes / r.best / 1e9,
                r.best / ours.best);
  }
}

// Sizes and paths come from one generator, so adding, removing or reordering a draw changes every
// later file.
std::vector<TreeFile> make_bench_tree(const fs::path& home) {
  std::mt19937_64 rng(20261215);
  std::vector<TreeFile> files;
  const char* folders[] = {"Downloads", "Documents", "Desktop"};
  const auto rel_path = [&](int i) {
    fs::path p = folders[i % 3];
    const int depth = static_cast<int>(rng() % 3);  // levels 1..3, within the full scan's reach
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
    files.push_back(TreeFile{rel_path(i), size});
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path p = home / files[i].rel;
    std::error_code ec;
    // A file of the right size is kept, so a reused folder costs no rewriting; contents are not
    // compared.
    if (!fs::exists(p) || fs::file_size(p, ec) != files[i].size) {
      write_random_file(p, files[i].size, 1000 + i);
    }
  }
  return files;
}

}  // namespace bench
