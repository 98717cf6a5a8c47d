// Prints what the published known-bad list costs: snapshot bytes per digest for a million
// digests, the delta for 1 % of them changed (half added, a quarter removed, a quarter renamed),
// the time to apply it and to search the list, for a few sizes of the name table; then a million
// lookups through the app's local copy against the same through the hash-check service.
//
//   bench_known_list [--digests N] [--names K,K,...] [--no-service]

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <halvorn/known_list.h>

#include "lookup_compare.h"

namespace kl = halvorn::known_list;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A detection name of the length feeds use ("Win32.Trojan.Agent-123456"-like, 20 to 30 bytes).
std::string name_of(std::size_t i) {
  return "Family" + std::to_string(i) + ".Trojan.Generic-" + std::to_string(i * 7919 % 100'000);
}

struct Item {
  std::uint64_t prefix;
  std::size_t name;
};

void run(std::size_t digests, std::size_t names, const kl::SignFn& sign, const kl::PublicKey& pub) {
  std::mt19937_64 rng(42);
  std::vector<Item> items(digests);
  for (auto& it : items) it = {rng(), static_cast<std::size_t>(rng() % names)};
  auto to_contents = [&](const std::vector<Item>& from) {
    std::vector<std::pair<kl::Prefix, std::string>> pairs;
    pairs.reserve(from.size());
    for (const auto& it : from) pairs.emplace_back(it.prefix, name_of(it.name));
    return kl::make_contents(pairs);
  };
  const kl::Publisher before(to_contents(items), 1);
  const std::string snapshot = before.snapshot(1, kl::kComplete, sign);

  // 1 %: half of it new digests, a quarter removed, a quarter renamed.
  const std::size_t changes = digests / 100;
  std::vector<kl::Prefix> changed;
  std::vector<Item> after = items;
  for (std::size_t i = 0; i < changes / 4; ++i) {
    after[i * 3].name = (after[i * 3].name + 1) % names;
    changed.push_back(after[i * 3].prefix);
  }
  for (std::size_t i = 0; i < changes / 4; ++i) changed.push_back(after[digests - 1 - i].prefix);
  after.resize(digests - changes / 4);
  for (std::size_t i = 0; i < changes - 2 * (changes / 4); ++i) {
    after.push_back({rng(), static_cast<std::size_t>(rng() % names)});
    changed.push_back(after.back().prefix);
  }
  const kl::Publisher now(to_contents(after), 2);
  const std::string delta = now.delta(changed, 1, 2, kl::kComplete, sign);

  auto t = Clock::now();
  auto list = kl::KnownList::open(snapshot, pub);
  const double open_ms = ms_since(t);
  if (!list) {
    std::fprintf(stderr, "open: %s\n", list.error().c_str());
    std::exit(1);
  }
  t = Clock::now();
  auto next = list->apply(delta, pub);
  const double apply_ms = ms_since(t);
  if (!next) {
    std::fprintf(stderr, "apply: %s\n", next.error().c_str());
    std::exit(1);
  }
  // Searches: every listed prefix once, and as many unlisted digests.
  std::vector<std::array<unsigned char, 32>> probes(2 * digests);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const std::uint64_t p = i < digests ? items[i].prefix : rng();
    for (int b = 0; b < 8; ++b) probes[i][b] = static_cast<unsigned char>(p >> (56 - 8 * b));
  }
  std::size_t hits = 0;
  t = Clock::now();
  for (const auto& d : probes) hits += list->candidates(d.data()).empty() ? 0 : 1;
  const double search_ms = ms_since(t);

  std::printf(
      "%zu digests, %zu names: snapshot %zu bytes = %.2f bytes a digest | delta for %zu changed "
      "(%zu added, %zu removed, %zu renamed) %zu bytes = %.1f bytes a change, %.2f %% of the "
      "snapshot | open %.0f ms, apply %.0f ms, %zu searches %.0f ns each (%zu hits) | load %s\n",
      digests, names, snapshot.size(), static_cast<double>(snapshot.size()) / digests, changes,
      changes - 2 * (changes / 4), changes / 4, changes / 4, delta.size(),
      static_cast<double>(delta.size()) / changes,
      100.0 * static_cast<double>(delta.size()) / static_cast<double>(snapshot.size()), open_ms,
      apply_ms, probes.size(), search_ms * 1e6 / static_cast<double>(probes.size()), hits,
      halvorn::bench::load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t digests = 1'000'000;
  std::vector<std::size_t> names{256, 2'000, 50'000};
  bool service = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-service") == 0) {
      service = false;
      continue;
    }
    if (i + 1 == argc) break;
    if (std::strcmp(argv[i], "--digests") == 0) {
      digests = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--names") == 0) {
      names.clear();
      std::stringstream in(argv[++i]);
      for (std::string part; std::getline(in, part, ',');) names.push_back(std::stoull(part));
    }
  }
  if (sodium_init() < 0 || digests < 100) return 1;
  kl::PublicKey pub{};
  std::array<unsigned char, 64> secret{};
  crypto_sign_keypair(pub.data(), secret.data());
  const kl::SignFn sign = [&](std::string_view m) {
    kl::Signature s{};
    crypto_sign_detached(s.data(), nullptr, reinterpret_cast<const unsigned char*>(m.data()),
                         m.size(), secret.data());
    return s;
  };
  for (std::size_t k : names) run(digests, k, sign, pub);
  if (service && !halvorn::bench::compare_lookups(digests, sign, pub)) return 1;
}
