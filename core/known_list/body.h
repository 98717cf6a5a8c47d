#pragma once
// The list's bytes below the signature: little-endian fields, the layout of a snapshot's body
// and the signed headers, shared by the writer and the reader.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <halvorn/known_list.h>

namespace halvorn::known_list::detail {

inline constexpr std::uint32_t kFormat = 1;
inline constexpr char kSnapshotMagic[8] = {'H', 'V', 'K', 'B', '-', 'S', 'N', 'P'};
inline constexpr char kDeltaMagic[8] = {'H', 'V', 'K', 'B', '-', 'D', 'L', 'T'};

using Sha256 = std::array<unsigned char, 32>;
Sha256 sha256(std::string_view bytes);

// What a body holds and how it is laid out; signed in both kinds of header.
struct State {
  std::uint32_t version = 0;
  std::uint32_t count = 0;
  std::uint32_t names = 0;
  std::uint8_t bucket_bits = 0;
  std::uint8_t name_width = 0;
  std::uint64_t body_size = 0;
  Sha256 body_sha256{};
  bool operator==(const State&) const = default;
};

inline constexpr std::size_t kStateBytes = 4 + 4 + 4 + 1 + 1 + 2 + 8 + 32;
// magic, format, flags, issued_at, state
inline constexpr std::size_t kSnapshotHeaderBytes = 8 + 4 + 4 + 8 + kStateBytes;
// magic, format, flags, issued_at, from version, reserved, state, delta body size and digest
inline constexpr std::size_t kDeltaHeaderBytes = 8 + 4 + 4 + 8 + 4 + 4 + kStateBytes + 8 + 32;

// The bucket table's reach: none for a small list, else the first 8 or 16 bits of the prefix,
// so that the table costs well under a byte a digest and each entry keeps 6 or 7 bytes.
unsigned bucket_bits_for(std::size_t count);
// The bytes of a name index: the fewest that hold every index.
unsigned name_width_for(std::size_t names);

// The canonical body of these contents, and the state that names it.
std::string encode_body(const Contents& contents);
State state_of(const Contents& contents, std::uint32_t version, const std::string& body);

// Appending and reading fixed-width little-endian fields.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void bytes(std::string_view b) { out_.append(b); }
  void bytes(const unsigned char* p, std::size_t n) {
    out_.append(reinterpret_cast<const char*>(p), n);
  }
  void state(const State& s);
  std::string& out() { return out_; }

 private:
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string out_;
};

// Reads fields from a span; every read past the end fails the reader (and yields zeros).
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
  std::uint64_t u64() { return le(8); }
  std::string_view bytes(std::size_t n);
  State state();
  bool ok() const { return ok_; }
  std::size_t at() const { return at_; }

 private:
  std::uint64_t le(int n);
  std::string_view in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Reads n bytes big-endian into the low bytes of an integer.
inline std::uint64_t load_be(const unsigned char* p, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

inline std::uint32_t load_le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace halvorn::known_list::detail
