#pragma once
// The known digests in memory in front of the store. Nearly every digest a scan asks about is
// unknown, and a database spends most of a hash check proving that, one index search each; with
// the whole known set and its answers in memory (a KnownTable), a hash check of the version the
// store still serves is answered without reading a table at all.
//
// It never hides a known digest nor tells an old name: the table is built from one state of the
// database and answers only while the store says it serves that same version (every change to
// the known digests moves the version, in the same transaction), which each engine tells without
// a table read where it can (SQLite: its count of other connections' commits). Any other version
// is answered by the store itself, and a table for the newer version is built meanwhile.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <halvorn/result.h>

#include "digest.h"
#include "known_table.h"
#include "store.h"

namespace halvorn::services {

class DigestFilter {
 public:
  explicit DigestFilter(Store& store) : store_(store) {}
  ~DigestFilter();
  DigestFilter(const DigestFilter&) = delete;
  DigestFilter& operator=(const DigestFilter&) = delete;

  // The store's answer for these digests: from the table while the store serves its version.
  Result<HashLookup> lookup(const std::vector<Digest>& digests);
  // Starts building the table in the background (lookups go to the store until it is ready).
  void refresh();
  // The database version the table in use was built from; nullopt before the first is ready.
  std::optional<std::uint32_t> version();

 private:
  struct Built {
    std::uint32_t version;
    KnownTable table;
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
