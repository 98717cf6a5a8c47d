/*
 * Packs path bytes into shared blocks and keeps a block, offset and length for each path, so
 * reading one back is a plain index with no search.
 */
#include "scan/path_list.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace halvorn {

PathList::PathList(const std::vector<std::filesystem::path>& paths) {
  entries_.reserve(paths.size());
  for (const auto& p : paths) push_back(p);
}

void PathList::push_back(std::string_view native) {
  // Entry stores 32-bit numbers, so a path or block count past that range is refused here, before
  // the list changes.
  if (native.size() > std::numeric_limits<std::uint32_t>::max() ||
      blocks_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("path list: path or list too long");
  }
  const bool own_block = native.size() > kBlockBytes;
  // With 65,000 of 65,536 bytes used, a 600-byte path opens a new block and the last 536 bytes
  // stay unused.
  if (own_block || used_in_last_ + native.size() > kBlockBytes) {
    blocks_.push_back(
        std::make_unique_for_overwrite<char[]>(own_block ? native.size() : kBlockBytes));
    used_in_last_ = 0;
  }
  const auto block = static_cast<std::uint32_t>(blocks_.size() - 1);
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!native.empty())
    std::memcpy(blocks_.back().get() + used_in_last_, native.data(), native.size());
  entries_.push_back(Entry{block, static_cast<std::uint32_t>(used_in_last_),
                           static_cast<std::uint32_t>(native.size())});
  // A block given to one long path is full; the next path opens a new one.
  used_in_last_ = own_block ? kBlockBytes : used_in_last_ + native.size();
}

std::string_view PathList::native(std::size_t i) const {
  const Entry& e = entries_.at(i);
  return {blocks_[e.block].get() + e.offset, e.length};
}

std::vector<std::filesystem::path> PathList::to_vector() const {
  std::vector<std::filesystem::path> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back(native(i));
  return out;
}

}  // namespace halvorn
