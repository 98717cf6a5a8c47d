#pragma once
// Hash-check request/response records (the verdict rule is in detection/detection.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/hash_check.h"
#include "halvorn/result.h"

namespace halvorn {

struct ThreatApiFile {
  std::string sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::string> extension;
};

using ThreatApiSignature = SignatureRecord;

struct ThreatApiResult {
  std::string sha256;
  std::string verdict;
  std::optional<ThreatApiSignature> signature;
  std::optional<std::string> recommended_action;
};

struct ThreatApiResponse {
  std::uint32_t schema_version = 0;
  std::uint32_t db_version = 0;
  std::vector<ThreatApiResult> results;
};

// Compact JSON of a ThreatApiRequest (fixed ThreatApiClient + the files), members in order.
std::string threat_api_request_json(const std::vector<ThreatApiFile>& files);

// Strict reader; the error text is the reader's description with line and column.
Result<ThreatApiResponse> parse_threat_api_response(std::string_view body);

}  // namespace halvorn
