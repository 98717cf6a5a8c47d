#include "schedule/background.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace halvorn {

namespace {

// From the kernel's ioprio interface; glibc has no wrapper.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

Status lower_this_threads_priority() {
  // On Linux both calls with the thread's own id act on that thread alone.
  const auto tid = static_cast<id_t>(::gettid());
  if (::setpriority(PRIO_PROCESS, tid, kBackgroundNice) != 0) {
    return make_error(std::string("setpriority: ") + std::strerror(errno));
  }
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(tid),
                kIoprioClassIdle << kIoprioClassShift) != 0) {
    return make_error(std::string("ioprio_set: ") + std::strerror(errno));
  }
  return {};
}

// The kernel's power-supply class is read directly: it is there without a session bus or a
// power daemon, and a test can stand a folder of its own in for it.
bool on_battery(const std::filesystem::path& root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    if (first_line(entry.path() / "type") != "Battery") continue;
    if (first_line(entry.path() / "status") == "Discharging") return true;
  }
  return false;
}

std::filesystem::path power_supply_root() {
  return "/sys/class/power_supply";
}

}  // namespace halvorn
