/*
 * Hands each log line to the installed capture or, when there is none, writes it to standard
 * output or standard error; one mutex guards the capture.
 */
#include "halvorn/log.h"

#include "common/files.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace halvorn {
namespace {

std::mutex& capture_mutex() {
  static std::mutex m;
  return m;
}

LogCapture& capture() {
  static LogCapture c;
  return c;
}

void write_line(LogStream stream, std::string_view line) {
  {
    std::lock_guard<std::mutex> lock(capture_mutex());
    if (capture()) {
      // The capture runs with the mutex held, so it must not log or call set_log_capture itself.
      // In return, it cannot be replaced in mid-call.
      capture()(stream, line);
      return;
    }
  }
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // A closed stream must not take the process down; the line is simply lost.
  write_all(stream == LogStream::kOut ? STDOUT_FILENO : STDERR_FILENO, buf);
}

}  // namespace

void log_out(std::string_view line) {
  write_line(LogStream::kOut, line);
}
void log_err(std::string_view line) {
  write_line(LogStream::kErr, line);
}

void set_log_capture(LogCapture c) {
  std::lock_guard<std::mutex> lock(capture_mutex());
  capture() = std::move(c);
}

}  // namespace halvorn
