/*
 * Holds known records in memory as digests sorted by value, with repeated strings and repeated
 * sets of fields stored once. Rows are added first; seal then sorts them, removes duplicates and
 * builds a bucket index, and find depends on that index. A lookup takes the digest's top bits as a
 * bucket number and compares only the rows in that bucket.
 */
#include "known_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace halvorn::services {

namespace {

// The digest's first 8 bytes read big-endian, so buckets follow the rows' sorted order.
std::uint64_t leading(const Digest& d) {
  std::uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | d[static_cast<std::size_t>(i)];
  return k;
}

}  // namespace

std::size_t KnownTable::DetailHash::operator()(const Detail& d) const noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Each value is mixed in sequence, so the same ids in another order generally give another hash.
  for (std::uint32_t v : d) h = (h ^ v) * 0x100000001b3ULL;
  return static_cast<std::size_t>(h);
}

std::uint32_t KnownTable::intern(std::string_view s) {
  auto [it, added] =
      string_ids_.try_emplace(std::string(s), static_cast<std::uint32_t>(ends_.size()));
  if (added) {
    pool_.append(s);
    ends_.push_back(static_cast<std::uint32_t>(pool_.size()));
  }
  return it->second;
}

std::string_view KnownTable::text(std::uint32_t id) const {
  // A string starts where the one before it ends. After "ab" and "cde" the pool is "abcde" with
  // ends 2 and 5, so id 1 covers 2 up to 5. Offsets have 32 bits, so the pool must stay below 4
  // GiB.
  const std::uint32_t begin = id == 0 ? 0 : ends_[id - 1];
  return std::string_view(pool_).substr(begin, ends_[id] - begin);
}

// The record's size and source are not kept, so find cannot return them.
void KnownTable::add(const Digest& d, const HashRecord& r) {
  const Detail detail{
      intern(r.verdict),           intern(r.signature.id),       intern(r.signature.name),
      intern(r.signature.family),  intern(r.signature.category), intern(r.signature.severity),
      intern(r.recommended_action)};
  auto [it, added] = detail_ids_.try_emplace(detail, static_cast<std::uint32_t>(details_.size()));
  if (added) details_.push_back(detail);
  rows_.push_back({d, it->second});
}

void KnownTable::seal() {
  // The last record of a digest added twice wins, as a second upsert of it would.
  std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
    return std::memcmp(a.digest.data(), b.digest.data(), a.digest.size()) < 0;
  });
  std::size_t kept = 0;
  for (const Row row : rows_) {  // a copy: rows before it are written over
    if (kept > 0 && rows_[kept - 1].digest == row.digest) {
      rows_[kept - 1] = row;
    } else {
      rows_[kept++] = row;
    }
  }
  rows_.resize(kept);
  rows_.shrink_to_fit();
  details_.shrink_to_fit();
  pool_.shrink_to_fit();
  ends_.shrink_to_fit();
  // Only adding needs these maps, since find goes from ids to text, so their memory is released.
  string_ids_ = {};
  detail_ids_ = {};

  // About one row a bucket.
  bucket_bits_ = std::bit_width(std::max<std::size_t>(rows_.size(), 1)) - 1;
  // 1000 rows give 9 bits and 512 buckets, and an empty table gives 0 bits and one bucket.
  const std::size_t buckets = std::size_t{1} << bucket_bits_;
  starts_.assign(buckets + 1, 0);
  std::size_t row = 0;
  // One walk over the sorted rows fills every start; an empty bucket gets the same start as the
  // next one.
  for (std::size_t b = 0; b < buckets; ++b) {
    starts_[b] = static_cast<std::uint32_t>(row);
    while (row < rows_.size() &&
           (bucket_bits_ == 0 ? 0 : leading(rows_[row].digest) >> (64 - bucket_bits_)) == b)
      ++row;
  }
  // This extra entry lets find read starts_[b + 1] for the last bucket too.
  starts_[buckets] = static_cast<std::uint32_t>(rows_.size());
}

std::optional<HashRecord> KnownTable::find(const Digest& d) const {
  if (rows_.empty()) return std::nullopt;
  // Shifting a 64-bit value by 64 is undefined in C++, so 0 bits is handled apart. With 9 bits the
  // shift is 55.
  const std::size_t b = bucket_bits_ == 0 ? 0 : leading(d) >> (64 - bucket_bits_);
  for (std::uint32_t i = starts_[b]; i < starts_[b + 1]; ++i) {
    if (rows_[i].digest != d) continue;
    const Detail& detail = details_[rows_[i].detail];
    HashRecord r;
    r.sha256 = digest_hex(d);
    r.verdict = text(detail[0]);
    r.signature = {std::string(text(detail[1])), std::string(text(detail[2])),
                   std::string(text(detail[3])), std::string(text(detail[4])),
                   std::string(text(detail[5]))};
    r.recommended_action = text(detail[6]);
    return r;
  }
  return std::nullopt;
}

std::size_t KnownTable::bytes() const {
  // The two id maps are not counted, so the figure is too low before seal has emptied them.
  return rows_.capacity() * sizeof(Row) + details_.capacity() * sizeof(Detail) + pool_.capacity() +
         ends_.capacity() * sizeof(std::uint32_t) + starts_.capacity() * sizeof(std::uint32_t);
}

}  // namespace halvorn::services
