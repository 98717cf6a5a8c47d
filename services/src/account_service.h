#pragma once
// The account service: registration, sign-in and the dashboard record the page shows.

#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>

#include <halvorn/contracts/account_service.h>

#include "http_support.h"
#include "rate_limit.h"
#include "store.h"

namespace halvorn::services {

// kRegisterPath, kLoginPath, kDashboardHomePath and kLogoutPath (which ends the session whose
// token comes as the Bearer token) are the page's too: both sides take them from one table.

inline constexpr std::size_t kMaxAccountBody = std::size_t{16} * 1024;

struct Credentials {
  std::string email;
  std::string password;
};

class AccountService {
 public:
  explicit AccountService(const ServiceContext& context);
  void attach(httplib::Server& server);

 private:
  void handle_credentials(const httplib::Request& req, httplib::Response& res,
                          const std::string& body, bool registering);
  // Each answers the request itself when it gives no user.
  std::optional<User> register_user(const httplib::Request& req, httplib::Response& res,
                                    const Credentials& credentials, std::int64_t now);
  std::optional<User> sign_in(const httplib::Request& req, httplib::Response& res,
                              const Credentials& credentials, std::int64_t now);
  void start_session(httplib::Response& res, const User& user, bool registering, std::int64_t now);
  void handle_dashboard(const httplib::Request& req, httplib::Response& res,
                        const std::string& body);
  void handle_logout(const httplib::Request& req, httplib::Response& res, const std::string& body);
  // The client's address: the peer, or the proxy's X-Real-IP when so configured.
  std::string client_address(const httplib::Request& req) const;
  // Sends 429 with Retry-After when `wait` holds a value; true when it did.
  static bool too_many(httplib::Response& res, std::optional<std::int64_t> wait);

  // Holds one of the few password-hashing slots (argon2 wants 64 MiB and most of a core for a
  // moment); false, with a 503 sent, when none came free in time.
  bool take_hashing_slot(httplib::Response& res);
  void give_hashing_slot() { hashing_->release(); }

  const ServiceContext& context_;
  std::unique_ptr<std::counting_semaphore<>> hashing_;
  RateLimiter limits_;
  std::string dummy_hash_;  // verified against when the e-mail is unknown, so both cases cost alike
};

}  // namespace halvorn::services
