#include "digest_filter.h"

#include <bit>
#include <cstring>

namespace halvorn::services {

namespace {

// Bits per known digest and probes per lookup: about one unknown digest in a thousand gets
// through. All probes of a digest fall in one 512-bit block (a cache line), so a lookup costs
// one memory access, not seven.
constexpr std::uint64_t kBitsPerKey = 16;
constexpr int kProbes = 7;
constexpr std::uint64_t kBlockBits = 512;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

std::uint64_t DigestBloom::key_of(const Digest& d) {
  std::uint64_t k;
  std::memcpy(&k, d.data(), sizeof k);
  return k;
}

DigestBloom::DigestBloom(const std::vector<std::uint64_t>& keys) {
  const std::uint64_t bits =
      std::bit_ceil(std::max<std::uint64_t>(keys.size() * kBitsPerKey, kBlockBits));
  words_.assign(bits / 64, 0);
  mask_ = bits / kBlockBits - 1;
  for (std::uint64_t key : keys) {
    std::uint64_t* block = &words_[(mix(key) & mask_) * (kBlockBits / 64)];
    for (int i = 0; i < kProbes; ++i) {
      const std::uint64_t bit = (key >> (9 * i)) & (kBlockBits - 1);
      block[bit / 64] |= 1ULL << (bit % 64);
    }
  }
}

bool DigestBloom::may_contain(const Digest& d) const {
  const std::uint64_t key = key_of(d);
  const std::uint64_t* block = &words_[(mix(key) & mask_) * (kBlockBits / 64)];
  for (int i = 0; i < kProbes; ++i) {
    const std::uint64_t bit = (key >> (9 * i)) & (kBlockBits - 1);
    if (!(block[bit / 64] & (1ULL << (bit % 64)))) return false;
  }
  return true;
}

DigestFilter::~DigestFilter() {
  std::lock_guard lock(builder_mu_);
  if (builder_.joinable()) builder_.join();
}

void DigestFilter::refresh() {
  if (building_.exchange(true)) return;
  std::lock_guard lock(builder_mu_);
  if (builder_.joinable()) builder_.join();  // the last build, which has ended
  try {
    builder_ = std::thread([this] { build(); });
  } catch (const std::system_error&) {
    building_ = false;  // no thread to spare now: lookups go to the store, a later one retries
  }
}

std::optional<std::uint32_t> DigestFilter::version() {
  std::lock_guard lock(mu_);
  if (!built_) return std::nullopt;
  return built_->version;
}

void DigestFilter::build() {
  std::vector<std::uint64_t> keys;
  auto version =
      store_.scan_digests([&](const Digest& d) { keys.push_back(DigestBloom::key_of(d)); });
  if (version) {
    auto built = std::make_shared<const Built>(Built{*version, DigestBloom(keys)});
    std::lock_guard lock(mu_);
    built_ = std::move(built);
  }
  // A failed build leaves the lookups going to the store; the next changed version tries again.
  building_ = false;
}

Result<HashLookup> DigestFilter::lookup(const std::vector<Digest>& digests) {
  std::shared_ptr<const Built> built;
  {
    std::lock_guard lock(mu_);
    built = built_;
  }
  if (!built) {
    refresh();
    return store_.lookup_hashes(digests);
  }
  std::vector<Digest> maybe;
  maybe.reserve(digests.size() / 8 + 8);
  for (const auto& d : digests) {
    if (built->bloom.may_contain(d)) maybe.push_back(d);
  }
  auto found = store_.lookup_hashes(maybe);
  if (!found || found->db_version == built->version) return found;
  // Another version: the filter may lack what changed since it was built.
  if (static_cast<std::int32_t>(found->db_version - built->version) > 0) refresh();
  return store_.lookup_hashes(digests);
}

}  // namespace halvorn::services
