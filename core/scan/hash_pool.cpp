#include "scan/hash_pool.h"

#include <chrono>
#include <utility>

namespace halvorn {

OrderedHashPool::OrderedHashPool(const PathList& files, unsigned workers, DigestCache* cache,
                                 std::size_t buffer_bytes, CancelToken cancel)
    : files_(files),
      cache_(cache),
      buffer_bytes_(buffer_bytes),
      cancel_(std::move(cancel)),
      window_(static_cast<std::size_t>(workers) * kFilesAheadPerWorker) {
  if (workers <= 1 || files.size() <= 1) return;
  slots_.resize(window_);
  const unsigned n = static_cast<unsigned>(std::min<std::size_t>(workers, files.size()));
  running_ = n;
  threads_.reserve(n);
  for (unsigned t = 0; t < n; ++t) threads_.emplace_back([this] { work(); });
}

OrderedHashPool::~OrderedHashPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  room_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

unsigned OrderedHashPool::default_workers() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

HashOutcome OrderedHashPool::hash(std::size_t i) const {
  HashOutcome out;
  out.sha256 =
      sha256_through_cache(files_[i], cache_, buffer_bytes_, &out.from_cache, &out.bytes_read);
  return out;
}

void OrderedHashPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    room_cv_.wait(lock, [&] {
      return stop_ || next_ >= files_.size() || next_ < consumed_ + window_ || cancel_.cancelled();
    });
    if (stop_ || next_ >= files_.size() || cancel_.cancelled()) break;
    const std::size_t i = next_++;
    lock.unlock();
    HashOutcome outcome = hash(i);
    lock.lock();
    slots_[i % window_] = Slot{i, std::move(outcome)};
    ready_cv_.notify_all();
  }
  --running_;
  ready_cv_.notify_all();
}

std::optional<HashOutcome> OrderedHashPool::take(std::size_t i) {
  if (threads_.empty()) {
    if (cancel_.cancelled()) return std::nullopt;
    return hash(i);
  }
  std::unique_lock lock(mu_);
  consumed_ = i;
  room_cv_.notify_all();
  for (;;) {
    Slot& slot = slots_[i % window_];
    if (slot.index == i && slot.outcome) {
      std::optional<HashOutcome> taken = std::move(slot.outcome);
      slot.outcome.reset();
      return taken;
    }
    // Not started, and nobody will start it.
    if (i >= next_ && (cancel_.cancelled() || running_ == 0)) return std::nullopt;
    // The token is set from outside without a signal to this pool: look again now and then.
    ready_cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

}  // namespace halvorn
