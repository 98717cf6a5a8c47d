/*
 * Hands a scan its files one by one, from a finished collection or from a walk on a thread of its
 * own. The walk and next() share a bounded queue under one mutex, with a condition variable for
 * each direction. close() releases both sides, and finish() also joins the thread before giving up
 * the counts.
 */
#include "scan/file_feed.h"

#include <utility>

namespace halvorn {

std::optional<FeedFile> CollectionFeed::next() {
  if (next_ >= collection_.files.size()) return std::nullopt;
  const std::size_t i = next_++;
  // The size and seen lists may be shorter than the file list; a missing entry becomes 0 or
  // nullopt.
  return FeedFile{std::string(collection_.files.native(i)),
                  i < collection_.sizes.size() ? collection_.sizes[i] : 0,
                  i < collection_.seen.size() ? collection_.seen[i] : std::nullopt};
}

WalkTotals count_walk(const WalkPlan& plan, const CancelToken& cancel) {
  WalkTotals totals;
  Collection counts;
  const FileSink count = [&](const std::filesystem::path&, std::uint64_t size,
                             const std::optional<SeenFile>&) {
    ++totals.files;
    totals.bytes += size;
  };
  for (const auto& root : plan.roots) {
    walk_root(root, plan.limits, plan.exclude_globs, false, counts, count, &cancel);
  }
  return totals;
}

WalkFeed::WalkFeed(WalkPlan plan) : plan_(std::move(plan)) {
  thread_ = std::thread([this] { walk(); });
}

WalkFeed::~WalkFeed() {
  close();
  if (thread_.joinable()) thread_.join();
}

// Each side wakes the other only when it may be waiting: the walk when the queue has drained to
// half, the scan when the queue was empty. A wake-up for every file cost more system time than
// the files' own reads.
void WalkFeed::walk() {
  const FileSink hand_over = [&](const std::filesystem::path& path, std::uint64_t size,
                                 const std::optional<SeenFile>& seen) {
    std::unique_lock lock(mu_);
    room_cv_.wait(lock, [&] { return closed_ || queue_.size() < kQueued; });
    // The walk can still deliver files before it notices the cancel token; they are dropped here.
    if (closed_) return;
    queue_.push_back(FeedFile{path.native(), size, seen});
    if (queue_.size() == 1) data_cv_.notify_one();
  };
  for (const auto& root : plan_.roots) {
    if (stop_walk_.cancelled()) break;
    walk_root(root, plan_.limits, plan_.exclude_globs, true, counts_, hand_over, &stop_walk_);
  }
  std::lock_guard lock(mu_);
  walked_ = true;
  data_cv_.notify_all();
}

std::optional<FeedFile> WalkFeed::next() {
  std::unique_lock lock(mu_);
  data_cv_.wait(lock, [&] { return closed_ || walked_ || !queue_.empty(); });
  // After a normal end the files still queued are handed out first; after close() they are not.
  if (closed_ || queue_.empty()) return std::nullopt;
  FeedFile file = std::move(queue_.front());
  queue_.pop_front();
  // A blocked walk left 1024 files queued, and each call removes one, so the size does pass
  // through exactly 512.
  if (queue_.size() == kQueued / 2) room_cv_.notify_one();
  return file;
}

void WalkFeed::close() {
  stop_walk_.cancel();
  std::lock_guard lock(mu_);
  closed_ = true;
  data_cv_.notify_all();
  room_cv_.notify_all();
}

Collection WalkFeed::finish() {
  close();
  // The walk writes counts_ without the lock, so they may be moved out only after the join.
  if (thread_.joinable()) thread_.join();
  return std::move(counts_);
}

}  // namespace halvorn
