/*
 * Signs, opens, searches and updates the list of known-bad digest prefixes. A Publisher encodes
 * its contents once and puts them into snapshots, or the entries of changed prefixes into deltas.
 * KnownList accepts a snapshot or an updated copy through open_view, which checks signature, size,
 * digest and structure, in that order, before a lookup reads the body. candidates then searches
 * the verified bytes in place. apply unpacks the list, merges a delta into it, encodes it again
 * and returns the result only if it matches the state the delta was signed with.
 */
#include <halvorn/known_list.h>

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <map>

#include "body.h"

namespace halvorn::known_list {

namespace {

using namespace detail;

std::string errno_text(int err) {
  return std::strerror(err);
}

// The signature covers the header alone; the body is bound to it by the digest the header carries.
std::string signed_file(const std::string& header, const std::string& body, const SignFn& sign) {
  const Signature sig = sign(header);
  std::string out;
  out.reserve(header.size() + sig.size() + body.size());
  out += header;
  out.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  out += body;
  return out;
}

// Entry i's name index, `width` bytes little-endian.
std::uint32_t name_index(const unsigned char* indices, std::size_t i, unsigned width) {
  std::uint32_t n = 0;
  for (unsigned k = 0; k < width; ++k)
    n |= static_cast<std::uint32_t>(indices[i * width + k]) << (8 * k);
  return n;
}

// Name n of a verified body, from its offset table and bytes.
std::string_view name_at(const unsigned char* offsets, const unsigned char* blob, std::size_t n) {
  const auto from = load_le32(offsets + 4 * n);
  return {reinterpret_cast<const char*>(blob) + from, load_le32(offsets + 4 * (n + 1)) - from};
}

// The verify call takes no length for the signature, so callers must pass a full kSignatureBytes.
// sodium_init returns 1 when the library was already set up, which is no failure.
bool signature_valid(std::string_view header, std::string_view sig, const PublicKey& key) {
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(header.data()),
                                     header.size(), key.data()) == 0;
}

// The bytes a body of this state has besides its names' own bytes; nullopt when the layout fields
// are not the ones its counts call for.
std::optional<std::size_t> fixed_size(const State& s) {
  if (s.bucket_bits != bucket_bits_for(s.count) || s.name_width != name_width_for(s.names))
    return std::nullopt;
  const std::size_t buckets = std::size_t{1} << s.bucket_bits;
  const std::size_t suffix = 8 - s.bucket_bits / 8u;
  // 2000 entries with 300 names have 8 bucket bits, 7 suffix bytes and 2-byte indices: 4 * 257 +
  // 2000 * 9 + 4 * 301 = 20232 bytes before the names.
  return 4 * (buckets + 1) + std::size_t{s.count} * (suffix + s.name_width) +
         4 * (std::size_t{s.names} + 1);
}

// Checks everything a lookup relies on, so that no read of a verified list leaves its bytes.
Status check_structure(const State& s, std::string_view body) {
  const auto fixed = fixed_size(s);
  if (!fixed || body.size() < *fixed) return make_error("its layout does not fit its size");
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t buckets = std::size_t{1} << s.bucket_bits;
  std::uint32_t last = 0;
  for (std::size_t b = 0; b <= buckets; ++b) {
    const auto at = load_le32(p + 4 * b);
    // Rising offsets no greater than the count keep each bucket's range within the entries, so
    // candidates can search it unchecked. Equal neighbours mark an empty bucket.
    if (at < last || at > s.count || (b == 0 && at != 0))
      return make_error("its index is out of order");
    last = at;
  }
  if (last != s.count) return make_error("its index does not cover every entry");
  const std::size_t suffix = 8 - s.bucket_bits / 8u;
  const auto* names = p + 4 * (buckets + 1) + std::size_t{s.count} * suffix;
  for (std::size_t i = 0; i < s.count; ++i) {
    // name_at also reads the offset after the one it is given, which exists only for indices below
    // the name count.
    if (name_index(names, i, s.name_width) >= s.names)
      return make_error("an entry names no name of the list");
  }
  const auto* offsets = names + std::size_t{s.count} * s.name_width;
  const std::size_t blob = body.size() - *fixed;
  std::uint32_t prev = 0;
  for (std::size_t i = 0; i <= s.names; ++i) {
    const auto o = load_le32(offsets + 4 * i);
    if (o < prev || o > blob || (i == 0 && o != 0)) return make_error("its names are out of order");
    prev = o;
  }
  if (prev != blob) return make_error("its names do not fill it");
  return {};
}

// What a delta's body says: for each prefix it names, every entry it now has.
struct Groups {
  std::vector<std::string> names;
  std::vector<std::pair<Prefix, std::vector<std::uint32_t>>> groups;  // sorted by prefix
};

std::string encode_groups(const Groups& g) {
  Writer w;
  w.u32(static_cast<std::uint32_t>(g.groups.size()));
  w.u32(static_cast<std::uint32_t>(g.names.size()));
  for (const auto& [prefix, names] : g.groups) {
    for (int i = 8; i-- > 0;) w.u8(static_cast<std::uint8_t>(prefix >> (8 * i)));
    w.u16(static_cast<std::uint16_t>(names.size()));
    for (auto n : names) w.u32(n);
  }
  std::uint32_t offset = 0;
  w.u32(0);
  for (const auto& n : g.names) {
    offset += static_cast<std::uint32_t>(n.size());
    w.u32(offset);
  }
  for (const auto& n : g.names) w.bytes(n);
  return std::move(w.out());
}

// Reads may run past the end inside the loops: the reader then gives zeros and stays failed, and
// the ok() test after the offsets refuses the body.
Result<Groups> decode_groups(std::string_view body) {
  Reader r(body);
  Groups g;
  const auto count = r.u32();
  const auto names = r.u32();
  // Each group takes at least 10 bytes and each name 4: counts past what the body can hold are
  // refused before anything is reserved for them.
  if (!r.ok() || count > body.size() / 10 || names > body.size() / 4)
    return make_error("its counts do not fit its size");
  g.groups.reserve(count);
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    const auto p = r.bytes(8);
    if (!r.ok()) break;
    const Prefix prefix = load_be(reinterpret_cast<const unsigned char*>(p.data()), 8);
    // Strictly rising prefixes rule out duplicates too, and apply's single pass over list and
    // groups needs that order.
    if (!g.groups.empty() && g.groups.back().first >= prefix)
      return make_error("its prefixes are out of order");
    std::vector<std::uint32_t> entries(r.u16());
    for (auto& e : entries) {
      e = r.u32();
      if (e >= names) return make_error("an entry names no name of the update");
    }
    g.groups.emplace_back(prefix, std::move(entries));
  }
  std::vector<std::uint32_t> offsets(std::size_t{names} + 1);
  for (auto& o : offsets) o = r.u32();
  if (!r.ok() || offsets[0] != 0) return make_error("it ends early");
  const std::size_t blob = body.size() - r.at();
  g.names.reserve(names);
  const auto all = r.bytes(blob);
  for (std::uint32_t i = 0; i < names; ++i) {
    if (offsets[i + 1] < offsets[i] || offsets[i + 1] > blob)
      return make_error("its names are out of order");
    g.names.emplace_back(all.substr(offsets[i], offsets[i + 1] - offsets[i]));
  }
  if (offsets[names] != blob) return make_error("its names do not fill it");
  return g;
}

