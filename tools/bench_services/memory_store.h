/*
 * Keeps hash records in one table keyed by digest, with a version number beside it, and answers
 * the store interface from the two. One shared mutex guards both: lookups, scans and counts take
 * it shared and the upsert takes it exclusively, so a reader gets rows and version from the same
 * moment. Account calls return an error, and feed state is accepted but not kept.
 */
#pragma once
// The bench's in-memory set of known digests.

#include <shared_mutex>
#include <unordered_map>

#include "store.h"

namespace halvorn::services::bench {

// The floor the stores are measured against: the known digests in a hash table in memory, behind
// the same server. Accounts are not kept.
class MemoryStore final : public Store {
 public:
  Result<HashLookup> lookup_hashes(const std::vector<Digest>& digests) override {
    std::shared_lock lock(mu_);
    HashLookup out;
    out.db_version = version_;
    // The answer follows the order of the request. An unknown digest adds nothing, so `found` may
    // be shorter than `digests`, and a known digest asked for twice appears twice.
    for (const auto& d : digests) {
      if (auto it = rows_.find(d); it != rows_.end()) out.found.push_back(it->second);
    }
    return out;
  }
  Result<std::uint32_t> scan_hashes(
      const std::function<void(const Digest&, const HashRecord&)>& each) override {
    std::shared_lock lock(mu_);
    // The callback runs with the shared lock held, so it must not call upsert_hashes on this
    // store: that would wait for its own lock.
    for (const auto& [d, r] : rows_) each(d, r);
    return version_;
  }
  Result<UpsertCounts> upsert_hashes(const std::vector<HashRecord>& records) override {
    std::unique_lock lock(mu_);
    UpsertCounts counts;
    for (const auto& r : records) {
      // try_emplace leaves an existing row as it was, so one probe both inserts a new digest and
      // gives the old record to compare with.
      auto [it, added] = rows_.try_emplace(*digest_from_hex(r.sha256), r);
      if (added) {
        ++counts.added;
      } else if (it->second == r) {
        ++counts.unchanged;
      } else {
        it->second = r;
        ++counts.changed;
      }
    }
    // The version moves once a call, not once a row: three added and two changed take it from 1 to
    // 2, and a list already held leaves it alone.
    if (counts.added + counts.changed > 0) ++version_;
    return counts;
  }
  Result<std::uint32_t> scan_known_bad(
      const std::function<void(const Digest&, const std::string&)>& each) override {
    std::shared_lock lock(mu_);
    for (const auto& [d, r] : rows_) {
      if (r.verdict != "clean" && r.verdict != "unknown") each(d, r.signature.name);
    }
    return version_;
  }
  // No record of changes is kept: the published list's updates start over from a snapshot.
  Result<ChangesSince> changed_since(std::uint32_t,
                                     const std::function<void(const Digest&)>&) override {
    std::shared_lock lock(mu_);
    return ChangesSince{version_, false};
  }
  Result<std::uint32_t> db_version() override {
    std::shared_lock lock(mu_);
    return version_;
  }
  Result<std::int64_t> hash_count() override {
    std::shared_lock lock(mu_);
    return static_cast<std::int64_t>(rows_.size());
  }
  Result<std::uint32_t> schema_version() override { return kStoreSchemaVersion; }
  Result<std::optional<User>> create_user(const std::string&, const std::string&, std::int64_t,
                                          std::int64_t, const std::string&) override {
    return make_error("no accounts in memory");
  }
  Result<std::optional<User>> find_user(const std::string&) override {
    return make_error("no accounts in memory");
  }
  Status add_session(const std::string&, std::int64_t, std::int64_t, std::int64_t) override {
    return make_error("no accounts in memory");
  }
  Result<std::optional<User>> user_for_session(const std::string&, std::int64_t) override {
    return make_error("no accounts in memory");
  }
  Result<bool> end_session(const std::string&) override {
    return make_error("no accounts in memory");
  }
  Result<FeedState> feed_state(const std::string&) override { return FeedState{}; }
  Status set_feed_state(const std::string&, const FeedState&) override { return {}; }

 private:
  std::shared_mutex mu_;
  std::unordered_map<Digest, HashRecord, DigestHash> rows_;
  std::uint32_t version_ = 1;
};

}  // namespace halvorn::services::bench
