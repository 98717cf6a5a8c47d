/*
 * Gives tests surroundings of their own and puts back what they changed: temporary folders,
 * environment variables, log capture, the file-size limit and the privileges a body runs with. The
 * scoped types alter process-wide state and undo it in their destructors, so overlapping ones
 * should end in reverse order. The two functions that run a body differ in reach: one forks, so
 * the body's changes to memory stay in the child, while the other uses a thread of this process,
 * so they remain visible to the test.
 */
#include "support/sandbox.h"

#include <grp.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace halvorn::testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "halvorn-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real path. On failure
  // path_ stays empty and the destructor does nothing.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary folder: " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Give back permissions a test took away, or the removal would stop half way (as non-root).
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The bits are added before the increment descends, so a locked folder is open in time. Links
    // are left out because fs::permissions follows them and could change a folder outside this
    // tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so a variable set twice returns to its first value: going from 1 to 2 to 3 saves
  // 1 and 2, and the walk restores 2, then 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  // Copied now, because setenv may invalidate the pointer from getenv. nullopt records an absent
  // variable, which is not the same as an empty one.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

Sandbox::Sandbox() {
  std::error_code ec;
  fs::create_directories(home(), ec);
  if (ec) ADD_FAILURE() << "cannot create " << home() << ": " << ec.message();
  env_.set("HOME", home().string());
  env_.set("XDG_CONFIG_HOME", config_home().string());
  env_.set("XDG_CACHE_HOME", (home() / ".cache").string());
  env_.set("XDG_DATA_HOME", (home() / ".local" / "share").string());
}

Sandbox::~Sandbox() = default;

void Sandbox::make_user_folders() const {
  for (const char* name : {"Downloads", "Documents", "Desktop"}) {
    std::error_code ec;
    fs::create_directories(home() / name, ec);
    if (ec) ADD_FAILURE() << "cannot create " << (home() / name) << ": " << ec.message();
  }
}

LogRecorder::LogRecorder() {
  // The callback holds this, so the recorder must stay in place until its destructor removes the
  // capture.
  set_log_capture([this](LogStream stream, std::string_view line) {
    {
      // Released before notify_all, so a woken waiter does not run straight into a held mutex.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(LogLine{stream, std::string(line)});
    }
    cv_.notify_all();
  });
}

LogRecorder::~LogRecorder() {
  set_log_capture(nullptr);
}

std::vector<LogLine> LogRecorder::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> LogRecorder::out() const {
  std::vector<std::string> result;
  // Filters the copy that lines() returns, so mu_ is not held here; taking it around this call
  // would lock it twice.
  for (const auto& l : lines()) {
    if (l.stream == LogStream::kOut) result.push_back(l.text);
  }
  return result;
}

std::vector<std::string> LogRecorder::err() const {
  std::vector<std::string> result;
  for (const auto& l : lines()) {
    if (l.stream == LogStream::kErr) result.push_back(l.text);
  }
  return result;
}

void LogRecorder::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

bool LogRecorder::wait_until(const std::function<bool(const std::vector<LogLine>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // pred runs with mu_ held, so it must not call lines(), out(), err() or clear(). It is tested
  // before the first wait as well, so lines that have already arrived count.
  return cv_.wait_for(lock, timeout, [&] { return pred(lines_); });
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails only at the end, as on a full disk, shows in
  // the state tested next.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

int run_as_unprivileged_child(const std::function<int()>& body, std::optional<unsigned> uid) {
  // Text still buffered at the fork would exist in both processes, and a flush in the child would
  // print it a second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    // Without root the child keeps its present identity, and uid is ignored.
    if (::geteuid() == 0) {
      const passwd* nobody = uid ? nullptr : ::getpwnam("nobody");
      // A given uid serves as the group id too; otherwise the nobody account is used, or 65534
      // where there is none.
      const uid_t new_uid = uid ? *uid : (nobody ? nobody->pw_uid : 65534);
      const gid_t new_gid = uid ? *uid : (nobody ? nobody->pw_gid : 65534);
      // The order matters: once setuid has given up root, changing the groups would be refused.
      // Exit code 126 marks a failure here, 125 an exception from the body.
      if (::setgroups(0, nullptr) != 0 || ::setgid(new_gid) != 0 || ::setuid(new_uid) != 0) {
        ::_exit(126);
      }
    }
    // A hang guard: a child stuck for minutes dies and the test fails instead of hanging.
    ::alarm(120);
    // _exit: the child must not run the parent's exit handlers (test reports, leak checks),
    // nor let an exception unwind into the parent's copy of the test.
    int code = 125;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid failed: " << std::strerror(errno);
      return -1;
    }
  }
  // A child killed by a signal gives 128 plus its number: the alarm's SIGALRM, 14, gives 142.
  if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return WEXITSTATUS(status);
}

int run_without_file_permission_override(const std::function<int()>& body) {
  // Stays -1 when the capabilities could not be dropped, in which case the body has not run.
  int code = -1;
  std::thread worker([&] {
    // Capabilities are per thread on Linux: dropping them here leaves the rest of the process
    // (and the test's own checks after the join) as privileged as before.
    cap_t caps = ::cap_get_proc();
    if (caps == nullptr) return;
    // These let a privileged thread pass over permission bits and file ownership. Without them a
    // mode of 0000 stops even root.
    const cap_value_t overrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
    const bool dropped =
        ::cap_set_flag(caps, CAP_EFFECTIVE, std::size(overrides), overrides, CAP_CLEAR) == 0 &&
        ::cap_set_proc(caps) == 0;
    ::cap_free(caps);
    if (!dropped) return;
    // An exception leaving a thread's function would terminate the whole process.
    try {
      code = body();
    } catch (...) {
      code = 125;
    }
  });
  worker.join();
  return code;
}

// Adds read permission for others, and search on folders, from path upwards: with /tmp/a and
// /tmp/a/b/c it opens c, b and a, then stops.
void open_up_to(const fs::path& from, const fs::path& path) {
  std::error_code ec;
  fs::path current = path;
  for (;;) {
    const auto extra = fs::is_directory(current, ec)
                           ? fs::perms::others_read | fs::perms::others_exec
                           : fs::perms::others_read;
    fs::permissions(current, extra, fs::perm_options::add, ec);
    // The comparison is by spelling, so from must be path itself or an ancestor written the same
    // way; otherwise the walk continues to the top.
    if (current == from || !current.has_parent_path() || current == current.parent_path()) break;
    current = current.parent_path();
  }
}

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long long max_bytes) {
  // Ignored before the limit drops, because the signal's default action ends the process; a write
  // beyond the limit then fails with EFBIG instead.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  old_soft_ = limit.rlim_cur;
  // Only the soft limit moves. The hard limit stays, so the destructor can raise the soft one
  // again without privileges.
  limit.rlim_cur = static_cast<rlim_t>(max_bytes);
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    ADD_FAILURE() << "setrlimit(RLIMIT_FSIZE) failed: " << std::strerror(errno);
  }
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(old_soft_);
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // Restored last, so that no write meets the low limit with the old handler back in place.
  std::signal(SIGXFSZ, old_handler_);
}

}  // namespace halvorn::testing
