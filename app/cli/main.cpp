// halvorn-scan: checks the files under the given paths against the hash-check service and
// prints every detection. Exit status: 0 nothing found, 1 threats found, 2 something could not
// be checked (and nothing was found). It never moves or deletes a file.

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvorn/app.h"
#include "halvorn/build_settings.h"
#include "halvorn/log.h"
#include "halvorn/scan.h"
#include "halvorn/text.h"
#include "progress_line.h"

namespace fs = std::filesystem;
using halvorn::OrderedJson;

namespace {

constexpr int kClean = 0;
constexpr int kThreats = 1;
constexpr int kNotChecked = 2;

const char* const kFooter = R"(Exit status:
  0  every file was checked and none is a threat
  1  at least one threat was found
  2  no threat was found, but something could not be checked: the service could not be
     reached or answered badly, a path could not be read, an archive member could not be
     unpacked (encrypted, damaged, past a limit), or the scan was interrupted
Nothing is ever moved or deleted; act on detections in Halvorn Antivirus.)";

// Paths may hold bytes that are not UTF-8; the JSON output replaces them instead of failing,
// and gives every path's exact bytes beside it (add_json_path).
std::string json_line(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// A path as JSON text: two names that are not UTF-8 can read the same, so a script that acts on
// a path takes its bytes from `path_bytes`.
void add_json_path(OrderedJson& line, const fs::path& path) {
  line["path"] = path.native();
  line["path_bytes"] = halvorn::base64_bytes(path.native());
}

// File names and the service's texts reach a terminal: a name must not move the cursor, hide
// text or forge a line of its own.
std::string shown(std::string_view text) {
  return halvorn::printable_or_quoted(text);
}

// Accepts "500", "20K", "10M", "2G" (powers of 1024).
std::optional<std::uint64_t> parse_size(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  unsigned long long n = 0;
  try {
    n = std::stoull(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (text[0] == '-') return std::nullopt;
  std::string suffix = text.substr(used);
  std::uint64_t mult = 1;
  if (suffix == "" || suffix == "B") {
    mult = 1;
  } else if (suffix == "K" || suffix == "KiB" || suffix == "k") {
    mult = 1ULL << 10;
  } else if (suffix == "M" || suffix == "MiB") {
    mult = 1ULL << 20;
  } else if (suffix == "G" || suffix == "GiB") {
    mult = 1ULL << 30;
  } else {
    return std::nullopt;
  }
  if (n > UINT64_MAX / mult) return std::nullopt;
  return n * mult;
}

struct Counts {
  std::atomic<std::uint64_t> current{0};
  std::atomic<std::uint64_t> total{0};
};

// Exactly one of the normal end and the interrupt path prints the summary.
std::atomic<bool> g_summary_claimed{false};

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int scan_main(int argc, char** argv) {
  CLI::App app{"Checks files against the Halvorn hash-check service and lists the threats.",
               "halvorn-scan"};
  app.footer(kFooter);
  std::vector<std::string> paths;
  unsigned workers = 0;
  bool json = false;
  std::vector<std::string> excludes;
  std::string max_size_text;
  bool no_cache = false;
  bool quiet = false;
  bool ignore_allowlist = false;
  bool no_archives = false;
  unsigned archive_depth = halvorn::ScanOptions{}.archive_depth;
  std::string url = halvorn::build_settings::kHashCheckBaseUrl;
  app.add_option("PATH", paths,
                 "Files or folders to scan (folders are walked; links inside "
                 "them are not followed)")
      ->required();
  app.add_option("-j,--workers", workers, "Hashing threads (default: one per core)")
      ->check(CLI::Range(1u, 256u));
  app.add_flag("--json", json, "Print one JSON object per detection and a final summary object");
  app.add_option("-x,--exclude", excludes,
                 "Leave out entries matching this shell pattern (a pattern without '/' matches "
                 "names, one with '/' whole paths); repeatable")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--max-size", max_size_text,
                 "Leave out files larger than this (e.g. 500, 20K, 10M, 2G)");
  app.add_flag("--no-cache", no_cache, "Read every file again instead of using cached digests");
  app.add_flag("-q,--quiet", quiet,
               "Print detections only: no progress, unreadable paths or summary text");
  app.add_flag("--ignore-allowlist", ignore_allowlist,
               "Also check and report files whose digest was allowed in the app");
  app.add_flag("--no-archives", no_archives,
               "Check archives and compressed files as files only, without looking inside");
  app.add_option("--archive-depth", archive_depth,
                 "Look into archives inside archives down to this many levels (default: 3)")
      ->check(CLI::Range(1u, 16u));
  app.add_option("--url", url, "Origin of the hash-check service (default: this build's)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kNotChecked;
  }

  halvorn::ScanOptions options;
  options.label = "Command-line scan";
  options.workers = workers;
  options.exclude_globs = excludes;
  options.use_cache = !no_cache;
  options.use_allowlist = !ignore_allowlist;
  options.look_in_archives = !no_archives;
  options.archive_depth = archive_depth;
  if (!max_size_text.empty()) {
    auto limit = parse_size(max_size_text);
    if (!limit) {
      std::cerr << "halvorn-scan: --max-size: not a size: " << max_size_text << "\n";
      return kNotChecked;
    }
    options.max_file_bytes = limit;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) {
    std::cerr << "halvorn-scan: no hash-check service address (use --url)\n";
    return kNotChecked;
  }
  for (const auto& p : paths) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    options.roots.push_back(ec ? fs::path(p) : abs.lexically_normal());
  }

  // The core's own log lines would mix with the output a script reads.
  halvorn::set_log_capture([](halvorn::LogStream, std::string_view) {});

  if (options.use_allowlist) halvorn::load_scan_allowlist();

  halvorn::AppHandle handle;
  handle.threat_api.base_url = url;

  // Ctrl+C and termination are taken by a thread of their own, so the scan can be stopped even
  // while it waits for the service. SIGUSR1, which only this program sends to that thread,
  // wakes it when the scan is over, so the program ends as soon as its work does.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const bool show_progress = !quiet && ::isatty(STDERR_FILENO) == 1;
  halvorn::cli::ProgressLine progress(STDERR_FILENO);
  std::mutex progress_mu;
  Counts counts;
  halvorn::CancelToken cancel;
  std::atomic<bool> scan_done{false};
  std::atomic<bool> interrupted{false};
  std::mutex done_mu;
  std::condition_variable done_cv;

  // `threats`: found before the interrupt, in requests the service had already answered.
  auto print_interrupted_summary = [&](std::size_t threats) {
    if (show_progress) {
      std::lock_guard lock(progress_mu);
      progress.clear();
    }
    const std::uint64_t checked = counts.current.load();
    const std::uint64_t total = counts.total.load();
    const int status = threats > 0 ? kThreats : kNotChecked;
    if (json) {
      OrderedJson s{{"type", "summary"},  {"outcome", "interrupted"},
                    {"files", total},     {"files_started", checked},
                    {"threats", threats}, {"exit_status", status}};
      write_out(json_line(s) + "\n");
    } else if (!quiet) {
      std::cerr << "halvorn-scan: interrupted after " << checked << " of " << total << " files; ";
      if (threats == 0) {
        std::cerr << "no verdicts were received\n";
      } else {
        std::cerr << threats << " threat(s) found in the files checked before it\n";
      }
    }
    return status;
  };

  std::thread signal_thread;
  // Whatever way this function is left, the signal thread ends first (a running thread's
  // destructor would abort the program).
  struct EndSignalThread {
    std::atomic<bool>& done;
    std::thread& thread;
    ~EndSignalThread() {
      done.store(true);
      if (thread.joinable()) {
        pthread_kill(thread.native_handle(), SIGUSR1);
        thread.join();
      }
    }
  } end_signal_thread{scan_done, signal_thread};
  signal_thread = std::thread([&] {
    while (!scan_done.load()) {
      const int sig = sigwaitinfo(&stop_signals, nullptr);
      if (sig != SIGINT && sig != SIGTERM) continue;
      interrupted.store(true);
      cancel.cancel();
      // Hashing stops at the next file; a lookup in flight cannot be cut short, so it is left.
      std::unique_lock lock(done_mu);
      if (done_cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return scan_done.load(); }))
        return;
      if (g_summary_claimed.exchange(true)) return;
      print_interrupted_summary(0);
      std::_Exit(kNotChecked);
    }
  });

  halvorn::ScanCallbacks callbacks;
  callbacks.progress = [&](const halvorn::ScanProgress& p) {
    counts.current.store(p.current);
    counts.total.store(p.total);
    if (show_progress) {
      std::lock_guard lock(progress_mu);
      progress.update(p.current, p.total, p.bytes_done, p.bytes_total);
    }
  };

  halvorn::ScanReport report = halvorn::run_scan(handle, options, callbacks, cancel);
  {
    std::lock_guard lock(done_mu);
    scan_done.store(true);
  }
  done_cv.notify_all();
  if (g_summary_claimed.exchange(true)) {
    // The interrupt path is printing and exiting.
    signal_thread.join();
    return kNotChecked;
  }
  pthread_kill(signal_thread.native_handle(), SIGUSR1);
  signal_thread.join();
  if (show_progress) progress.clear();

  for (const auto& d : report.detections) {
    if (json) {
      OrderedJson line{{"type", "detection"}};
      add_json_path(line, d.path);
      // Inside an archive: the archive is `path` (what a script acts on), the threat's place in
      // it is `member`, and `sha256` is the archive's.
      if (!d.member.empty()) line["member"] = d.member;
      line["name"] = d.name;
      line["sha256"] = d.sha256;
      write_out(json_line(line) + "\n");
    } else if (d.member.empty()) {
      write_out(shown(d.path.native()) + ": " + shown(d.name) + "\n");
    } else {
      write_out(shown(d.path.native()) + " \xE2\x80\xBA " + shown(d.member) + ": " + shown(d.name) +
                "\n");
    }
  }
  if (interrupted.load() || report.outcome == halvorn::ScanOutcome::kCancelled) {
    return print_interrupted_summary(report.detections.size());
  }
  if (!quiet && !json) {
    for (const auto& u : report.unreadable) {
      std::cerr << "halvorn-scan: cannot read: " << shown(u.native()) << "\n";
    }
  }

  const bool failed = report.outcome == halvorn::ScanOutcome::kFailed;
  int status = kClean;
  if (!report.detections.empty()) {
    status = kThreats;
  } else if (failed || !report.unreadable.empty() || report.archive_not_checked.total() > 0) {
    status = kNotChecked;
  }

  if (json) {
    OrderedJson unreadable = OrderedJson::array();
    OrderedJson unreadable_path_bytes = OrderedJson::array();
    for (const auto& u : report.unreadable) {
      unreadable.push_back(u.native());
      unreadable_path_bytes.push_back(halvorn::base64_bytes(u.native()));
    }
    OrderedJson s{{"type", "summary"},
                  {"outcome", failed ? "failed" : "completed"},
                  {"files", report.files_collected},
                  {"files_hashed", report.files_hashed},
                  {"cache_hits", report.cache_hits},
                  {"bytes_hashed", report.bytes_hashed},
                  {"threats", report.detections.size()},
                  {"excluded", report.excluded},
                  {"allowed", report.allowed},
                  {"over_size", report.not_checked.over_size},
                  {"unreadable", unreadable},
                  {"unreadable_path_bytes", unreadable_path_bytes},
                  {"archives", report.archives_opened},
                  {"archive_members", report.archive_members},
                  {"archive_members_not_checked",
                   {{"encrypted", report.archive_not_checked.encrypted},
                    {"damaged", report.archive_not_checked.damaged},
                    {"too_large", report.archive_not_checked.too_large},
                    {"too_many", report.archive_not_checked.too_many},
                    {"too_deep", report.archive_not_checked.too_deep}}},
                  {"exit_status", status}};
    if (failed) s["error"] = report.error;
    write_out(json_line(s) + "\n");
  } else if (!quiet) {
    if (failed)
      std::cerr << "halvorn-scan: the files could not be checked: " << shown(report.error) << "\n";
    std::cerr << report.files_collected << " files, " << report.files_hashed << " hashed ("
              << report.cache_hits << " from the cache), "
              << halvorn::cli::human_bytes(static_cast<double>(report.bytes_hashed)) << " read, "
              << report.detections.size() << " threat(s)";
    if (report.excluded > 0) std::cerr << ", " << report.excluded << " excluded";
    if (report.not_checked.over_size > 0)
      std::cerr << ", " << report.not_checked.over_size << " over the size limit";
    if (report.allowed > 0) std::cerr << ", " << report.allowed << " allowed";
    if (!report.unreadable.empty()) std::cerr << ", " << report.unreadable.size() << " unreadable";
    if (report.archives_opened > 0) {
      std::cerr << ", " << report.archive_members << " member(s) of " << report.archives_opened
                << " archive(s) checked";
    }
    std::cerr << "\n";
    for (const std::string& sentence :
         halvorn::archive_not_checked_sentences(report.archive_not_checked)) {
      std::cerr << sentence << "\n";
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Anything thrown past the scan (memory exhausted, a standard stream that failed) still means
  // the files were not all checked: the documented status and a reason, never an abort.
  try {
    return scan_main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "halvorn-scan: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "halvorn-scan: unexpected error\n";
  }
  return kNotChecked;
}
