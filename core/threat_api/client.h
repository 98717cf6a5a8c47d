#pragma once

#include <cstddef>
#include <memory>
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

// One connection to the service for requests sent one after another (a long scan sends its
// digests as they are hashed). Not shared between threads.
class ThreatApiSession {
 public:
  explicit ThreatApiSession(ThreatApiSettings settings);
  ~ThreatApiSession();
  ThreatApiSession(const ThreatApiSession&) = delete;
  ThreatApiSession& operator=(const ThreatApiSession&) = delete;

  // Checks the service's address and builds the client (once); the address, or why not.
  Result<std::string> open();
  // One request of at most kThreatApiChunk files, two attempts; logs "[HTTP] chunk <chunk>/
  // <chunks> attempt ..." (without "/<chunks>" when chunks is 0: the number is not known yet).
  Result<std::vector<ThreatApiResult>> send(const std::vector<ThreatApiFile>& files,
                                            std::size_t chunk, std::size_t chunks);

 private:
  struct Impl;
  ThreatApiSettings settings_;
  std::unique_ptr<Impl> impl_;
};

// The service's address for `path` checked as every request's is: https, or plain http to this
// machine only (which is then never reached through a proxy).
struct ServiceEndpoint {
  std::string url;
  bool loopback = false;
};
Result<ServiceEndpoint> check_service_endpoint(const std::string& url);

// One digest (size and extension null): the first result about that digest (compared
// lower-cased), nothing, or the error text.
Result<std::optional<ThreatApiResult>> call_threat_api_single(const std::string& sha256,
                                                              const ThreatApiSettings& settings);

}  // namespace halvorn
