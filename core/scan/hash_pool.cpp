#include "scan/hash_pool.h"

#include <chrono>
#include <utility>

#include "archive/member_cache.h"

namespace halvorn {

OrderedHashPool::OrderedHashPool(FileFeed& feed, unsigned workers, DigestCache* cache,
                                 std::size_t buffer_bytes, CancelToken cancel,
                                 std::optional<ArchiveLimits> archives)
    : feed_(feed),
      cache_(cache),
      buffer_bytes_(buffer_bytes),
      cancel_(std::move(cancel)),
      archives_(archives),
      window_(static_cast<std::size_t>(workers) * kFilesAheadPerWorker) {
  start(workers);
}

OrderedHashPool::OrderedHashPool(FileFeed& feed, unsigned workers, Hasher hasher,
                                 CancelToken cancel, std::size_t files_ahead)
    : feed_(feed),
      hasher_(std::move(hasher)),
      cancel_(std::move(cancel)),
      window_(files_ahead > 0 ? files_ahead
                              : static_cast<std::size_t>(workers) * kFilesAheadPerWorker) {
  start(workers);
}

void OrderedHashPool::start(unsigned workers) {
  if (workers <= 1) return;
  slots_.resize(window_);
  running_ = workers;
  threads_.reserve(workers);
  for (unsigned t = 0; t < workers; ++t) threads_.emplace_back([this] { work(); });
}

OrderedHashPool::~OrderedHashPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  feed_.close();  // a worker may wait in the feed for a walk that goes on
  room_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

unsigned OrderedHashPool::default_workers() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

HashOutcome OrderedHashPool::hash(const FeedFile& file) const {
  if (hasher_) return hasher_(file);
  HashOutcome out;
  const std::filesystem::path path(file.path);
  OpenFileVisitor look_inside;
  if (archives_) {
    look_inside = [&](int fd, const struct stat& st, const std::string& sha256) {
      // Plain files are told apart by their first bytes, before the cache is asked about them.
      if (!looks_like_archive_fd(fd)) return;
      if (cache_ != nullptr) {
        if (auto known = find_archive_contents(*cache_, sha256, *archives_)) {
          out.archive = std::move(*known);
          out.archive_from_cache = true;
          return;
        }
      }
      ArchiveContents contents =
          read_archive_fd(fd, path.filename().native(), static_cast<std::uint64_t>(st.st_size),
                          *archives_, &cancel_);
      if (contents.opened) out.archive = std::move(contents);
    };
  }
  bool kept = false;
  out.sha256 = sha256_through_cache(path, file.seen, cache_, buffer_bytes_, &out.from_cache,
                                    &out.bytes_read, look_inside, &kept);
  if (!out.sha256) {
    out.archive.reset();
    return out;
  }
  // Kept beside the digest only when the archive did not change while it was unpacked; a read
  // the cancel token cut short holds only part of it.
  if (out.archive && !out.archive_from_cache && kept && !cancel_.cancelled()) {
    store_archive_contents(*cache_, *out.sha256, *archives_, *out.archive);
  }
  return out;
}

void OrderedHashPool::work() {
  for (;;) {
    std::size_t i = 0;
    FeedFile file;
    {
      std::lock_guard drawing(feed_mu_);
      {
        std::unique_lock lock(mu_);
        ++room_waiters_;
        room_cv_.wait(lock, [&] {
          return stop_ || fed_ || next_ < consumed_ + window_ || cancel_.cancelled();
        });
        --room_waiters_;
        if (stop_ || fed_ || cancel_.cancelled()) break;
        i = next_;
      }
      std::optional<FeedFile> drawn = feed_.next();
      std::lock_guard lock(mu_);
      if (!drawn) {
        fed_ = true;
        ready_cv_.notify_all();
        room_cv_.notify_all();
        break;
      }
      file = *drawn;
      slots_[i % window_] = Slot{i, true, false, std::move(*drawn), {}};
      ++next_;
      if (waiting_for_ == i) ready_cv_.notify_all();
    }
    HashOutcome outcome = hash(file);
    std::lock_guard lock(mu_);
    Slot& slot = slots_[i % window_];
    slot.outcome = std::move(outcome);
    slot.ready = true;
    if (waiting_for_ == i) ready_cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  --running_;
  ready_cv_.notify_all();
}

PoolTake OrderedHashPool::take(std::size_t i, const std::function<void(const FeedFile&)>& started) {
  PoolTake taken;
  if (threads_.empty()) {
    if (cancel_.cancelled()) {
      taken.kind = PoolTake::Kind::kCancelled;
      return taken;
    }
    std::optional<FeedFile> file = feed_.next();
    if (!file) return taken;
    if (started) started(*file);
    taken.kind = PoolTake::Kind::kFile;
    taken.outcome = hash(*file);
    taken.file = std::move(*file);
    return taken;
  }
  std::unique_lock lock(mu_);
  consumed_ = i;
  // Workers that wait for room are woken once a quarter of the window is free, not for every
  // file taken: waking them file by file cost more system time than the files' own reads.
  if (room_waiters_ > 0 && next_ + window_ / 4 <= consumed_ + window_) room_cv_.notify_all();
  bool announced = false;
  for (;;) {
    Slot& slot = slots_[i % window_];
    if (slot.index == i && slot.drawn && !announced) {
      announced = true;
      if (started) {
        // The slot stays until this scan takes it: nothing else writes `file` meanwhile.
        const FeedFile& file = slot.file;
        lock.unlock();
        started(file);
        lock.lock();
        continue;
      }
    }
    if (slot.index == i && slot.ready) {
      slot.ready = false;
      slot.drawn = false;
      taken.kind = PoolTake::Kind::kFile;
      taken.file = std::move(slot.file);
      taken.outcome = std::move(slot.outcome);
      return taken;
    }
    // Not started, and nobody will start it.
    if (i >= next_) {
      if (fed_) return taken;
      if (cancel_.cancelled() || running_ == 0) {
        taken.kind = PoolTake::Kind::kCancelled;
        return taken;
      }
    }
    // The token is set from outside without a signal to this pool: look again now and then.
    waiting_for_ = i;
    ready_cv_.wait_for(lock, std::chrono::milliseconds(50));
    waiting_for_ = kNobody;
  }
}

}  // namespace halvorn
