#include "digest_filter.h"

namespace halvorn::services {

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
  auto built = std::make_shared<Built>();
  auto version =
      store_.scan_hashes([&](const Digest& d, const HashRecord& r) { built->table.add(d, r); });
  if (version) {
    built->version = *version;
    built->table.seal();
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
  auto serving = store_.served_version();
  if (!serving) return Error{serving.error()};
  if (*serving == built->version) {
    HashLookup out;
    out.db_version = built->version;
    for (const auto& d : digests) {
      if (auto r = built->table.find(d)) out.found.push_back(std::move(*r));
    }
    return out;
  }
  // Another version: the table may lack what changed since it was built.
  if (static_cast<std::int32_t>(*serving - built->version) > 0) refresh();
  return store_.lookup_hashes(digests);
}

}  // namespace halvorn::services
