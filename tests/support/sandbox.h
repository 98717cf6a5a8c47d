#pragma once
// Test fixtures shared by every core suite: a throw-away home folder per test with the
// environment put back afterwards, a recorder for log lines, and small file helpers.
//
//   class MyTest : public halvorn::testing::SandboxTest {};
//   TEST_F(MyTest, X) { sandbox().make_user_folders(); ... logs().out() ... }

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvorn/log.h"

namespace halvorn::testing {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed with everything in it (also
// folders whose permissions a test took away) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets environment variables for the lifetime of the object and restores each one (including
// "was not set") on destruction, in reverse order.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // nullopt unsets the variable.
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A throw-away user: HOME is <root>/home (created), XDG_CONFIG_HOME is <root>/home/.config (not
// created, so the first save shows that missing folders are made), XDG_CACHE_HOME is
// <root>/home/.cache and XDG_DATA_HOME <root>/home/.local/share (not created). Everything is
// restored and removed afterwards.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path config_home() const { return home() / ".config"; }
  // The app's own folder under the configuration directory, and the settings file in it.
  fs::path app_dir() const { return config_home() / "HalvornAntivirus"; }
  fs::path settings_file() const { return app_dir() / "runtime_config.json"; }

  // Creates Downloads, Documents and Desktop in the home folder.
  void make_user_folders() const;

  // Further environment changes undone with the sandbox.
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

struct LogLine {
  LogStream stream;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// Records every line written through log_out/log_err while it lives (nothing reaches the real
// streams). Safe to read while other threads log.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<LogLine> lines() const;
  std::vector<std::string> out() const;
  std::vector<std::string> err() const;
  void clear();

  // Waits until `pred(lines)` holds or the timeout ends (a hang guard, not a speed check).
  bool wait_until(const std::function<bool(const std::vector<LogLine>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogLine> lines_;
};

// A sandboxed user and a log recorder for each test.
class SandboxTest : public ::testing::Test {
 protected:
  Sandbox& sandbox() { return sandbox_; }
  LogRecorder& logs() { return logs_; }

 private:
  Sandbox sandbox_;
  LogRecorder logs_;
};

// Whole-file helpers; failures are reported as test failures naming the path.
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view bytes);

// Runs `body` in a forked child that has dropped root for the "nobody" user, so permission
// checks apply even when the suite runs as root. Returns the child's exit code (0 = success;
// 125 when `body` threw, 126 when dropping root failed, 128+N when signal N ended it, e.g. the
// 120 s hang guard). The child must not use gtest assertions. Only call from a test that has
// started no threads.
// `uid` picks another unprivileged user (its group becomes the same number).
int run_as_unprivileged_child(const std::function<int()>& body,
                              std::optional<unsigned> uid = std::nullopt);

// Runs `body` on a new thread whose effective capabilities lack root's file-permission overrides
// (and so do the threads it starts), so permission checks apply to it even when the suite runs
// as root. Unlike a forked child it is safe while other threads run (a loopback service): no lock
// can be left taken. Returns `body`'s result; -1 when the capabilities could not be dropped.
int run_without_file_permission_override(const std::function<int()>& body);

// Simulates a full disk for this process: regular files cannot grow past `max_bytes` (writes
// beyond fail with EFBIG instead of raising SIGXFSZ). Root cannot bypass it. Restored on
// destruction; keep the scope tight, it applies to every thread.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(unsigned long long max_bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  unsigned long long old_soft_ = 0;
  void (*old_handler_)(int) = nullptr;
};

// Makes a path and the folders above it (up to and including `from`) reachable by everyone,
// for files an unprivileged child must read.
void open_up_to(const fs::path& from, const fs::path& path);

}  // namespace halvorn::testing