// The canonical contents of names and entries whose indices point into `names`: names sorted,
// distinct and used, entries sorted.
Contents canonical(std::vector<std::string> names, std::vector<Contents::Entry> entries) {
  // Indices are sorted instead of the names, so that each entry's old index can still be mapped to
  // its new one. Names b, a, b, all in use, become a, b, with remap 1, 0, 1.
  std::vector<std::uint32_t> order(names.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<bool> used(names.size());
  for (const auto& e : entries) used[e.name] = true;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
  std::vector<std::uint32_t> remap(names.size());
  Contents c;
  for (auto i : order) {
    // An update can take away the last entry with some name. make_contents lists no unused names,
    // so keeping one here would give other bytes than the publisher's.
    if (!used[i]) continue;
    if (c.names.empty() || c.names.back() != names[i]) c.names.push_back(std::move(names[i]));
    remap[i] = static_cast<std::uint32_t>(c.names.size() - 1);
  }
  for (auto& e : entries) e.name = remap[e.name];
  std::sort(entries.begin(), entries.end());
  c.entries = std::move(entries);
  return c;
}

std::string header_of(const char (&magic)[8], std::int64_t issued_at, std::uint32_t flags) {
  Writer w;
  w.bytes(std::string_view(magic, 8));
  w.u32(kFormat);
  w.u32(flags);
  w.u64(static_cast<std::uint64_t>(issued_at));
  return std::move(w.out());
}

}  // namespace

