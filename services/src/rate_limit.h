#pragma once
// Counting attempts per key (a client address, an account at an address) to slow down password
// guessing and mass registration. Kept in memory per instance; see docs/services.md.
//
// The table is bounded: keys are built only from checked parts (an address, a valid e-mail
// address), entries whose time is over are dropped as the clock moves on, and when the table is
// full a new key is told to wait rather than grow it.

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

// Failed attempts of one key: the first `free_failures` cost nothing; each one after that makes
// the key wait twice as long as the one before (1 s, 2 s, 4 s …, at most `longest`). The count
// is forgotten `forget_after` seconds after the last failure.
struct BackoffRule {
  int free_failures = 0;  // 0 turns the rule off
  std::int64_t longest = 0;
  std::int64_t forget_after = 0;
};

class RateLimiter {
 public:
  static constexpr std::size_t kMaxKeys = 100'000;
  static constexpr std::size_t kMaxKeyBytes = 512;

  // Counts one attempt; the seconds until the key may try again when this one is over the limit.
  std::optional<std::int64_t> hit(const std::string& key, const RateRule& rule, std::int64_t now);
  // The seconds the key must still wait after its failures, if any.
  std::optional<std::int64_t> delay(const std::string& key, std::int64_t now);
  // Counts a failure of the key.
  void failed(const std::string& key, const BackoffRule& rule, std::int64_t now);
  void clear(const std::string& key);
  std::size_t size();

 private:
  struct Entry {
    std::int64_t start = 0;  // window start (hits) or last failure (failures)
    int count = 0;
    std::int64_t until = 0;    // no attempt before this time
    std::int64_t expires = 0;  // the entry is of no use after this time
  };
  // The key's entry, made when there is room; nullptr when the table is full.
  Entry* entry(const std::string& key, std::int64_t now);
  void prune(std::int64_t now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::int64_t pruned_at_ = 0;
};

// What the per-address limits count a client as: an IPv4 address, or an IPv6 address's /64 (one
// subscriber's network, from which any number of addresses can be used); the IPv4 address of an
// IPv4-mapped one. Empty for text that is not an address.
std::string address_key(const std::string& address);

}  // namespace halvorn::services
