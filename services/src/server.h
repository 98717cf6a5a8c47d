#pragma once
// The program's HTTP side: the hash check, the account service and the release host on one
// server, with the parts they share (origin gate, error replies, health check).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <halvorn/result.h>

#include "account_service.h"
#include "connection_server.h"
#include "hash_check_service.h"
#include "http_support.h"
#include "known_list_service.h"
#include "options.h"
#include "release_service.h"
#include "store.h"

namespace halvorn::services {

inline constexpr const char* kHealthPath = "/healthz";

class Services {
 public:
  using Clock = ServiceContext::Clock;
  using LogLine = ServiceContext::LogLine;

  Services(ServeOptions options, std::unique_ptr<Store> store);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Opens the store the options name and builds the services.
  static Result<std::unique_ptr<Services>> create(ServeOptions options);

  void set_clock(Clock clock) { context_.clock = std::move(clock); }
  void set_log(LogLine log) { context_.log = std::move(log); }

  // Binds the listening socket; with port 0 the system picks one (see port()).
  Status bind();
  int port() const { return port_; }
  // The release host's HTTPS port, when it listens for HTTPS.
  std::optional<int> https_port() const { return https_port_; }
  // Serves until stop(); returns at once when bind() has not succeeded.
  void run();
  bool running() const;
  void stop();
  // The database version the hash check's filter was built from; nullopt until it is ready.
  std::optional<std::uint32_t> lookup_filter_version() { return hash_check_.filter_version(); }
  Store& store() { return *store_; }

 private:
  void routes();
  // What both ports share: the log line, the CORS answer, error and exception replies.
  void common_handlers(Router& router, const std::unordered_set<std::string>& paths,
                       const std::string& log_suffix);
  // The number of known digests at this database version.
  Result<std::int64_t> known_hashes(std::uint32_t version);
  std::string public_url() const;

  ServeOptions options_;
  std::unique_ptr<Store> store_;
  ServiceContext context_;
  HashCheckService hash_check_;
  KnownListService known_list_;
  AccountService accounts_;
  ReleaseService release_;
  std::unique_ptr<ConnectionServer> server_;
  Router router_;        // the main port: every service
  Router https_router_;  // the release host's HTTPS port: the release host only
  int port_ = -1;
  std::optional<int> https_port_;
  std::mutex count_mu_;
  std::optional<std::pair<std::uint32_t, std::int64_t>> counted_;
};

}  // namespace halvorn::services
