#pragma once
// The live progress line a terminal user sees on standard error while files are hashed: files,
// bytes, rate and the time left. Redrawn at most a few times a second; cleared at the end.

#include <chrono>
#include <cstdint>
#include <string>

namespace halvorn::cli {

class ProgressLine {
 public:
  explicit ProgressLine(int fd) : fd_(fd), started_(std::chrono::steady_clock::now()) {}
  void update(std::uint64_t current, std::uint64_t total, std::uint64_t bytes_done,
              std::uint64_t bytes_total);
  // Removes the line so the next output starts on a clean line.
  void clear();

 private:
  int fd_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_draw_{};
  bool drawn_ = false;
};

// "1.5 MiB", "312 B".
std::string human_bytes(double bytes);

}  // namespace halvorn::cli
