#pragma once
// The known digests of one database version in memory, with what the hash check answers about
// each (verdict, signature, recommended action), so that a hash check of a version the store
// still serves is answered without the database.
//
// Kept compact: the rows are sorted digests, each naming a shared detail (a feed names a million
// digests with far fewer distinct signatures), and each distinct string is kept once. A lookup
// reads one slot of a bucket index on the digest's leading bits and about one row.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "digest.h"
#include "store.h"

namespace halvorn::services {

class KnownTable {
 public:
  // Adds one row while the table is built (rows come in any order; a digest added twice keeps
  // its last record).
  void add(const Digest& d, const HashRecord& r);
  // Sorts and indexes what was added; no row may be added after.
  void seal();

  // The record of a known digest as the hash check answers it (size and source are not kept).
  std::optional<HashRecord> find(const Digest& d) const;
  std::size_t size() const { return rows_.size(); }
  // Bytes held once sealed.
  std::size_t bytes() const;

 private:
  static constexpr std::size_t kFields =
      7;  // verdict, id, name, family, category, severity, action
  using Detail = std::array<std::uint32_t, kFields>;
  struct Row {
    Digest digest;
    std::uint32_t detail;
  };
  struct DetailHash {
    std::size_t operator()(const Detail& d) const noexcept;
  };

  std::uint32_t intern(std::string_view s);
  std::string_view text(std::uint32_t id) const;

  std::vector<Row> rows_;
  std::vector<Detail> details_;
  std::string pool_;                   // every distinct string, one after another
  std::vector<std::uint32_t> ends_;    // where each string of the pool ends
  std::vector<std::uint32_t> starts_;  // the first row of each bucket, and the end
  int bucket_bits_ = 0;
  // Only while building.
  std::unordered_map<std::string, std::uint32_t> string_ids_;
  std::unordered_map<Detail, std::uint32_t, DetailHash> detail_ids_;
};

}  // namespace halvorn::services
