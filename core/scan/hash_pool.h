#pragma once
// Hashing a scan's files on several threads while the scan takes the results strictly in the
// files' order, so that its progress still goes out one file at a time, in order, before that
// file's result is used. Workers draw the files from a feed and run a bounded number of files
// ahead of the scan; once the cancel token is set, no further file is started.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_reader.h"
#include "detection/digest_cache.h"
#include "halvorn/scan.h"
#include "scan/file_feed.h"

namespace halvorn {

struct HashOutcome {
  std::optional<std::string> sha256;  // nullopt: the file could not be read to its end
  bool from_cache = false;
  std::uint64_t bytes_read = 0;
  // What the file holds, when it is an archive looked into (on the worker that hashed it).
  std::optional<ArchiveContents> archive;
  bool archive_from_cache = false;  // taken from the digest cache, not unpacked
};

// The i-th file of the feed and how its hashing went; or why there is none.
struct PoolTake {
  enum class Kind { kFile, kEnd, kCancelled } kind = Kind::kEnd;
  FeedFile file;
  HashOutcome outcome;
};

class OrderedHashPool {
 public:
  // workers <= 1 hashes on the caller's thread inside take(). The feed outlives the pool; the
  // pool closes it when it ends. With `archives`, archives are looked into within those limits.
  OrderedHashPool(FileFeed& feed, unsigned workers, DigestCache* cache, std::size_t buffer_bytes,
                  CancelToken cancel, std::optional<ArchiveLimits> archives = std::nullopt);
  // Hashes each file with `hasher` instead (called from every worker at once). `files_ahead`:
  // how far the workers may run ahead of take() in all; 0 for the scans' bound.
  using Hasher = std::function<HashOutcome(const FeedFile&)>;
  OrderedHashPool(FileFeed& feed, unsigned workers, Hasher hasher, CancelToken cancel,
                  std::size_t files_ahead = 0);
  ~OrderedHashPool();
  OrderedHashPool(const OrderedHashPool&) = delete;
  OrderedHashPool& operator=(const OrderedHashPool&) = delete;

  // File i of the feed; call with i = 0, 1, 2, ... Blocks until it is hashed, and calls
  // `started` with the file once it is known and before its hash is (for the scan's progress).
  // kEnd after the feed's last file; kCancelled when the scan was cancelled before that file
  // was started.
  PoolTake take(std::size_t i, const std::function<void(const FeedFile&)>& started);

  // One per core (at least one).
  static unsigned default_workers();

 private:
  // How far ahead of the scan the workers may go. A file far larger than its neighbours holds
  // one worker for long; the others go on with the files after it only as far as this reaches,
  // so it must span the small files between two large ones. A slot is under 100 bytes.
  static constexpr std::size_t kFilesAheadPerWorker = 64;

  void start(unsigned workers);
  HashOutcome hash(const FeedFile& file) const;
  void work();

  // Outcomes ahead of the scan, file i in slot i % window_: a worker starts file i only once
  // the scan waits for a file after i - window_, so a slot is free again before it is reused.
  struct Slot {
    std::size_t index = 0;
    bool drawn = false;  // `file` is file `index`
    bool ready = false;  // and `outcome` is its hash
    FeedFile file;
    HashOutcome outcome;
  };

  FileFeed& feed_;
  Hasher hasher_;
  DigestCache* cache_ = nullptr;
  std::size_t buffer_bytes_ = 0;
  CancelToken cancel_;
  std::optional<ArchiveLimits> archives_;
  std::size_t window_;

  // Held while a worker draws from the feed, so that file i is the i-th drawn.
  std::mutex feed_mu_;
  std::mutex mu_;
  std::condition_variable ready_cv_;
  std::condition_variable room_cv_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;       // next file a worker starts
  bool fed_ = false;           // the feed has no more files
  std::size_t consumed_ = 0;   // the file the scan waits for (or took last)
  unsigned running_ = 0;       // workers still working
  unsigned room_waiters_ = 0;  // workers waiting for the scan to take files
  static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
  std::size_t waiting_for_ = kNobody;  // the file the scan waits for
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace halvorn
