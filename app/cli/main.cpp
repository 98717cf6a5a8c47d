// halvorn-scan: checks the files under the given paths against the hash-check service and
// prints every detection. Exit status: 0 nothing found, 1 threats found, 2 something could not
// be checked (and nothing was found). It never moves or deletes a file.
//
// The command line is read in scan_command.cpp, the interrupt is watched in
// interrupt_watcher.cpp, and what is printed is written in scan_output.cpp.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string_view>

#include "halvorn/app.h"
#include "halvorn/log.h"
#include "halvorn/scan.h"
#include "interrupt_watcher.h"
#include "scan_command.h"
#include "scan_output.h"

namespace {

using namespace halvorn::cli;

int scan_main(int argc, char** argv) {
  auto parsed = parse_scan_command(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const ScanCommand& command = std::get<ScanCommand>(parsed);

  // The core's own log lines would mix with the output a script reads.
  halvorn::set_log_capture([](halvorn::LogStream, std::string_view) {});
  halvorn::AppHandle handle;
  handle.threat_api.base_url = command.url;
  handle.threat_api.list_public_key = command.list_public_key;

  // Before the scan starts its threads, which then leave the signals to the watcher.
  InterruptWatcher watcher;
  ScanOutput output(command.style);
  halvorn::CancelToken cancel;
  watcher.start([&] { cancel.cancel(); },
                [&] {
                  output.interrupted(0);
                  std::_Exit(kNotChecked);
                });

  halvorn::ScanCallbacks callbacks;
  callbacks.progress = [&](const halvorn::ScanProgress& p) { output.progress(p); };
  const halvorn::ScanReport report = halvorn::run_scan(handle, command.options, callbacks, cancel);
  if (!watcher.scan_ended()) return kNotChecked;

  output.clear_progress();
  output.detections(report);
  if (watcher.interrupted() || report.outcome == halvorn::ScanOutcome::kCancelled) {
    return output.interrupted(report.detections.size());
  }
  const int status = exit_status(report);
  output.summary(report, status);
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
