#pragma once
// A Bloom filter of the known digests in front of the store. Nearly every digest a scan asks
// about is unknown, and a database spends most of a hash check proving that, one index search
// each; the filter rules those out in memory, so the store is asked only about the few it cannot
// (the known ones and about one in a thousand others).
//
// It never hides a known digest: it is built from one state of the database and used only while
// the store's answers come from a state with the same version (every change to the known digests
// moves the version, in the same transaction). An answer from any other version is asked again
// without the filter, and a filter for the newer version is built meanwhile.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <halvorn/result.h>

#include "digest.h"
#include "store.h"

namespace halvorn::services {

class DigestBloom {
 public:
  explicit DigestBloom(const std::vector<std::uint64_t>& keys);
  bool may_contain(const Digest& d) const;
  // The 64 bits of a digest the filter works from.
  static std::uint64_t key_of(const Digest& d);

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t mask_ = 0;  // of the block number
};

class DigestFilter {
 public:
  explicit DigestFilter(Store& store) : store_(store) {}
  ~DigestFilter();
  DigestFilter(const DigestFilter&) = delete;
  DigestFilter& operator=(const DigestFilter&) = delete;

  // The store's answer for these digests, asking it about those the filter cannot rule out.
  Result<HashLookup> lookup(const std::vector<Digest>& digests);
  // Starts building the filter in the background (lookups go to the store until it is ready).
  void refresh();
  // The database version the filter in use was built from; nullopt before the first is ready.
  std::optional<std::uint32_t> version();

 private:
  struct Built {
    std::uint32_t version;
    DigestBloom bloom;
  };
  void build();

  Store& store_;
  std::mutex mu_;
  std::shared_ptr<const Built> built_;
  std::mutex builder_mu_;
  std::thread builder_;
  std::atomic<bool> building_{false};
};

}  // namespace halvorn::services
