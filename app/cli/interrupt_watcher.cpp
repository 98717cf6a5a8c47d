#include "interrupt_watcher.h"

#include <pthread.h>

#include <chrono>

namespace halvorn::cli {

InterruptWatcher::InterruptWatcher() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

InterruptWatcher::~InterruptWatcher() {
  scan_done_.store(true);
  if (thread_.joinable()) {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
}

void InterruptWatcher::start(std::function<void()> stop, std::function<void()> give_up) {
  stop_ = std::move(stop);
  give_up_ = std::move(give_up);
  thread_ = std::thread([this] { watch(); });
}

void InterruptWatcher::watch() {
  while (!scan_done_.load()) {
    const int sig = sigwaitinfo(&signals_, nullptr);
    if (sig != SIGINT && sig != SIGTERM) continue;
    interrupted_.store(true);
    // Hashing stops at the next file; a lookup in flight cannot be cut short, so it is left.
    stop_();
    std::unique_lock lock(done_mu_);
    if (done_cv_.wait_for(lock, std::chrono::milliseconds(300), [&] { return scan_done_.load(); }))
      return;
    if (summary_claimed_.exchange(true)) return;
    give_up_();
    return;
  }
}

bool InterruptWatcher::scan_ended() {
  {
    std::lock_guard lock(done_mu_);
    scan_done_.store(true);
  }
  done_cv_.notify_all();
  if (summary_claimed_.exchange(true)) {
    // The interrupt side is printing and ending the program.
    thread_.join();
    return false;
  }
  pthread_kill(thread_.native_handle(), SIGUSR1);
  thread_.join();
  return true;
}

}  // namespace halvorn::cli
