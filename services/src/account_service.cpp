/*
 * Serves registration, sign-in, log-out and the dashboard record over HTTP. Each route goes
 * through the same wrapper, which reads the body and checks the origin before the handler runs.
 * Registration and sign-in share one path: credentials are parsed, a user is created or verified,
 * and start_session issues the token; a step that yields no user has already sent its answer.
 * Log-out and dashboard take that token back as a Bearer token and reach the store through its
 * digest. Rate limits come before password hashing, which is further restricted by a fixed number
 * of slots.
 */
#include "account_service.h"

#include <algorithm>
#include <chrono>

#include "accounts.h"

namespace halvorn::services {

namespace {

// Rounds up, so a started day counts in full: 1 second left gives 86,400 / 86,400 = 1, and 90,000
// seconds give 176,399 / 86,400 = 2. Zero therefore means expired, and the expiry second itself
// already counts as expired.
std::int64_t remaining_days(std::int64_t expires_at, std::int64_t now) {
  if (expires_at <= now) return 0;
  return (expires_at - now + 86'399) / 86'400;
}

// The Bearer token of the request, or empty.
std::string bearer_token(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  // The scheme is compared without regard to case and includes the space. A match proves that the
  // header has at least 7 characters, which substr(7) needs in order not to throw.
  const std::string scheme = ascii_lower(auth.substr(0, 7));
  return scheme == "bearer " ? trim(auth.substr(7)) : std::string();
}

// Checks the shape only; the callers use nothing from the body. When it returns false the 400 has
// been sent and the caller must just return.
bool body_is_object_or_empty(httplib::Response& res, const std::string& body) {
  if (body.empty()) return true;
  const Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    send_error(res, 400, "Request body is not valid JSON");
    return false;
  }
  if (!j.is_object()) {
    send_error(res, 400, "Request body must be a JSON object");
    return false;
  }
  return true;
}

// The e-mail address (trimmed) and password of a sign-in or registration body; nullopt with the
// answer sent when the body has no such fields.
std::optional<Credentials> read_credentials(httplib::Response& res, const std::string& body) {
  // With exceptions turned off, bad JSON comes back as a discarded value. An empty body is bad
  // JSON here, unlike in body_is_object_or_empty.
  const Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    send_error(res, 400, "Request body is not valid JSON");
    return std::nullopt;
  }
  if (!j.is_object()) {
    send_error(res, 400, "Request body must be a JSON object with username and password");
    return std::nullopt;
  }
  // Both fields must be proven present and strings before the return below, because operator[] on
  // a const object must not be given a missing key.
  for (const char* key : {"username", "password"}) {
    const auto it = j.find(key);
    if (it == j.end()) {
      send_error(res, 400, std::string("Missing field: ") + key);
      return std::nullopt;
    }
    if (!it->is_string()) {
      send_error(res, 400, std::string("Field ") + key + " must be a string");
      return std::nullopt;
    }
  }
  // The password is taken exactly as sent, since spaces at its ends are part of it.
  return Credentials{trim(j["username"].get<std::string>()), j["password"].get<std::string>()};
}

// Lists the fields that may leave the server one by one; password_hash is part of the same User
// and must stay out.
Json user_json(const User& u) {
  return Json{{"id", u.id}, {"email", u.email}, {"created_at", iso_time(u.created_at)}};
}

}  // namespace

// Keeps a reference to the context, which must outlive the service. init_crypto() has to come
// before the token and the hash below, as both use libsodium. At least one hashing slot is created
// even if the option is zero or negative; with none, no password could be checked.
AccountService::AccountService(const ServiceContext& context)
    : context_(context),
      hashing_(
          std::make_unique<std::counting_semaphore<>>(std::max(1, context.options.hashing_slots))) {
  (void)init_crypto();
  // A password nobody knows, so an unknown e-mail costs one full verification like a known one.
  // Should hashing fail here, registration fails the same way later and says so.
  if (auto dummy = hash_password(new_session_token())) dummy_hash_ = std::move(*dummy);
}

// Blocks the calling thread for up to five seconds. After true the caller must call
// give_hashing_slot() exactly once, before any return, or the slot is lost for good.
bool AccountService::take_hashing_slot(httplib::Response& res) {
  if (hashing_->try_acquire_for(std::chrono::seconds(5))) return true;
  send_busy(res, 1, "The server is busy; please try again in a moment");
  return false;
}

void AccountService::attach(httplib::Server& server) {
  // Wraps a handler so that it runs only with the body read, within kMaxAccountBody, and the
  // origin accepted. The handler is captured by value because the returned lambda outlives this
  // call, and it holds this, so the service must live as long as the server uses the routes.
  auto with_body = [this](auto handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
      std::string body;
      if (!read_body(req, res, reader, kMaxAccountBody, body)) return;
      if (!context_.check_origin(req, res)) return;
      handler(req, res, body);
    };
  };
  server.Post(kRegisterPath, with_body([this](const httplib::Request& req, httplib::Response& res,
                                              const std::string& body) {
                handle_credentials(req, res, body, true);
              }));
  server.Post(kLoginPath, with_body([this](const httplib::Request& req, httplib::Response& res,
                                           const std::string& body) {
                handle_credentials(req, res, body, false);
              }));
  server.Post(kLogoutPath,
              with_body([this](const httplib::Request& req, httplib::Response& res,
                               const std::string& body) { handle_logout(req, res, body); }));
  server.Post(kDashboardHomePath,
              with_body([this](const httplib::Request& req, httplib::Response& res,
                               const std::string& body) { handle_dashboard(req, res, body); }));
}

