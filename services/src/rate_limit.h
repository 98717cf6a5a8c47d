#pragma once
// Counting attempts per key (a client address, an account) in fixed windows, to slow down
// password guessing and mass registration. Kept in memory per instance; see docs/services.md.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace halvorn::services {

struct RateRule {
  int limit = 0;            // attempts per window; 0 turns the rule off
  std::int64_t window = 0;  // seconds
};

class RateLimiter {
 public:
  // Counts one attempt; the seconds until the key may try again when this one is over the limit.
  std::optional<std::int64_t> hit(const std::string& key, const RateRule& rule, std::int64_t now);
  // The seconds to wait when the key has used up its window, without counting an attempt.
  std::optional<std::int64_t> blocked(const std::string& key, const RateRule& rule,
                                      std::int64_t now);
  void clear(const std::string& key);

 private:
  struct Window {
    std::int64_t start = 0;
    int count = 0;
  };
  void prune(std::int64_t now);

  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
  std::int64_t longest_window_ = 0;
};

}  // namespace halvorn::services
