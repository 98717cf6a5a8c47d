#pragma once
// What the services bench asks and fills the stores with: request bodies, the feed file, its
// import into each store, and the costs measured without a server.

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store.h"

namespace halvorn::services::bench {

inline constexpr int kDigestsPerRequest = 1000;

std::string hex_digest(std::mt19937_64& rng);

// 1000 digests a request, one in `known_one_in` known.
std::vector<std::string> request_bodies(const std::vector<std::string>& known, int count,
                                        std::mt19937_64& rng, int known_one_in);

// The feed file every store imports (as the import command reads one), and its digests.
struct Feed {
  std::filesystem::path file;
  std::vector<std::string> known;
};
Feed make_feed(int rows);
void import_feed(const std::string& label, Store& store, const Feed& feed);

// What a request costs without any server, one thread: today's reader (nlohmann, a tree each way)
// against the current one.
void request_path(const std::vector<std::string>& bodies, const std::vector<std::string>& known);
// A store's lookups of 1000 digests on one thread, straight and through the hash check's table.
void store_lookups(const std::string& label, Store& store, const std::vector<std::string>& bodies);

// The version a PostgreSQL replica has replayed ("" when it cannot be read).
std::string replica_version(const std::string& url);

}  // namespace halvorn::services::bench
