#pragma once
// What halvorn-scan says: the progress line while it runs, one line per detection (text or
// JSON) on standard output, and the summary; and the exit status that goes with them.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "halvorn/scan.h"
#include "progress_line.h"
#include "scan_command.h"

namespace halvorn::cli {

// kThreats when something was found, else kNotChecked when anything could not be checked.
int exit_status(const ScanReport& report);

class ScanOutput {
 public:
  explicit ScanOutput(OutputStyle style);

  // Called from the scan's threads.
  void progress(const ScanProgress& p);
  // Removes the progress line before anything else is written.
  void clear_progress();

  void detections(const ScanReport& report);
  // The summary of a scan that ended, with its exit status.
  void summary(const ScanReport& report, int status);
  // The summary of an interrupted scan, which found `threats` in the requests the service had
  // already answered; returns its exit status. Safe from the interrupt side while the scan runs.
  int interrupted(std::size_t threats);

 private:
  OutputStyle style_;
  bool show_progress_;
  ProgressLine line_;
  std::mutex line_mu_;
  std::atomic<std::uint64_t> current_{0};
  std::atomic<std::uint64_t> total_{0};
};

}  // namespace halvorn::cli
