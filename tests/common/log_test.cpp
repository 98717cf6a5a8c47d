/*
 * Checks the two log functions with and without a recorder in place. LogRecorder sees each line
 * with its stream and no line feed; without it, lines reach the process's real stdout and stderr,
 * which StreamGrab redirects into a pipe for the length of a test. A grab starts in the
 * constructor and must be ended with finish(), which restores the stream and joins the reader
 * thread.
 */
#include "halvorn/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace halvorn {
namespace {

using testing::LogLine;
using testing::LogRecorder;

// Points one of the process's standard streams at a pipe and collects what arrives on it.
class StreamGrab {
 public:
  // The original stream is duplicated before it is replaced, so it can be put back. Closing p[1]
  // leaves fd_ as the only write end, which finish() relies on to produce end of file.
  explicit StreamGrab(int fd) : fd_(fd) {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe failed");
    read_end_ = p[0];
    saved_ = ::dup(fd_);
    ::dup2(p[1], fd_);
    ::close(p[1]);
    // Drains the pipe while the test writes; otherwise a full pipe would block the logging threads
    // for good.
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(read_end_, buf, sizeof buf)) > 0)
        data_.append(buf, static_cast<size_t>(n));
    });
  }
  // Restores the stream and returns everything written meanwhile.
  std::string finish() {
    ::dup2(saved_, fd_);  // drops the last write end: the reader sees end of file
    ::close(saved_);
    // data_ has no lock, so it may be read only after the join.
    reader_.join();
    ::close(read_end_);
    return data_;
  }

 private:
  int fd_;
  int read_end_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::string data_;
};

TEST(Log, CaptureSeesStreamAndLineWithoutLineFeed) {
  LogRecorder logs;
  log_out("[BOOT] realtime_enabled=true");
  log_err("failed to watch \"/x\": gone");
  EXPECT_EQ(logs.lines(), (std::vector<LogLine>{
                              {LogStream::kOut, "[BOOT] realtime_enabled=true"},
                              {LogStream::kErr, "failed to watch \"/x\": gone"},
                          }));
}

TEST(Log, WithoutCaptureLinesGoToTheirStreamsEndingInLineFeed) {
  StreamGrab out(STDOUT_FILENO);
  StreamGrab err(STDERR_FILENO);
  log_out("to stdout");
  log_err("to stderr");
  log_out("");
  // Both streams are restored before any check, so that a failure message is not swallowed by the
  // pipe.
  const std::string out_text = out.finish();
  const std::string err_text = err.finish();
  EXPECT_EQ(out_text, "to stdout\n\n");
  EXPECT_EQ(err_text, "to stderr\n");
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  StreamGrab out(STDOUT_FILENO);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  // Long lines make a torn write visible.
  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i) {
        log_out("t" + std::to_string(t) + " " + std::to_string(i) + " " + filler);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = out.finish();

  std::istringstream in(text);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    ASSERT_TRUE(line.size() > filler.size() && line.ends_with(" " + filler)) << line.substr(0, 40);
    // Cuts the filler and its space, leaving a key such as "t2 17". A lost line leaves the set
    // short of 4 * 300 = 1200.
    seen.insert(line.substr(0, line.size() - filler.size() - 1));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_TRUE(text.ends_with("\n"));
}

}  // namespace
}  // namespace halvorn
