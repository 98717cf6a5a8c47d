#pragma once
// A descriptor closed on every return path, for files that are only read. (Code that writes
// must see a failed close, which can carry a delayed write error: quarantine/file_ops.h.)

#include <unistd.h>

namespace halvorn {

struct ClosingFd {
  int fd;
  ~ClosingFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace halvorn