std::string AccountService::client_address(const httplib::Request& req) const {
  const std::string peer = address_key(req.remote_addr);
  const auto& proxies = context_.options.trusted_proxies;
  // X-Real-IP is ignored from any other peer: a client could otherwise choose its own address and
  // with it its own rate-limit key.
  if (std::find(proxies.begin(), proxies.end(), peer) != proxies.end()) {
    // Only a configured proxy names the client; what it names must be an address.
    std::string real = address_key(trim(req.get_header_value("X-Real-IP")));
    if (!real.empty()) return real;
  }
  // If address_key() gives nothing for the peer, the raw text is used, so the rate-limit keys
  // built from it still tell such peers apart.
  return peer.empty() ? req.remote_addr : peer;
}

bool AccountService::too_many(httplib::Response& res, std::optional<std::int64_t> wait) {
  if (!wait) return false;
  // A wait of zero is raised to 1, so the client is not told to retry at once while still being
  // refused.
  const std::int64_t seconds = std::max<std::int64_t>(1, *wait);
  res.set_header("Retry-After", std::to_string(seconds));
  send_error(res, 429,
             "Too many attempts; please try again in " + std::to_string(seconds) + " seconds");
  return true;
}

void AccountService::handle_credentials(const httplib::Request& req, httplib::Response& res,
                                        const std::string& body, bool registering) {
  const auto credentials = read_credentials(res, body);
  if (!credentials) return;
  // The clock is read once, so limits, account dates and session expiry of one request share the
  // same moment.
  const std::int64_t now = context_.clock();
  const auto user = registering ? register_user(req, res, *credentials, now)
                                : sign_in(req, res, *credentials, now);
  if (user) start_session(res, *user, registering, now);
}

std::optional<User> AccountService::register_user(const httplib::Request& req,
                                                  httplib::Response& res,
                                                  const Credentials& credentials,
                                                  std::int64_t now) {
  const auto& [email, password] = credentials;
  if (auto p = email_problem(email)) {
    send_error(res, 400, *p);
    return std::nullopt;
  }
  if (auto p = password_problem(password)) {
    send_error(res, 400, *p);
    return std::nullopt;
  }
  const ServeOptions& o = context_.options;
  // Comes after the input checks, so a mistyped address or short password uses up no attempt, and
  // before the hashing, so a refused request takes no slot.
  if (too_many(res,
               limits_.hit("register:" + client_address(req),
                           {o.registrations_per_address, o.registrations_address_window}, now))) {
    return std::nullopt;
  }
  if (!take_hashing_slot(res)) return std::nullopt;
  // The slot is held for the hash alone and given back before the result is looked at, which
  // covers the failure path as well.
  auto hash = hash_password(password);
  give_hashing_slot();
  if (!hash) {
    context_.log("[SERVICES] registration failed: " + hash.error());
    send_error(res, 500, "Registration failed on the server; please try again");
    return std::nullopt;
  }
  // Widening the day count to 64 bits first keeps the product from overflowing: as a 32-bit int,
  // 24,856 days times 86,400 would already be too large.
  auto created = context_.store.create_user(
      email, *hash, now, now + std::int64_t{context_.options.subscription_days} * 86'400,
      new_identifier("sub_"));
  if (!created) {
    context_.log("[SERVICES] registration failed: " + created.error());
    send_error(res, 500, "Registration failed on the server; please try again");
    return std::nullopt;
  }
  // The store's answer has two layers: an error means that it failed, while an empty optional
  // means that the address is taken.
  if (!*created) {
    send_error(res, 409, "An account with this e-mail address already exists; please log in");
    return std::nullopt;
  }
  return std::move(*created);
}

