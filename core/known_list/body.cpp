/*
 * Turns digest prefixes and names into the list's canonical bytes, and reads fixed-width fields
 * back. make_contents sorts the input, encode_body lays it out, and state_of describes the result
 * by its counts, layout and digest. The layout fields follow from the counts alone, so equal
 * contents encode to equal bytes, and a rebuilt body can be checked against a signed state. A
 * failed read leaves Reader failed, so a caller can read a run of fields and test ok() once.
 */
#include "body.h"

#include <sodium.h>

#include <algorithm>
#include <limits>

namespace halvorn::known_list {

Prefix prefix_of(const unsigned char* digest32) {
  return detail::load_be(digest32, 8);
}

// Names are sorted and made distinct first, because an entry holds its name's index and
// lower_bound finds that index only in a sorted list. An item given twice stays two entries.
Contents make_contents(const std::vector<std::pair<Prefix, std::string>>& items) {
  Contents c;
  c.names.reserve(items.size());
  for (const auto& [prefix, name] : items) c.names.push_back(name);
  std::sort(c.names.begin(), c.names.end());
  c.names.erase(std::unique(c.names.begin(), c.names.end()), c.names.end());
  c.entries.reserve(items.size());
  for (const auto& [prefix, name] : items) {
    const auto at = std::lower_bound(c.names.begin(), c.names.end(), name) - c.names.begin();
    c.entries.push_back({prefix, static_cast<std::uint32_t>(at)});
  }
  std::sort(c.entries.begin(), c.entries.end());
  return c;
}

namespace detail {

Sha256 sha256(std::string_view bytes) {
  Sha256 out;
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return out;
}

unsigned bucket_bits_for(std::size_t count) {
  if (count >= (std::size_t{1} << 18)) return 16;
  if (count >= (std::size_t{1} << 10)) return 8;
  return 0;
}

// 256 names still fit one byte, since the highest index is 255; a 257th needs two.
unsigned name_width_for(std::size_t names) {
  if (names <= (std::size_t{1} << 8)) return 1;
  if (names <= (std::size_t{1} << 16)) return 2;
  if (names <= (std::size_t{1} << 24)) return 3;
  return 4;
}

// Bucket offsets ((1 << bits) + 1 of them), each entry's prefix less the bucket's bits
// (big-endian), each entry's name index, then the names: their offsets (one more than there are)
// and their bytes.
std::string encode_body(const Contents& contents) {
  const auto& entries = contents.entries;
  const unsigned bits = bucket_bits_for(entries.size());
  const unsigned suffix = 8 - bits / 8;
  const unsigned width = name_width_for(contents.names.size());
  Writer w;
  std::size_t at = 0;
  const std::size_t buckets = std::size_t{1} << bits;
  // Zero bits are handled apart because shifting a 64-bit value by 64 is undefined.
  const auto bucket = [bits](Prefix p) { return bits == 0 ? Prefix{0} : p >> (64 - bits); };
  // Offset b is the first entry in bucket b or later, so an empty bucket has the same offset as
  // the next one, and the extra last offset equals the count.
  for (std::size_t b = 0; b <= buckets; ++b) {
    while (at < entries.size() && bucket(entries[at].prefix) < b) ++at;
    w.u32(static_cast<std::uint32_t>(at));
  }
  for (const auto& e : entries) {
    // With 8 bucket bits, prefix 0x1122334455667788 is stored as the bytes 22 to 88; its 0x11 is
    // the bucket's number.
    for (unsigned i = suffix; i-- > 0;) w.u8(static_cast<std::uint8_t>(e.prefix >> (8 * i)));
  }
  for (const auto& e : entries) {
    for (unsigned i = 0; i < width; ++i) w.u8(static_cast<std::uint8_t>(e.name >> (8 * i)));
  }
  std::uint32_t offset = 0;
  w.u32(0);
  for (const auto& n : contents.names) {
    offset += static_cast<std::uint32_t>(n.size());
    w.u32(offset);
  }
  for (const auto& n : contents.names) w.bytes(n);
  return std::move(w.out());
}

State state_of(const Contents& contents, std::uint32_t version, const std::string& body) {
  State s;
  s.version = version;
  s.count = static_cast<std::uint32_t>(contents.entries.size());
  s.names = static_cast<std::uint32_t>(contents.names.size());
  s.bucket_bits = static_cast<std::uint8_t>(bucket_bits_for(contents.entries.size()));
  s.name_width = static_cast<std::uint8_t>(name_width_for(contents.names.size()));
  s.body_size = body.size();
  s.body_sha256 = sha256(body);
  return s;
}

void Writer::state(const State& s) {
  u32(s.version);
  u32(s.count);
  u32(s.names);
  u8(s.bucket_bits);
  u8(s.name_width);
  u16(0);
  u64(s.body_size);
  bytes(s.body_sha256.data(), s.body_sha256.size());
}

std::string_view Reader::bytes(std::size_t n) {
  // at_ stays within the input, so the subtraction cannot wrap, whereas at_ + n could for a huge
  // n.
  if (!ok_ || in_.size() - at_ < n) {
    ok_ = false;
    return {};
  }
  auto out = in_.substr(at_, n);
  at_ += n;
  return out;
}

std::uint64_t Reader::le(int n) {
  const auto b = bytes(static_cast<std::size_t>(n));
  std::uint64_t v = 0;
  for (int i = static_cast<int>(b.size()); i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

State Reader::state() {
  State s;
  s.version = u32();
  s.count = u32();
  s.names = u32();
  s.bucket_bits = u8();
  s.name_width = u8();
  if (u16() != 0) ok_ = false;
  s.body_size = u64();
  const auto sha = bytes(32);
  if (sha.size() == 32) std::memcpy(s.body_sha256.data(), sha.data(), 32);
  return s;
}

}  // namespace detail
}  // namespace halvorn::known_list
