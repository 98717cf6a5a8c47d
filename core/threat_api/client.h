#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/app.h"
#include "halvorn/hash_check.h"
#include "halvorn/result.h"
#include "threat_api/wire.h"

namespace halvorn {

inline constexpr const char* kThreatApiPath = kHashCheckPath;

// Digests per request.
inline constexpr std::size_t kThreatApiChunk = 1000;

// Sends the digests in chunks of kThreatApiChunk (two attempts each); all results or one
// error text.
Result<std::vector<ThreatApiResult>> call_threat_api_batch(std::vector<ThreatApiFile> files,
                                                           const ThreatApiSettings& settings);

// One digest (size and extension null): the first result about that digest (compared
// lower-cased), nothing, or the error text.
Result<std::optional<ThreatApiResult>> call_threat_api_single(const std::string& sha256,
                                                              const ThreatApiSettings& settings);

}  // namespace halvorn