std::optional<User> AccountService::sign_in(const httplib::Request& req, httplib::Response& res,
                                            const Credentials& credentials, std::int64_t now) {
  const auto& [email, password] = credentials;
  if (email.empty() || password.empty()) {
    send_error(res, 400, "Please enter your e-mail address and password");
    return std::nullopt;
  }
  // No account has an address or a password that registration would refuse (and the limits
  // are keyed by the address): such text is turned away before anything is counted or hashed.
  if (auto p = email_problem(email)) {
    send_error(res, 400, *p);
    return std::nullopt;
  }
  if (password.size() > kMaxPasswordBytes) {
    send_error(res, 401, "Invalid e-mail address or password");
    return std::nullopt;
  }
  // Per address, every attempt counts. Failures count per account and address: from the
  // address that guessed wrong each further attempt waits twice as long, while the account's
  // owner signs in from anywhere else as usual. Known and unknown addresses are limited alike.
  const ServeOptions& o = context_.options;
  const std::string address = client_address(req);
  // Lower-casing makes different spellings of one address share a single failure count instead of
  // each starting afresh.
  const std::string account_key = "failed:" + ascii_lower(email) + " from " + address;
  const BackoffRule failures{o.failures_per_account, o.failures_account_window,
                             o.failures_account_window};
  // The order matters: the attempt is counted for the address first, so one that is then refused
  // because of earlier failures has been counted too.
  if (too_many(res, limits_.hit("signin:" + address,
                                {o.signin_per_address, o.signin_address_window}, now)) ||
      too_many(res, limits_.delay(account_key, now))) {
    return std::nullopt;
  }
  auto found = context_.store.find_user(email);
  if (!found) {
    context_.log("[SERVICES] sign-in failed: " + found.error());
    send_error(res, 500, "Sign-in failed on the server; please try again");
    return std::nullopt;
  }
  // Unknown e-mail and wrong password must look the same, in the answer and in the time taken.
  if (!take_hashing_slot(res)) return std::nullopt;
  // For an unknown account the comma expression runs the verification for its cost, then drops the
  // result and yields false, so even a match with the dummy hash cannot sign anyone in.
  const bool ok = *found ? verify_password((*found)->password_hash, password)
                         : (verify_password(dummy_hash_, password), false);
  give_hashing_slot();
  if (!ok) {
    limits_.failed(account_key, failures, now);
    send_error(res, 401, "Invalid e-mail address or password");
    return std::nullopt;
  }
  // Success forgets the failures of this account from this address; the count of attempts per
  // address is left as it is.
  limits_.clear(account_key);
  return std::move(*found);
}

void AccountService::start_session(httplib::Response& res, const User& user, bool registering,
                                   std::int64_t now) {
  // The store gets only the digest, so the response below is the one place where the token itself
  // is handed out. The session is stored before the answer goes out, so a client does not receive
  // a token that the store failed to record.
  const std::string token = new_session_token();
  if (auto s =
          context_.store.add_session(token_digest(token), user.id, now,
                                     now + std::int64_t{context_.options.session_days} * 86'400);
      !s) {
    context_.log("[SERVICES] session not stored: " + s.error());
    send_error(res, 500, "Sign-in failed on the server; please try again");
    return;
  }
  send_json(res, 200,
            Json{{"response_code", 200},
                 {"response_message", registering ? "Registration successful" : "Login successful"},
                 {"token", token},
                 {"user", user_json(user)},
                 {"subscription_id", user.subscription_id}});
}

void AccountService::handle_logout(const httplib::Request& req, httplib::Response& res,
                                   const std::string& body) {
  if (!body_is_object_or_empty(res, body)) return;
  const std::string token = bearer_token(req);
  if (token.empty()) {
    res.set_header("WWW-Authenticate", "Bearer");
    send_error(res, 401, "Send the session token to end as a Bearer token");
    return;
  }
  // Ending a session that has already ended (or expired) is not an error: what the caller
  // wants, no valid session for this token, holds either way.
  auto ended = context_.store.end_session(token_digest(token));
  if (!ended) {
    context_.log("[SERVICES] log-out failed: " + ended.error());
    send_error(res, 500, "The account service cannot write its database; please try again");
    return;
  }
  send_json(res, 200, Json{{"response_code", 200}, {"response_message", "Logged out"}});
}

// An expired subscription is still answered with 200 and the status "expired"; only a missing or
// invalid session leads to 401.
void AccountService::handle_dashboard(const httplib::Request& req, httplib::Response& res,
                                      const std::string& body) {
  if (!body_is_object_or_empty(res, body)) return;
  const std::string token = bearer_token(req);
  if (token.empty()) {
    res.set_header("WWW-Authenticate", "Bearer");
    send_error(res, 401, "Sign-in required: send the session token as a Bearer token");
    return;
  }
  const std::int64_t now = context_.clock();
  auto user = context_.store.user_for_session(token_digest(token), now);
  // Two different failures follow: an error from the store is logged and answered with 500, while
  // an empty optional means that no valid session matches and gives 401.
  if (!user) {
    context_.log("[SERVICES] session lookup failed: " + user.error());
    send_error(res, 500, "The account service cannot read its database");
    return;
  }
  if (!*user) {
    res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    send_error(res, 401, "Your session is not valid or has expired; please log in again");
    return;
  }
  const User& u = **user;
  // Uses the same moment as the session lookup. Status and day count both derive from this value,
  // so they cannot contradict each other.
  const std::int64_t days = remaining_days(u.expires_at, now);
  send_json(res, 200,
            Json{{"response_code", 200},
                 {"response_message", "OK"},
                 {"user", user_json(u)},
                 {"subscription",
                  {{"id", u.subscription_id},
                   {"product", "Halvorn Antivirus"},
                   {"status", days > 0 ? "active" : "expired"},
                   {"expires_at", iso_time(u.expires_at)},
                   {"remaining_days", days}}}});
}

}  // namespace halvorn::services
