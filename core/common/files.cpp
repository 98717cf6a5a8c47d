/*
 * Puts bytes on disk so that the target's name only ever shows complete contents. The replacing
 * and the creating entry point share one routine, which fills a temporary file through write_all,
 * flushes and closes it, and then moves it into place. They differ only in that last rename, which
 * either takes over the name or refuses an occupied one. Results are errno values, with 0 for
 * success.
 */
#include "common/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "common/rename_no_replace.h"

namespace halvorn {
namespace {

// A name beside the target that no other writer picks, so two processes saving at once never
// write into the same temporary file.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> dist;
  // The temporary file stays in the target's own folder because a rename cannot cross file
  // systems.
  return target.parent_path() / ("." + target.filename().string() + ".tmp-" +
                                 std::to_string(::getpid()) + "-" + std::to_string(dist(rd)));
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

namespace {

int write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                          bool replace) {
  const std::filesystem::path temp = temp_path_for(target);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  int err = write_all(fd, bytes);
  // The flush must come before the rename, or a crash could leave the new name on data that never
  // reached the disk. The first error is the one kept.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    if (replace) {
      if (::rename(temp.c_str(), target.c_str()) != 0) err = errno;
    } else {
      err = rename_no_replace_at(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str());
    }
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  // Make the rename itself durable.
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // The target already holds the new bytes here, so a folder that cannot be opened does not turn
  // the result into a failure.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return 0;
}

}  // namespace

int replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                            mode_t mode) {
  return write_file_atomically(target, bytes, mode, true);
}

int create_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                           mode_t mode) {
  return write_file_atomically(target, bytes, mode, false);
}

}  // namespace halvorn
