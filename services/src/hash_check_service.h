#pragma once
// The hash check: which of these digests are known, and under what name.

#include <string>
#include <vector>

#include <halvorn/hash_check.h>
#include <halvorn/result.h>

#include "digest_filter.h"
#include "hash_check_wire.h"
#include "http_support.h"

namespace halvorn::services {

using halvorn::kHashCheckPath;

// A full hash-check request of 1000 files stays well below this.
inline constexpr std::size_t kMaxBody = std::size_t{2} * 1024 * 1024;

class HashCheckService {
 public:
  explicit HashCheckService(const ServiceContext& context)
      : context_(context), filter_(context.store) {}
  void attach(httplib::Server& server);
  // Builds the lookup's filter in the background.
  void start() { filter_.refresh(); }
  // The database version the lookup's filter was built from; nullopt until it is ready.
  std::optional<std::uint32_t> filter_version() { return filter_.version(); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader);

  const ServiceContext& context_;
  DigestFilter filter_;
};

}  // namespace halvorn::services
