#pragma once
// Fetching a threat feed over HTTPS with a conditional request, so that a re-run that finds
// nothing new costs one small request.

#include <cstddef>
#include <string>

#include <halvorn/result.h>

#include "store.h"

namespace halvorn::services {

struct FeedDownload {
  bool not_modified = false;  // the server answered 304: what we have is current
  std::string body;
  FeedState state;  // the validators to send next time
};

inline constexpr std::size_t kMaxFeedBytes = std::size_t{1} << 30;

// HTTPS only, except plain HTTP to this machine (a local mirror); redirects stay on HTTPS. The
// whole download must be done within `timeout_seconds`, however slowly the server sends.
Result<FeedDownload> fetch_feed(const std::string& url, const FeedState& previous,
                                int timeout_seconds);

}  // namespace halvorn::services
