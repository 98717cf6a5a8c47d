#pragma once
// Where a scan's files come from, one after another in walk order: a list collected before the
// scan, or a walk that runs beside the scan and is never held whole, so that a scan of a
// million files costs no more memory than one of a thousand.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvorn/scan.h"
#include "scan/scan_targets.h"

namespace halvorn {

struct FeedFile {
  std::string path;
  std::uint64_t size = 0;        // when walked; 0 when unknown
  std::optional<SeenFile> seen;  // what the walk found there; the read takes only that file
};

class FileFeed {
 public:
  virtual ~FileFeed() = default;
  // The next file, nullopt once there is none. May block; called by one thread at a time.
  virtual std::optional<FeedFile> next() = 0;
  // Makes next() return nullopt from now on, also in a thread blocked in it.
  virtual void close() {}
};

class CollectionFeed final : public FileFeed {
 public:
  explicit CollectionFeed(const Collection& collection) : collection_(collection) {}
  std::optional<FeedFile> next() override;

 private:
  const Collection& collection_;
  std::size_t next_ = 0;
};

// Roots to walk while the scan runs, with the limits and exclusions of the walk.
struct WalkPlan {
  std::vector<std::filesystem::path> roots;
  WalkLimits limits;
  std::vector<std::string> exclude_globs;
};

// Files and their bytes: what a walk would hand over, counted without keeping it (for a
// progress line's totals), or a collected list's.
struct WalkTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
WalkTotals count_walk(const WalkPlan& plan, const CancelToken& cancel);

// Walks on a thread of its own, at most kQueued files ahead of the scan. A cancelled scan
// ends the walk with close().
class WalkFeed final : public FileFeed {
 public:
  explicit WalkFeed(WalkPlan plan);
  ~WalkFeed() override;
  WalkFeed(const WalkFeed&) = delete;
  WalkFeed& operator=(const WalkFeed&) = delete;

  std::optional<FeedFile> next() override;
  void close() override;
  // Ends the walk (at once when closed or cancelled) and gives its counts of what was left out,
  // excluded and unreadable; its list of files is empty.
  Collection finish();

 private:
  static constexpr std::size_t kQueued = 1024;

  void walk();

  WalkPlan plan_;
  CancelToken stop_walk_;  // set by close()
  Collection counts_;
  std::mutex mu_;
  std::condition_variable data_cv_;  // the scan waits for a file
  std::condition_variable room_cv_;  // the walk waits for room
  std::deque<FeedFile> queue_;
  bool walked_ = false;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace halvorn
