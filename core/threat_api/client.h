#pragma once

#include <cstddef>
#include <functional>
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

// The records of files [begin, end), made when their request is sent.
using ThreatApiChunkSource =
    std::function<std::vector<ThreatApiFile>(std::size_t begin, std::size_t end)>;
// The results of the chunk just sent, before the next request goes out.
using ThreatApiChunkSink = std::function<void(const std::vector<ThreatApiResult>& results)>;

// The same exchange for `count` files whose records are made a chunk at a time, so that a long
// list never exists as requests and answers all at once (one connection, one "[HTTP] POST"
// line). Success once every chunk was answered; otherwise the first error text.
Status call_threat_api_chunked(std::size_t count, const ThreatApiChunkSource& files_of,
                               const ThreatApiChunkSink& take, const ThreatApiSettings& settings);

// One digest (size and extension null): the first result about that digest (compared
// lower-cased), nothing, or the error text.
Result<std::optional<ThreatApiResult>> call_threat_api_single(const std::string& sha256,
                                                              const ThreatApiSettings& settings);

}  // namespace halvorn
