#pragma once
// The archive in which the app carries its page and icons: "HVPACK01", a little-endian u32 entry
// count, then per entry u32 name length, the name (a '/'-separated relative path), u32 size,
// u32 stored size, one byte 1 = zlib-compressed or 0 = stored as is, and the stored bytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "halvorn/result.h"

namespace halvorn::gtk {

inline constexpr std::string_view kPackMagic = "HVPACK01";

struct PackEntry {
  std::uint32_t size = 0;
  bool compressed = false;
  std::string_view stored;  // points into the embedded archive
};

class Pack {
 public:
  // Checks the archive's structure; the bytes must outlive the Pack.
  static Result<Pack> open(std::string_view bytes);

  bool contains(std::string_view name) const { return entries_.count(std::string(name)) != 0; }
  // The entry's bytes, inflated; an error when the name is unknown or the data is damaged.
  Result<std::string> read(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, PackEntry> entries_;
};

// Content type by file extension, "application/octet-stream" when unknown.
const char* mime_type_for(std::string_view name);

}  // namespace halvorn::gtk
