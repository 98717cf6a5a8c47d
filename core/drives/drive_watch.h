#pragma once
// What the core does when a removable drive is mounted, apart from how a scan runs and how an
// offer is shown (the app's pieces are plugged in by drive_commands.cpp; tests plug in fakes).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "halvorn/drives.h"
#include "halvorn/runtime_config.h"
#include "halvorn/scan.h"

namespace halvorn {

struct DriveWatchDeps {
  // The user's choice, read at each mount.
  std::function<DriveScanMode()> mode;
  // Shows the offer; `accept` is what picking it does (callable from any thread, at any time,
  // also after the watch has gone).
  std::function<void(const MountedDrive&, const std::function<void()>& accept)> offer;
  // Scans the drive on the watch's thread; returns when the scan ended.
  std::function<void(const MountedDrive&, const CancelToken&)> scan;
  // The user picked the offer of a drive that is no longer mounted there.
  std::function<void(const MountedDrive&)> gone;
};

class DriveWatch : public RemovableDrives, public std::enable_shared_from_this<DriveWatch> {
 public:
  explicit DriveWatch(DriveWatchDeps deps);
  // Cancels the running scan and waits for it; queued ones are dropped.
  ~DriveWatch() override;
  DriveWatch(const DriveWatch&) = delete;
  DriveWatch& operator=(const DriveWatch&) = delete;

  void mounted(const MountedDrive& drive) override;
  void unmounted(const std::string& id) override;
  // Returns once no scan is queued or running.
  void wait_idle();

 private:
  struct Known {
    MountedDrive drive;
    std::uint64_t serial = 0;  // tells this mount from an earlier one of the same id
    bool queued = false;       // waiting for the thread or being scanned
    CancelToken cancel;
  };
  void accept(const MountedDrive& drive, std::uint64_t serial);
  void queue_locked(Known& known);
  void loop();

  DriveWatchDeps deps_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<std::string, Known> known_;
  std::deque<std::pair<std::string, std::uint64_t>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::uint64_t next_serial_ = 0;
  std::thread thread_;
};

}  // namespace halvorn