// encode_body reads contents_, so contents_ must be declared before body_ in the class: members
// are set up in declaration order, not in the order written here.
Publisher::Publisher(Contents contents, std::uint32_t version)
    : contents_(std::move(contents)), version_(version), body_(encode_body(contents_)) {
  Writer w;
  w.state(state_of(contents_, version_, body_));
  state_ = std::move(w.out());
}

std::string Publisher::snapshot(std::int64_t issued_at, std::uint32_t flags,
                                const SignFn& sign) const {
  return signed_file(header_of(kSnapshotMagic, issued_at, flags) + state_, body_, sign);
}

// changed must name each prefix whose entries differ from those of version from. One left out
// makes apply refuse the result; one that did not change just makes the delta larger.
std::string Publisher::delta(std::vector<Prefix> changed, std::uint32_t from,
                             std::int64_t issued_at, std::uint32_t flags,
                             const SignFn& sign) const {
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  Groups g;
  std::map<std::uint32_t, std::uint32_t> name_at;  // the list's index -> the delta's
  for (Prefix p : changed) {
    // The comparison looks at prefixes alone, so the 0 in the probe plays no part. A prefix no
    // longer listed gives an empty range, and so a group without entries, which apply takes as a
    // removal.
    const auto range = std::equal_range(
        contents_.entries.begin(), contents_.entries.end(), Contents::Entry{p, 0},
        [](const Contents::Entry& a, const Contents::Entry& b) { return a.prefix < b.prefix; });
    std::vector<std::uint32_t> names;
    for (auto it = range.first; it != range.second; ++it) {
      names.push_back(it->name);
      // The 0 is a placeholder, since numbers can be given only once all names are gathered. List
      // indices 7, 2, 7 become 1, 0, 1, and the delta carries the names of 2 and 7.
      name_at.emplace(it->name, 0);
    }
    g.groups.emplace_back(p, std::move(names));
  }
  // The delta's own names in the list's order.
  std::uint32_t next = 0;
  for (auto& [list_index, delta_index] : name_at) {
    delta_index = next++;
    g.names.push_back(contents_.names[list_index]);
  }
  for (auto& [prefix, names] : g.groups) {
    for (auto& n : names) n = name_at[n];
  }
  const std::string body = encode_groups(g);
  Writer w;
  w.u32(from);
  w.u32(0);
  // This is the state of the list after the update, which apply must reproduce; the size and
  // digest after it are those of the delta's own body.
  w.bytes(state_);
  w.u64(body.size());
  const auto sha = sha256(body);
  w.bytes(sha.data(), sha.size());
  return signed_file(header_of(kDeltaMagic, issued_at, flags) + w.out(), body, sign);
}

Result<KnownList> KnownList::open(std::string bytes, const PublicKey& key) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  const std::string_view view(*owned);
  return open_view(std::move(owned), view, key);
}

