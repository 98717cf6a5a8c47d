/*
 * Draws a one-line status on a file descriptor and redraws it in place, erasing the terminal row
 * before each new text. The object remembers whether a line is standing and when it was last
 * drawn, which limits redraws and lets clearing do nothing when no line is there. It takes no
 * lock, so calls from several threads must be serialised by the owner.
 */
#include "progress_line.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace halvorn::cli {

std::string human_bytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Stops at the last unit, so larger values stay in TiB. 1536 is divided once and prints as "1.5
  // KiB".
  while (bytes >= 1024.0 && unit < 4) {
    bytes /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return buf;
}

namespace {

// Rounds before splitting, so 59.6 gives "1:00" and not "0:60"; 3725 gives "1:02:05".
std::string clock_text(double seconds) {
  const long long s = std::llround(seconds);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void ProgressLine::update(std::uint64_t current, std::uint64_t total, std::uint64_t bytes_done,
                          std::uint64_t bytes_total) {
  const auto now = std::chrono::steady_clock::now();
  // Redrawing on every small file would cost more than hashing it.
  if (drawn_ && current != total && now - last_draw_ < std::chrono::milliseconds(150)) return;
  last_draw_ = now;
  const double elapsed = std::chrono::duration<double>(now - started_).count();
  const double rate = elapsed > 0.0 ? static_cast<double>(bytes_done) / elapsed : 0.0;
  std::string line = "\r\033[K" + std::to_string(current) + "/" + std::to_string(total) +
                     " files, " + human_bytes(static_cast<double>(bytes_done)) + "/" +
                     human_bytes(static_cast<double>(bytes_total)) + ", " + human_bytes(rate) +
                     "/s";
  // Keeps the division from a zero rate and the unsigned subtraction from wrapping.
  if (rate > 0.0 && bytes_total >= bytes_done) {
    line += ", " + clock_text(static_cast<double>(bytes_total - bytes_done) / rate) + " left";
  }
  write_all(fd_, line);
  drawn_ = true;
}

void ProgressLine::clear() {
  if (drawn_) write_all(fd_, "\r\033[K");
  drawn_ = false;
}

}  // namespace halvorn::cli
