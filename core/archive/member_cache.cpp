#include "archive/member_cache.h"

namespace halvorn {

namespace {

std::string key_of(const std::string& sha256, unsigned depth) {
  return sha256 + "/" + std::to_string(depth);
}

// An entry counts at least one member, so that archives with none cannot fill the memory.
std::size_t weight(const ArchiveContents& contents) {
  return contents.members.empty() ? 1 : contents.members.size();
}

}  // namespace

std::optional<ArchiveContents> ArchiveMemberCache::find(const std::string& sha256, unsigned depth) {
  std::lock_guard lock(mu_);
  const auto it = by_key_.find(key_of(sha256, depth));
  if (it == by_key_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->contents;
}

void ArchiveMemberCache::store(const std::string& sha256, unsigned depth,
                               const ArchiveContents& contents) {
  if (weight(contents) > max_members_) return;
  std::string key = key_of(sha256, depth);
  std::lock_guard lock(mu_);
  if (const auto it = by_key_.find(key); it != by_key_.end()) {
    members_ -= weight(it->second->contents);
    order_.erase(it->second);
    by_key_.erase(it);
  }
  order_.push_front(Entry{key, contents});
  by_key_.emplace(std::move(key), order_.begin());
  members_ += weight(contents);
  evict_locked();
}

std::size_t ArchiveMemberCache::members() const {
  std::lock_guard lock(mu_);
  return members_;
}

void ArchiveMemberCache::evict_locked() {
  while (members_ > max_members_ && !order_.empty()) {
    members_ -= weight(order_.back().contents);
    by_key_.erase(order_.back().key);
    order_.pop_back();
  }
}

ArchiveMemberCache& shared_archive_member_cache() {
  static ArchiveMemberCache cache;
  return cache;
}

}  // namespace halvorn
