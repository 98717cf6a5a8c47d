/*
 * Renders a scan for people or for scripts. Detections and JSON summaries go to standard output,
 * while the progress line and the text summaries go to standard error. While the scan runs, its
 * threads leave the newest counts in two atomics and draw the line under a mutex; the summary of
 * an interrupted scan takes its counts from those atomics, since it is given no report. After a
 * scan that ran to its end, the caller clears the line, prints the detections and then the
 * summary, with the status worked out by exit_status.
 */
#include "scan_output.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "halvorn/text.h"

namespace fs = std::filesystem;

namespace halvorn::cli {
namespace {

// Paths may hold bytes that are not UTF-8; the JSON output replaces them instead of failing,
// and gives every path's exact bytes beside it (add_json_path).
std::string json_line(const OrderedJson& j) {
  // An indent of -1 keeps the object on one line, and line breaks inside strings are escaped, so a
  // script can read one object per line.
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// A path as JSON text: two names that are not UTF-8 can read the same, so a script that acts on
// a path takes its bytes from `path_bytes`.
void add_json_path(OrderedJson& line, const fs::path& path) {
  line["path"] = path.native();
  line["path_bytes"] = base64_bytes(path.native());
}

// File names and the service's texts reach a terminal: a name must not move the cursor, hide
// text or forge a line of its own.
std::string shown(std::string_view text) {
  return printable_or_quoted(text);
}

void write_out(const std::string& text) {
  // Flushed after each record, because the interrupt side ends the program with std::_Exit, which
  // need not write out what stdio still holds.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int exit_status(const ScanReport& report) {
  // A threat outranks whatever could not be checked: one detection and five unreadable paths give
  // 1, not 2. Files left out by a pattern or by the size limit do not change the status. A
  // cancelled outcome is not looked at here; the caller sends that case to `interrupted`.
  if (!report.detections.empty()) return kThreats;
  if (report.outcome == ScanOutcome::kFailed || !report.unreadable.empty() ||
      report.archive_not_checked.total() > 0) {
    return kNotChecked;
  }
  return kClean;
}

// Whether to draw is decided once, so with standard error redirected to a file no escape sequences
// end up in it. JSON output does not turn the line off, as it goes to the other stream.
ScanOutput::ScanOutput(OutputStyle style)
    : style_(style),
      show_progress_(!style.quiet && ::isatty(STDERR_FILENO) == 1),
      line_(STDERR_FILENO) {}

void ScanOutput::progress(const ScanProgress& p) {
  // Stored even when no line is shown, because `interrupted` reports these numbers in every style
  // that prints a summary.
  current_.store(p.current);
  total_.store(p.total);
  if (show_progress_) {
    std::lock_guard lock(line_mu_);
    line_.update(p.current, p.total, p.bytes_done, p.bytes_total);
  }
}

void ScanOutput::clear_progress() {
  if (!show_progress_) return;
  // ProgressLine has no lock of its own; without this one, clearing from the interrupt side could
  // collide with an update from a scan thread.
  std::lock_guard lock(line_mu_);
  line_.clear();
}

void ScanOutput::detections(const ScanReport& report) {
  for (const auto& d : report.detections) {
    if (style_.json) {
      OrderedJson line{{"type", "detection"}};
      add_json_path(line, d.path);
      // Inside an archive: the archive is `path` (what a script acts on), the threat's place in
      // it is `member`, and `sha256` is the archive's.
      if (!d.member.empty()) line["member"] = d.member;
      line["name"] = d.name;
      line["sha256"] = d.sha256;
      write_out(json_line(line) + "\n");
    } else if (d.member.empty()) {
      // Each name goes through `shown` separately, and the separators are added outside it. JSON
      // needs no such step, since its encoding escapes control characters.
      write_out(shown(d.path.native()) + ": " + shown(d.name) + "\n");
    } else {
      write_out(shown(d.path.native()) + " \xE2\x80\xBA " + shown(d.member) + ": " + shown(d.name) +
                "\n");
    }
  }
}

// The watcher calls this with 0 while the scan is still running, and main calls it with the number
// of detections once a cancelled scan has returned. The status follows from that number alone, 3
// giving kThreats and 0 giving kNotChecked, so an interrupted scan never ends with kClean. Quiet
// text output prints nothing here but still gets the status.
int ScanOutput::interrupted(std::size_t threats) {
  clear_progress();
  const std::uint64_t checked = current_.load();
  const std::uint64_t total = total_.load();
  const int status = threats > 0 ? kThreats : kNotChecked;
  if (style_.json) {
    OrderedJson s{{"type", "summary"},        {"outcome", "interrupted"}, {"files", total},
                  {"files_started", checked}, {"threats", threats},       {"exit_status", status}};
    write_out(json_line(s) + "\n");
  } else if (!style_.quiet) {
    std::cerr << "halvorn-scan: interrupted after " << checked << " of " << total << " files; ";
    if (threats == 0) {
      std::cerr << "no verdicts were received\n";
    } else {
      std::cerr << threats << " threat(s) found in the files checked before it\n";
    }
  }
  return status;
}

void ScanOutput::summary(const ScanReport& report, int status) {
  const bool failed = report.outcome == ScanOutcome::kFailed;
  // Tested before `quiet`, so a script gets its summary object even when both flags are given.
  if (style_.json) {
    // The two arrays run in parallel: entry i of each stands for the same path, so they must be
    // filled together.
    OrderedJson unreadable = OrderedJson::array();
    OrderedJson unreadable_path_bytes = OrderedJson::array();
    for (const auto& u : report.unreadable) {
      unreadable.push_back(u.native());
      unreadable_path_bytes.push_back(base64_bytes(u.native()));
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
                  {"archives_from_cache", report.archives_from_cache},
                  {"archive_members", report.archive_members},
                  {"archive_members_not_checked",
                   {{"encrypted", report.archive_not_checked.encrypted},
                    {"damaged", report.archive_not_checked.damaged},
                    {"too_large", report.archive_not_checked.too_large},
                    {"too_many", report.archive_not_checked.too_many},
                    {"too_deep", report.archive_not_checked.too_deep}}},
                  {"exit_status", status}};
    // These two keys are present only when they apply, so a reader of the JSON has to test for
    // them.
    if (failed) s["error"] = report.error;
    if (!report.offline_list_date.empty()) s["offline_list"] = report.offline_list_date;
    write_out(json_line(s) + "\n");
    return;
  }
  if (style_.quiet) return;
  for (const auto& u : report.unreadable) {
    std::cerr << "halvorn-scan: cannot read: " << shown(u.native()) << "\n";
  }
  if (failed)
    std::cerr << "halvorn-scan: the files could not be checked: " << shown(report.error) << "\n";
  if (!report.offline_list_date.empty()) {
    std::cerr << "Files the service was not asked about were checked against the offline "
                 "known-bad list of "
              << report.offline_list_date << " only.\n";
  }
  std::cerr << report.files_collected << " files, " << report.files_hashed << " hashed ("
            << report.cache_hits << " from the cache), "
            << human_bytes(static_cast<double>(report.bytes_hashed)) << " read, "
            << report.detections.size() << " threat(s)";
  // From here on a count is printed only when it is above zero, so a plain run ends its line after
  // the threats.
  if (report.excluded > 0) std::cerr << ", " << report.excluded << " excluded";
  if (report.not_checked.over_size > 0)
    std::cerr << ", " << report.not_checked.over_size << " over the size limit";
  if (report.allowed > 0) std::cerr << ", " << report.allowed << " allowed";
  if (!report.unreadable.empty()) std::cerr << ", " << report.unreadable.size() << " unreadable";
  if (report.archives_opened > 0) {
    std::cerr << ", " << report.archive_members << " member(s) of " << report.archives_opened
              << " archive(s) checked (" << report.archives_from_cache << " from the cache)";
  }
  std::cerr << "\n";
  for (const std::string& sentence : archive_not_checked_sentences(report.archive_not_checked)) {
    std::cerr << sentence << "\n";
  }
}

}  // namespace halvorn::cli
