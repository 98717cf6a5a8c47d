/*
 * Keeps one table of counters behind a mutex and uses it in two ways: as attempts within a fixed
 * window, and as failures that earn a growing wait. Callers pass in the time, so nothing here
 * reads a clock. Both ways use the same fields of an entry, so a key must serve one of them alone.
 * The private helpers expect the lock to be held already.
 */
#include "rate_limit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace halvorn::services {

namespace {
// How often, at most, ended entries are looked for (seconds of the services' clock).
constexpr std::int64_t kPruneEvery = 60;
// A full table tells a new key to wait this long.
constexpr std::int64_t kFullWait = 60;
}  // namespace

RateLimiter::Entry* RateLimiter::entry(const std::string& key, std::int64_t now) {
  if (now - pruned_at_ >= kPruneEvery || now < pruned_at_) prune(now);
  if (auto it = entries_.find(key); it != entries_.end()) return &it->second;
  // An overlong key gets the same nullptr as a full table, so hit answers it with kFullWait.
  if (key.size() > kMaxKeyBytes) return nullptr;
  if (entries_.size() >= kMaxKeys) {
    prune(now);
    if (entries_.size() >= kMaxKeys) return nullptr;
  }
  return &entries_[key];
}

std::optional<std::int64_t> RateLimiter::hit(const std::string& key, const RateRule& rule,
                                             std::int64_t now) {
  if (rule.limit <= 0 || rule.window <= 0) return std::nullopt;
  std::lock_guard lock(mu_);
  Entry* e = entry(key, now);
  if (!e) return kFullWait;
  // With a limit of 3 and a window of 60, hits at 100, 110 and 120 pass and one at 130 is told 100
  // + 60 - 130 = 30. A refused hit is not counted, so retrying does not lengthen the wait.
  if (e->count == 0 || now >= e->start + rule.window || now < e->start) {
    *e = Entry{now, 0, 0, now + rule.window};
  }
  if (e->count >= rule.limit) return e->start + rule.window - now;
  ++e->count;
  return std::nullopt;
}

std::optional<std::int64_t> RateLimiter::delay(const std::string& key, std::int64_t now) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.until <= now) return std::nullopt;
  return it->second.until - now;
}

void RateLimiter::failed(const std::string& key, const BackoffRule& rule, std::int64_t now) {
  if (rule.free_failures <= 0) return;
  std::lock_guard lock(mu_);
  Entry* e = entry(key, now);
  if (!e) return;  // a full table: the per-address limit still holds
  if (e->count > 0 && (now >= e->start + rule.forget_after || now < e->start)) *e = Entry{};
  e->start = now;
  ++e->count;
  const int over = e->count - rule.free_failures;
  if (over > 0) {
    // With 3 free failures the sixth has over = 3 and waits 1 << 2 = 4 seconds; from over = 31 on
    // the shift is skipped, which keeps it in range.
    const std::int64_t wait = over >= 31 ? rule.longest : std::int64_t{1} << (over - 1);
    e->until = now + std::min(wait, rule.longest);
  }
  e->expires = std::max(e->until, now + rule.forget_after);
}

void RateLimiter::clear(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

std::size_t RateLimiter::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void RateLimiter::prune(std::int64_t now) {
  pruned_at_ = now;
  std::erase_if(entries_, [&](const auto& kv) { return now >= kv.second.expires; });
}

std::string address_key(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : std::string();
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : std::string();
  }
  // Clearing the low half gives 2001:db8:1:2::5 and 2001:db8:1:2::9 the same key,
  // 2001:db8:1:2::/64.
  std::memset(v6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &v6, text, sizeof text) ? std::string(text) + "/64" : std::string();
}

}  // namespace halvorn::services
