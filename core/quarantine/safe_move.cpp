#include "quarantine/safe_move.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "halvorn/log.h"
#include "halvorn/text.h"

namespace halvorn::qfs {

namespace {

std::mutex& hook_lock() {
  static std::mutex m;
  return m;
}

std::function<void(MoveStep)>& hook() {
  static std::function<void(MoveStep)> h;
  return h;
}

}  // namespace

void set_move_step_hook(std::function<void(MoveStep)> h) {
  std::lock_guard lock(hook_lock());
  hook() = std::move(h);
}

void reach_move_step(MoveStep step) {
  std::function<void(MoveStep)> h;
  {
    std::lock_guard lock(hook_lock());
    h = hook();
  }
  if (h) h(step);
}

MoveResult move_open_file(int from_dir, const std::string& from, const OpenFile& file, int to_dir,
                          const std::string& to, mode_t mode) {
  MoveResult result;
  const int err = rename_no_replace_at(from_dir, from, to_dir, to);
  if (err == 0) {
    reach_move_step(MoveStep::kRenamed);
    if (!same_file_at(to_dir, to, file.st)) {
      // The name held another file when it was renamed: that one goes back where it was found.
      if (int back = rename_no_replace_at(to_dir, to, from_dir, from)) {
        log_err("a file that took the place of " + quoted_bytes(from) +
                " while it was being moved could not be put back (it is " + quoted_bytes(to) +
                "): " + os_error_text(back));
      }
      result.replaced = true;
      return result;
    }
    ::fchmod(file.fd.get(), mode);  // a file the user does not own keeps its mode
    return result;
  }
  if (err == EEXIST) {
    result.err = err;
    return result;
  }
  result.rename_err = err;
  if (int copy_err = copy_into_new_file(file.fd.get(), file.st, to_dir, to, mode)) {
    result.err = copy_err;
    return result;
  }
  if (!same_file_at(from_dir, from, file.st)) {
    ::unlinkat(to_dir, to.c_str(), 0);
    result.replaced = true;
    return result;
  }
  if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
    result.err = errno;
    ::unlinkat(to_dir, to.c_str(), 0);  // the original stays; a second copy would be a stray
  }
  return result;
}

}  // namespace halvorn::qfs
