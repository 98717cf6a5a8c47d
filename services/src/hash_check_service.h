#pragma once
// The hash check: which of these digests are known, and under what name.

#include <string>
#include <vector>

#include <halvorn/hash_check.h>
#include <halvorn/result.h>

#include "http_support.h"

namespace halvorn::services {

using halvorn::kHashCheckPath;

inline constexpr std::size_t kMaxFilesPerCheck = 1000;
// A full hash-check request of 1000 files stays well below this.
inline constexpr std::size_t kMaxBody = std::size_t{2} * 1024 * 1024;

// Reads a hash-check request: the distinct lower-cased digests, in the order first asked.
Result<std::vector<std::string>> parse_hash_check_request(const std::string& body);

class HashCheckService {
 public:
  explicit HashCheckService(const ServiceContext& context) : context_(context) {}
  void attach(httplib::Server& server);

 private:
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader);

  const ServiceContext& context_;
};

}  // namespace halvorn::services
