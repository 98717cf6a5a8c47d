/*
 * Reads and writes small files whole and moves unusable ones out of the way. A reader can tell a
 * missing file from an unreadable one, and a caller that finds the contents damaged can have the
 * file renamed under a time-stamped name before saving again. Saving goes through the atomic
 * replacement, so a reader does not meet a half-written file.
 */
#include "common/store_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/files.h"
#include "common/rename_no_replace.h"
#include "halvorn/log.h"
#include "halvorn/text.h"

namespace halvorn {

namespace fs = std::filesystem;

Result<std::optional<std::string>> read_store_file(const fs::path& path) {
  // O_NONBLOCK: a FIFO in the file's place must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // ENOTDIR means that a part of the path is not a folder, so the file cannot exist either and
    // counts as missing.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return make_error(os_error_text(errno));
  }
  std::string bytes;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // Bytes read before an error are dropped, so a caller never takes part of a file for the whole.
  if (err != 0) return make_error(err == EINVAL ? "not a regular file" : os_error_text(err));
  return std::optional<std::string>{std::move(bytes)};
}

fs::path keep_damaged_aside(const fs::path& path, const std::string& what, const std::string& why) {
  std::string stamp = rfc3339_utc(std::chrono::system_clock::now());
  for (char& c : stamp) {
    // 2026-12-15T06:43:52Z becomes 2026-12-15T06-43-52Z in the name.
    if (c == ':') c = '-';
  }
  const fs::path base = path.string() + ".damaged-" + stamp;
  fs::path aside = base;
  int err = 0;
  // The stamp counts whole seconds, so a second file within the same second finds its name taken
  // and gets .1, then .2 and so on. Only EEXIST leads to another try; other errors end the loop.
  for (int n = 1; n < 100; ++n) {
    err = rename_no_replace_at(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str());
    if (err == 0) {
      log_err("The " + what + " file " + quoted_path(path) + " could not be used (" + why +
              "); it was treated as empty and kept as " + quoted_path(aside));
      return aside;
    }
    if (err != EEXIST) break;
    aside = base.string() + "." + std::to_string(n);
  }
  log_err("The " + what + " file " + quoted_path(path) + " could not be used (" + why +
          "); it was treated as empty and could not be moved aside: " + os_error_text(err));
  return {};
}

int write_store_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  // An error in ec is not looked at: without the folder, creating the temporary file fails and its
  // errno is returned.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  return replace_file_atomically(path, text, 0600);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

}  // namespace halvorn
