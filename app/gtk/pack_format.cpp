/*
 * Reads a packed archive held in memory. Pack::open walks the bytes once through Reader, checks
 * the framing and indexes the entries by name; Pack::read later copies or inflates a single entry.
 * The index keeps views into the archive rather than copies, so the archive's bytes must outlive
 * the Pack.
 */
#include "pack_format.h"

#include <zlib.h>

#include <cstring>

namespace halvorn::gtk {
namespace {

// Bounds-checked cursor. pos_ never passes the end, so the remaining size cannot wrap below zero,
// and a read that fails leaves both the position and the output as they were.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool u32(std::uint32_t& out) {
    if (bytes_.size() - pos_ < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + pos_);
    // Little-endian whatever the host: bytes 2C 01 00 00 give 0x2C + 0x100 = 300. Reading through
    // unsigned char keeps bytes from 0x80 up from being sign-extended.
    out = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
          (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    pos_ += 4;
    return true;
  }
  bool u8(std::uint8_t& out) {
    if (bytes_.size() - pos_ < 1) return false;
    out = static_cast<std::uint8_t>(bytes_[pos_++]);
    return true;
  }
  bool take(std::size_t n, std::string_view& out) {
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Pack> Pack::open(std::string_view bytes) {
  Reader r(bytes);
  std::string_view magic;
  if (!r.take(kPackMagic.size(), magic) || magic != kPackMagic) {
    return make_error("embedded archive: bad header");
  }
  std::uint32_t count = 0;
  if (!r.u32(count)) return make_error("embedded archive: truncated");
  Pack pack;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t name_len = 0, stored_len = 0;
    std::uint8_t compressed = 0;
    std::string_view name;
    PackEntry entry;
    // The order of these calls is the entry layout: name length, name, unpacked size, stored
    // length, compression flag, stored bytes. Evaluation stops at the first field that does not
    // fit.
    if (!r.u32(name_len) || !r.take(name_len, name) || !r.u32(entry.size) || !r.u32(stored_len) ||
        !r.u8(compressed) || !r.take(stored_len, entry.stored)) {
      return make_error("embedded archive: truncated");
    }
    // The flag may only be 0 or 1. An uncompressed entry must have equal lengths, because read()
    // returns its stored bytes without looking at size again.
    if (compressed > 1 || (!compressed && stored_len != entry.size)) {
      return make_error("embedded archive: bad entry " + std::string(name));
    }
    entry.compressed = compressed == 1;
    // If a name occurs twice, the later entry replaces the earlier one.
    pack.entries_[std::string(name)] = entry;
  }
  // The entry count must account for the whole archive, so leftover bytes are an error too.
  if (!r.at_end()) return make_error("embedded archive: trailing bytes");
  return pack;
}

Result<std::string> Pack::read(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return make_error("not in the embedded archive: " + std::string(name));
  const PackEntry& e = it->second;
  if (!e.compressed) return std::string(e.stored);
  std::string out(e.size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written. Data that
  // inflates to more than size makes zlib fail; data that inflates to less returns Z_OK, which is
  // why the length is compared as well.
  uLongf out_len = e.size;
  int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len,
                      reinterpret_cast<const Bytef*>(e.stored.data()),
                      static_cast<uLong>(e.stored.size()));
  if (rc != Z_OK || out_len != e.size) {
    return make_error("damaged entry in the embedded archive: " + std::string(name));
  }
  return out;
}

const char* mime_type_for(std::string_view name) {
  static const struct {
    const char* ext;
    const char* mime;
  } kTypes[] = {
      {".html", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},    {".css", "text/css"},
      {".json", "application/json"},  {".svg", "image/svg+xml"},
      {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".webp", "image/webp"},        {".ico", "image/x-icon"},
      {".woff", "font/woff"},         {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},           {".otf", "font/otf"},
      {".txt", "text/plain"},         {".map", "application/json"},
      {".wasm", "application/wasm"},  {".webmanifest", "application/manifest+json"},
  };
  for (const auto& t : kTypes) {
    const std::size_t n = std::strlen(t.ext);
    // The suffix includes its dot, so "font.woff2" does not match ".woff": its last five
    // characters are "woff2". Names with no listed suffix fall through to the generic binary type.
    if (name.size() >= n && name.substr(name.size() - n) == t.ext) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace halvorn::gtk
