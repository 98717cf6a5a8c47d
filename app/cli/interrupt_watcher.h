#pragma once
// Ctrl+C and termination are taken by a thread of their own, so a scan can be stopped even while
// it waits for the service. SIGUSR1, which only this program sends to that thread, wakes it when
// the scan is over, so the program ends as soon as its work does.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <signal.h>

namespace halvorn::cli {

class InterruptWatcher {
 public:
  // Blocks the signals in this thread and in every thread it starts from now on (the scan's).
  InterruptWatcher();
  // However the scan ends, the watching thread ends first.
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Watches from now on. On a signal, `stop` is called at once; when the scan has not ended a
  // moment later (a lookup in flight cannot be cut short), `give_up` is called to say so and
  // leave, unless the end of the scan has claimed the summary by then.
  void start(std::function<void()> stop, std::function<void()> give_up);

  // The scan is over. True when its summary is the caller's to print; false when the interrupt
  // side claimed it (it is printing one and ending the program).
  bool scan_ended();

  bool interrupted() const { return interrupted_.load(); }

 private:
  void watch();

  sigset_t signals_{};
  std::function<void()> stop_, give_up_;
  std::atomic<bool> scan_done_{false};
  std::atomic<bool> interrupted_{false};
  // Exactly one of the end of the scan and the interrupt side prints the summary.
  std::atomic<bool> summary_claimed_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  std::thread thread_;
};

}  // namespace halvorn::cli
