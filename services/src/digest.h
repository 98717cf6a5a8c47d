#pragma once
// A SHA-256 digest as the stores key it: 32 bytes, half the size of its hexadecimal text and
// compared with one memcmp.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace halvorn::services {

using Digest = std::array<unsigned char, 32>;

// The digest of 64 hexadecimal characters of either case; nullopt for anything else.
std::optional<Digest> digest_from_hex(std::string_view hex);
// 64 lower-case hexadecimal characters.
std::string digest_hex(const Digest& d);
void append_digest_hex(std::string& out, const Digest& d);

struct DigestHash {
  // SHA-256 output is uniform, so any eight of its bytes make a good hash.
  std::size_t operator()(const Digest& d) const noexcept {
    std::uint64_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return static_cast<std::size_t>(h);
  }
};

}  // namespace halvorn::services
