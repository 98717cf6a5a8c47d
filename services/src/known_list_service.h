#pragma once
// The published known-bad list: a signed snapshot of every digest the app reports as a threat,
// and signed deltas since a version, so the app can check files while the hash check cannot be
// reached. The list is signed with a key of its own (--list-key), never the release key: the
// two are trusted for different things and can be replaced apart.

#include <cstdint>
#include <memory>
#include <mutex>

#include <halvorn/known_list.h>

#include "http_support.h"
#include "package_signing.h"

namespace halvorn::services {

using known_list::kDeltaPath;
using known_list::kSnapshotPath;

class KnownListService {
 public:
  explicit KnownListService(const ServiceContext& context) : context_(context) {}
  // Without a key the paths answer 404, saying that this service publishes no list.
  void set_key(std::unique_ptr<SigningKey> key) { key_ = std::move(key); }
  void attach(httplib::Server& server);

 private:
  void handle_snapshot(const httplib::Request& req, httplib::Response& res);
  void handle_delta(const httplib::Request& req, httplib::Response& res);
  bool ready(const httplib::Request& req, httplib::Response& res);
  // The list at the database's version `version` (any version when nullopt), built again only
  // when an import has moved it; nullptr with `res` answered when it cannot be had.
  std::shared_ptr<const known_list::Publisher> at_version(std::optional<std::uint32_t> version,
                                                          httplib::Response& res);
  known_list::SignFn signer() const;

  const ServiceContext& context_;
  std::unique_ptr<SigningKey> key_;
  std::mutex build_mu_;  // one build at a time: a million rows are read for each
  std::mutex mu_;
  std::shared_ptr<const known_list::Publisher> current_;
};

}  // namespace halvorn::services
