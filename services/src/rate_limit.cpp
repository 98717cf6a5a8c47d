#include "rate_limit.h"

#include <algorithm>

namespace halvorn::services {

namespace {
// Past this many keys, windows that have ended are dropped so memory stays bounded.
constexpr std::size_t kPruneAbove = 100'000;
}  // namespace

std::optional<std::int64_t> RateLimiter::hit(const std::string& key, const RateRule& rule,
                                             std::int64_t now) {
  if (rule.limit <= 0 || rule.window <= 0) return std::nullopt;
  std::lock_guard lock(mu_);
  longest_window_ = std::max(longest_window_, rule.window);
  if (windows_.size() > kPruneAbove) prune(now);
  Window& w = windows_[key];
  if (w.count == 0 || now >= w.start + rule.window || now < w.start) w = Window{now, 0};
  if (w.count >= rule.limit) return w.start + rule.window - now;
  ++w.count;
  return std::nullopt;
}

std::optional<std::int64_t> RateLimiter::blocked(const std::string& key, const RateRule& rule,
                                                 std::int64_t now) {
  if (rule.limit <= 0 || rule.window <= 0) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto it = windows_.find(key);
  if (it == windows_.end()) return std::nullopt;
  const Window& w = it->second;
  if (now >= w.start + rule.window || now < w.start || w.count < rule.limit) return std::nullopt;
  return w.start + rule.window - now;
}

void RateLimiter::clear(const std::string& key) {
  std::lock_guard lock(mu_);
  windows_.erase(key);
}

void RateLimiter::prune(std::int64_t now) {
  std::erase_if(windows_, [&](const auto& kv) { return now >= kv.second.start + longest_window_; });
}

}  // namespace halvorn::services
