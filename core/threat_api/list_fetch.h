#pragma once
// Downloads of the known-bad list from the hash-check service (GET, same address rules, proxy
// and certificate settings as the lookups).

#include <string>

#include "halvorn/app.h"
#include "halvorn/result.h"

namespace halvorn {

struct FetchedList {
  long status = 0;
  std::string body;  // the whole body of a 200; the service's own text otherwise
};

// GETs `path_and_query` from the service. An error only when no complete answer came (no
// connection, a body cut short, one past the size cap).
Result<FetchedList> fetch_from_service(const std::string& path_and_query,
                                       const ThreatApiSettings& settings);

}  // namespace halvorn
