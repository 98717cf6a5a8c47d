#pragma once
// The paths a scan collected, packed: each path's bytes sit in shared blocks, so a scan of
// 100,000 files holds about the paths' own length plus a few bytes each, instead of a
// `std::filesystem::path` object and a heap block per file. Append-only; blocks never move,
// so growing the list does not copy what is already there.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace halvorn {

class PathList {
 public:
  PathList() = default;
  explicit PathList(const std::vector<std::filesystem::path>& paths);

  void push_back(std::string_view native);
  void push_back(const std::filesystem::path& path) { push_back(std::string_view(path.native())); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The path's bytes; valid as long as the list.
  std::string_view native(std::size_t i) const;
  std::filesystem::path operator[](std::size_t i) const { return {native(i)}; }
  std::vector<std::filesystem::path> to_vector() const;

 private:
  // Large enough that the block headers do not matter; a longer path gets a block of its own.
  static constexpr std::size_t kBlockBytes = std::size_t{64} * 1024;

  struct Entry {
    std::uint32_t block;
    std::uint32_t offset;
    std::uint32_t length;
  };

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_in_last_ = kBlockBytes;  // no block yet: the first push opens one
  std::vector<Entry> entries_;
};

}  // namespace halvorn
