#include "digest.h"

namespace halvorn::services {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Each byte's value as a hexadecimal digit, or 0xFF: a request's thousand digests are decoded
// on every hash check, and a branch per character made this a sixth of the request's cost.
constexpr std::array<unsigned char, 256> kNibble = [] {
  std::array<unsigned char, 256> t{};
  t.fill(0xFF);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<unsigned char>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<unsigned char>(10 + c);
    t['A' + c] = static_cast<unsigned char>(10 + c);
  }
  return t;
}();

}  // namespace

std::optional<Digest> digest_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Digest d;
  unsigned char bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned char hi = kNibble[static_cast<unsigned char>(hex[2 * i])];
    const unsigned char lo = kNibble[static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= hi | lo;
    d[i] = static_cast<unsigned char>(hi << 4 | (lo & 15));
  }
  if (bad & 0xF0) return std::nullopt;
  return d;
}

void append_digest_hex(std::string& out, const Digest& d) {
  const std::size_t at = out.size();
  out.resize(at + 64);
  for (std::size_t i = 0; i < 32; ++i) {
    out[at + 2 * i] = kHex[d[i] >> 4];
    out[at + 2 * i + 1] = kHex[d[i] & 15];
  }
}

std::string digest_hex(const Digest& d) {
  std::string out;
  append_digest_hex(out, d);
  return out;
}

}  // namespace halvorn::services
