/*
 * Turns what unpacking an archive found into a CBOR entry and back, and keeps that entry in the
 * digest cache under the archive's digest and a text made from the limits. Storing encodes and
 * finding decodes, and both build the key text with the same function, so an entry is met again
 * only under equal limits. Decoding checks the shape of each value before using it and gives up
 * the whole entry at the first mismatch, so a caller gets complete contents or nullopt, never a
 * part.
 */
#include "archive/member_cache.h"

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvorn {

namespace {

using Json = nlohmann::json;
using Bytes = Json::binary_t;

// Names the limits and the entry's form: a reader with other limits, or a later form, finds
// nothing and unpacks again.
std::string reading_of(const ArchiveLimits& limits) {
  // With the default limits this reads "members-v1 depth=3 bytes=1073741824 ratio=100
  // floor=16777216 count=10000". A limit left out of the text would let readings made under
  // different values of it share one entry.
  return "members-v1 depth=" + std::to_string(limits.max_depth) +
         " bytes=" + std::to_string(limits.max_unpacked_bytes) +
         " ratio=" + std::to_string(limits.max_ratio) +
         " floor=" + std::to_string(limits.ratio_floor_bytes) +
         " count=" + std::to_string(limits.max_members);
}

// Member names may hold bytes that are not UTF-8, which a CBOR text string has to be; a byte
// string carries them unchanged.
Bytes bytes_of(std::string_view s) {
  return Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
}

std::optional<std::string> text_of(const Json& j) {
  if (!j.is_binary()) return std::nullopt;
  const auto& b = j.get_binary();
  return std::string(b.begin(), b.end());
}

// CBOR's non-negative integers are read back as unsigned, so a negative or fractional number fails
// the entry instead of being converted.
std::optional<std::uint64_t> count_of(const Json& j) {
  if (!j.is_number_unsigned()) return std::nullopt;
  return j.get<std::uint64_t>();
}

}  // namespace

std::string encode_archive_contents(const ArchiveContents& contents) {
  const ArchiveNotChecked& left = contents.left_out;
  Json members = Json::array();
  for (const ArchiveMember& m : contents.members) {
    Json names = Json::array();
    for (const std::string& name : m.names) names.push_back(bytes_of(name));
    members.push_back(Json::array({m.size, bytes_of(m.sha256), std::move(names)}));
  }
  // The five counts are told apart by position alone, so their order must match `counts` in the
  // decoder; a swap would go unnoticed and report the wrong reason.
  const Json entry = {
      {"left", {left.encrypted, left.damaged, left.too_large, left.too_many, left.too_deep}},
      {"members", std::move(members)}};
  const std::vector<std::uint8_t> cbor = Json::to_cbor(entry);
  return std::string(cbor.begin(), cbor.end());
}

std::optional<ArchiveContents> decode_archive_contents(std::string_view bytes) {
  // With exceptions off, malformed bytes give a discarded value, which the object check below
  // refuses; strict also refuses bytes left over after the entry.
  const Json entry = Json::from_cbor(bytes.begin(), bytes.end(), /*strict=*/true,
                                     /*allow_exceptions=*/false);
  if (!entry.is_object()) return std::nullopt;
  const auto left = entry.find("left");
  const auto members = entry.find("members");
  if (left == entry.end() || !left->is_array() || left->size() != 5 || members == entry.end() ||
      !members->is_array()) {
    return std::nullopt;
  }
  ArchiveContents out;
  out.opened = true;
  std::uint64_t* const counts[] = {&out.left_out.encrypted, &out.left_out.damaged,
                                   &out.left_out.too_large, &out.left_out.too_many,
                                   &out.left_out.too_deep};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto n = count_of((*left)[i]);
    if (!n) return std::nullopt;
    *counts[i] = *n;
  }
  out.members.reserve(members->size());
  for (const Json& m : *members) {
    // The reader gives each member at least one name, so an empty name list marks a foreign entry.
    if (!m.is_array() || m.size() != 3 || !m[2].is_array() || m[2].empty()) return std::nullopt;
    ArchiveMember member;
    const auto size = count_of(m[0]);
    auto sha256 = text_of(m[1]);
    // A SHA-256 written in hex is 64 characters long.
    if (!size || !sha256 || sha256->size() != 64) return std::nullopt;
    member.size = *size;
    member.sha256 = std::move(*sha256);
    for (const Json& name : m[2]) {
      auto text = text_of(name);
      if (!text) return std::nullopt;
      member.names.push_back(std::move(*text));
    }
    out.members.push_back(std::move(member));
  }
  return out;
}

std::optional<ArchiveContents> find_archive_contents(DigestCache& cache, const std::string& sha256,
                                                     const ArchiveLimits& limits) {
  // An entry that does not decode looks the same to the caller as one that is absent: nullopt.
  auto bytes = cache.find_archive(sha256, reading_of(limits));
  if (!bytes) return std::nullopt;
  return decode_archive_contents(*bytes);
}

void store_archive_contents(DigestCache& cache, const std::string& sha256,
                            const ArchiveLimits& limits, const ArchiveContents& contents) {
  cache.store_archive(sha256, reading_of(limits), encode_archive_contents(contents));
}

}  // namespace halvorn
