#pragma once
// The hash check's request path as it was before simdjson, a JSON tree each way (nlohmann-json):
// the services' tree reader, which still answers the bodies simdjson reads differently, and the
// reply built as a tree. The peer the request path's target is measured against.

#include <string>
#include <vector>

#include <halvorn/result.h>

#include "store.h"

namespace halvorn::services::bench {

Result<std::vector<Digest>> today_parse(const std::string& body);
std::string today_reply(std::uint32_t db_version, const std::vector<HashRecord>& found);

}  // namespace halvorn::services::bench