Result<KnownList> KnownList::open_file(const std::filesystem::path& file, const PublicKey& key) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return make_error("the known-bad list cannot be opened: " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    return make_error("the known-bad list is not a readable file: " + errno_text(err));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {
    ::close(fd);
    return make_error("the known-bad list is truncated: 0 bytes, too short for its header");
  }
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // errno is saved before close can change it. The mapping does not need the descriptor any more,
  // so it is closed whether or not mmap succeeded.
  const int err = errno;
  ::close(fd);
  if (at == MAP_FAILED)
    return make_error("the known-bad list cannot be mapped: " + errno_text(err));
  // The copy is only ever replaced by a rename, never written in place, so the mapped pages
  // stay those of the file that was checked.
  std::shared_ptr<const void> mapping(
      at, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
  return open_view(std::move(mapping), std::string_view(static_cast<const char*>(at), size), key);
}

Result<KnownList> KnownList::open_view(std::shared_ptr<const void> owner, std::string_view bytes,
                                       const PublicKey& key) {
  // A file with the delta magic is expected to be what apply makes: a delta's header and signature
  // followed by a whole list body. A plain delta fails the size or digest check below.
  const bool delta_copy =
      bytes.size() >= 8 && std::string_view(bytes).substr(0, 8) == std::string_view(kDeltaMagic, 8);
  const bool snapshot = bytes.size() >= 8 &&
                        std::string_view(bytes).substr(0, 8) == std::string_view(kSnapshotMagic, 8);
  if (!delta_copy && !snapshot)
    return make_error("the known-bad list is not a list of this format");
  const std::size_t header = delta_copy ? kDeltaHeaderBytes : kSnapshotHeaderBytes;
  if (bytes.size() < header + kSignatureBytes)
    return make_error("the known-bad list is truncated: " + std::to_string(bytes.size()) +
                      " bytes, too short for its header");
  const std::string_view all(bytes);
  if (!signature_valid(all.substr(0, header), all.substr(header, kSignatureBytes), key))
    return make_error("the known-bad list's signature is not valid for this key");
  Reader r(all.substr(0, header));
  r.bytes(8);
  const auto format = r.u32();
  KnownList list;
  list.flags_ = r.u32();
  list.issued_at_ = static_cast<std::int64_t>(r.u64());
  if (delta_copy) r.bytes(8);
  const State s = r.state();
  if (format != kFormat)
    return make_error("the known-bad list is of format " + std::to_string(format) + ", not 1");
  const std::string_view body = all.substr(header + kSignatureBytes);
  if (body.size() < s.body_size)
    return make_error("the known-bad list is truncated: " + std::to_string(body.size()) + " of " +
                      std::to_string(s.body_size) + " bytes");
  if (body.size() > s.body_size)
    return make_error("the known-bad list has " + std::to_string(body.size() - s.body_size) +
                      " bytes past its end");
  if (sha256(body) != s.body_sha256)
    return make_error(
        "the known-bad list is damaged: its content does not match its signed digest");
  // candidates and contents index the body without bounds checks of their own, so this must pass
  // before a list is returned.
  if (auto ok = check_structure(s, body); !ok)
    return make_error("the known-bad list is malformed: " + ok.error());
  list.version_ = s.version;
  list.count_ = s.count;
  list.names_ = s.names;
  list.bucket_bits_ = s.bucket_bits;
  list.name_width_ = s.name_width;
  list.body_at_ = header + kSignatureBytes;
  list.owner_ = std::move(owner);
  list.bytes_ = bytes;
  return list;
}

// The tables follow one another as encode_body wrote them. With 2000 entries and 300 names,
// suffixes start at byte 1028 of the body, indices at 15028, name offsets at 19028 and the names
// at 20232.
KnownList::Layout KnownList::layout() const {
  Layout l;
  l.buckets = reinterpret_cast<const unsigned char*>(bytes_.data() + body_at_);
  l.suffix = 8 - bucket_bits_ / 8;
  l.suffixes = l.buckets + 4 * ((std::size_t{1} << bucket_bits_) + 1);
  l.indices = l.suffixes + count_ * l.suffix;
  l.name_offsets = l.indices + count_ * name_width_;
  l.blob = l.name_offsets + 4 * (names_ + 1);
  return l;
}

Contents KnownList::contents() const {
  const Layout l = layout();
  Contents c;
  c.names.reserve(names_);
  for (std::size_t i = 0; i < names_; ++i) c.names.emplace_back(name_at(l.name_offsets, l.blob, i));
  c.entries.resize(count_);
  std::size_t at = 0;
  for (std::size_t b = 0; b < (std::size_t{1} << bucket_bits_); ++b) {
    const auto end = load_le32(l.buckets + 4 * (b + 1));
    for (; at < end; ++at) {
      auto& e = c.entries[at];
      // The bucket number goes back on top of the stored bytes: bucket 0x11 and suffix
      // 0x22334455667788 give 0x1122334455667788. Without buckets the suffix is the whole prefix.
      e.prefix = (bucket_bits_ == 0 ? 0 : Prefix{b} << (64 - bucket_bits_)) |
                 load_be(l.suffixes + at * l.suffix, l.suffix);
      e.name = name_index(l.indices, at, name_width_);
    }
  }
  return c;
}

// A match is on the first 8 bytes of the digest, so it gives candidates, not a certain hit. The
// views point into the list's own bytes and must not outlive them; an unlisted prefix gives an
// empty result.
std::vector<std::string_view> KnownList::candidates(const unsigned char* digest32) const {
  const Layout l = layout();
  const Prefix prefix = prefix_of(digest32);
  const std::size_t b = bucket_bits_ == 0 ? 0 : prefix >> (64 - bucket_bits_);
  // The bucket has settled the leading bytes, so the comparison starts after them: with 16 bucket
  // bits, at the digest's third byte, over 6 bytes.
  const std::uint64_t want = load_be(digest32 + bucket_bits_ / 8, l.suffix);
  const auto suffix_at = [&](std::size_t i) {
    return load_be(l.suffixes + i * l.suffix, l.suffix);
  };
  std::size_t lo = load_le32(l.buckets + 4 * b);
  const std::size_t end = load_le32(l.buckets + 4 * (b + 1));
  std::size_t hi = end;
  // Finds the first entry not below want, which needs each bucket sorted. Several entries may
  // share a prefix under different names, so the loop after it collects the whole run.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (suffix_at(mid) < want) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::vector<std::string_view> out;
  for (; lo < end && suffix_at(lo) == want; ++lo)
    out.push_back(name_at(l.name_offsets, l.blob, name_index(l.indices, lo, name_width_)));
  return out;
}

Result<KnownList> KnownList::apply(std::string_view delta, const PublicKey& key) const {
  if (delta.size() < 8 || delta.substr(0, 8) != std::string_view(kDeltaMagic, 8))
    return make_error("the list update is not an update of this format");
  if (delta.size() < kDeltaHeaderBytes + kSignatureBytes)
    return make_error("the list update is truncated: " + std::to_string(delta.size()) +
                      " bytes, too short for its header");
  const auto header = delta.substr(0, kDeltaHeaderBytes);
  if (!signature_valid(header, delta.substr(kDeltaHeaderBytes, kSignatureBytes), key))
    return make_error("the list update's signature is not valid for this key");
  Reader r(header);
  r.bytes(8);
  const auto format = r.u32();
  // Flags and issue time are skipped here, because open reads them from the copied header at the
  // end.
  r.u32();
  r.u64();
  const auto from = r.u32();
  r.u32();
  const State result = r.state();
  const auto size = r.u64();
  const auto sha = r.bytes(32);
  if (format != kFormat)
    return make_error("the list update is of format " + std::to_string(format) + ", not 1");
  // A delta carries just the prefixes named as changed since its starting version, so on another
  // base the untouched entries could be wrong.
  if (from != version_)
    return make_error("the list update goes from version " + std::to_string(from) +
                      ", but this list is version " + std::to_string(version_) +
                      "; fetch the whole list");
  const auto body = delta.substr(kDeltaHeaderBytes + kSignatureBytes);
  if (body.size() < size)
    return make_error("the list update is truncated: " + std::to_string(body.size()) + " of " +
                      std::to_string(size) + " bytes");
  if (body.size() > size)
    return make_error("the list update has " + std::to_string(body.size() - size) +
                      " bytes past its end");
  // The view into the temporary digest is valid because the temporary lives until the whole
  // condition is evaluated.
  if (std::string_view(reinterpret_cast<const char*>(sha256(body).data()), 32) != sha)
    return make_error("the list update is damaged: its content does not match its signed digest");
  auto groups = decode_groups(body);
  if (!groups) return make_error("the list update is malformed: " + groups.error());

  Contents now = contents();
  std::vector<Contents::Entry> kept;
  kept.reserve(now.entries.size() + groups->groups.size());
  std::size_t g = 0;
  // Both sides are sorted by prefix, so g only moves forward. With list prefixes 3, 5, 5, 9 and
  // groups 5 and 7, the entries of 3 and 9 are kept and both of 5 are dropped.
  for (const auto& e : now.entries) {
    while (g < groups->groups.size() && groups->groups[g].first < e.prefix) ++g;
    if (g < groups->groups.size() && groups->groups[g].first == e.prefix) continue;
    kept.push_back(e);
  }
  // Taken before the delta's names are appended: with 300 names in the list, the delta's name 2
  // becomes 302. canonical merges names that are then there twice.
  const auto offset = static_cast<std::uint32_t>(now.names.size());
  for (auto& n : groups->names) now.names.push_back(std::move(n));
  for (const auto& [prefix, names] : groups->groups) {
    for (auto n : names) kept.push_back({prefix, offset + n});
  }
  const Contents next = canonical(std::move(now.names), std::move(kept));
  std::string new_body = encode_body(next);
  // The rebuilt body must equal the publisher's byte for byte, as its digest is part of the state.
  // The version is copied from the delta, so that field cannot differ.
  if (state_of(next, result.version, new_body) != result)
    return make_error("the list update does not produce the list it names (version " +
                      std::to_string(result.version) + "); fetch the whole list");
  // The delta's signed header holds the state of the new body, so header and signature are kept
  // and the full body takes the place of the groups. open then checks this copy from the start.
  std::string copy(delta.substr(0, kDeltaHeaderBytes + kSignatureBytes));
  copy += new_body;
  return open(std::move(copy), key);
}

}  // namespace halvorn::known_list
