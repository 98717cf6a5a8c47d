/*
 * Puts the services together and runs them: create opens the store and builds the object, bind
 * takes the ports and loads the keys, and run starts serving. Two routers share one connection
 * server, the main one with all paths and an HTTPS one with the release paths alone. Both get the
 * same hooks for logging, origin answers, body checks and error replies, so a request refused
 * before or after routing is answered in the same form. Whether a path exists and which methods it
 * takes is decided by the small tables at the top, which must agree with the routes attached
 * further down.
 */
#include "server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "accounts.h"

namespace halvorn::services {

namespace {

using httplib::Request;
using httplib::Response;

// The set is a function static because the handlers keep a reference to it for as long as their
// router lives. A new route must be listed here too, or its unrouted methods get 404 instead of
// 405 and its POST bodies may be refused.
const std::unordered_set<std::string>& main_paths() {
  static const std::unordered_set<std::string> paths{
      kHashCheckPath, kRegisterPath,  kLoginPath,  kLogoutPath,   kDashboardHomePath, kManifestPath,
      kPackagePath,   kSignaturePath, kHealthPath, kSnapshotPath, kDeltaPath};
  return paths;
}

const std::unordered_set<std::string>& release_paths() {
  static const std::unordered_set<std::string> paths{kManifestPath, kPackagePath, kSignaturePath};
  return paths;
}

// Any path not named here counts as a POST path, so a new GET route has to be added to the
// condition.
std::string allowed_methods(const std::string& path) {
  if (path == kManifestPath || path == kPackagePath || path == kSignaturePath ||
      path == kHealthPath || path == kSnapshotPath || path == kDeltaPath)
    return "GET, HEAD, OPTIONS";
  return "POST, OPTIONS";
}

bool takes_body(const std::string& path) {
  return allowed_methods(path).rfind("POST", 0) == 0;
}

// A body the library would not stop reading at the limit: chunked, or declared larger.
bool unbounded_body(const Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  if (!req.has_header("Content-Length")) return false;
  const std::string declared = req.get_header_value("Content-Length");
  // The order of the tests matters: stoull sees nothing but digits, and at most 19 of them. The
  // largest such number, 9999999999999999999, is below 2^64, so it cannot overflow.
  return declared.size() > 19 || declared.find_first_not_of("0123456789") != std::string::npos ||
         std::stoull(declared) > kMaxBody;
}

// The answer for a request no route takes: 404 for a path this port does not serve, else 405.
void not_served(const std::unordered_set<std::string>& paths, const Request& req, Response& res) {
  if (!paths.count(req.path)) {
    send_error(res, 404, "Not found: " + req.path);
    return;
  }
  const std::string allowed = allowed_methods(req.path);
  res.set_header("Allow", allowed);
  send_error(res, 405, "Method " + req.method + " is not allowed here; use " + allowed);
}

// Separators on both sides make the match cover a whole name: ", POST," is found in ", POST,
// OPTIONS,", while ", OPTION," is not.
bool method_allowed(const std::string& path, const std::string& method) {
  const std::string allowed = ", " + allowed_methods(path) + ",";
  return allowed.find(", " + method + ",") != std::string::npos;
}

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The lock spans text, newline and flush, so lines logged by several workers at once do not mix.
void stdout_line(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// Crypto is initialised before anything else is opened, and options is moved from only after
// open_store has been given its values.
Result<std::unique_ptr<Services>> Services::create(ServeOptions options) {
  if (auto s = init_crypto(); !s) return Error{s.error()};
  auto store =
      open_store(StoreLocation{options.database_url, options.data_dir, options.read_database_urls});
  if (!store) return Error{store.error()};
  return std::make_unique<Services>(std::move(options), std::move(*store));
}

// Each limit is raised to its minimum before it is cast, since a negative number cast to size_t
// would become a huge one: a queue of -1 becomes 1, and a request deadline of 20 ms becomes 100
// ms. The release service gets a lambda instead of a finished address because the ports are
// settled later, in bind.
Services::Services(ServeOptions options, std::unique_ptr<Store> store)
    : options_(std::move(options)),
      store_(std::move(store)),
      context_{options_, *store_, system_now, stdout_line},
      hash_check_(context_),
      known_list_(context_),
      accounts_(context_),
      release_(context_, [this] { return public_url(); }),
      server_(std::make_unique<ConnectionServer>(ServerLimits{
          .workers = std::max(1, options_.workers),
          .queue = static_cast<std::size_t>(std::max(1, options_.queue)),
          .max_connections = static_cast<std::size_t>(std::max(1, options_.max_connections)),
          .request_deadline =
              std::chrono::milliseconds(std::max(100, options_.request_deadline_ms)),
          .reply_deadline = std::chrono::milliseconds(std::max(100, options_.reply_deadline_ms)),
          .linger = std::chrono::milliseconds(std::max(0, options_.linger_ms)),
      })) {
  // Through the context, so a log set later (tests) reaches the store too.
  store_->set_log([this](const std::string& line) { context_.log(line); });
  routes();
}

Services::~Services() {
  stop();
}

std::string Services::public_url() const {
  if (!options_.public_url.empty()) return options_.public_url;
  const bool v6 = options_.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + options_.host + "]" : options_.host;
  if (https_port_) return "https://" + host + ":" + std::to_string(*https_port_);
  return "http://" + host + ":" + std::to_string(port_);
}

Result<std::int64_t> Services::known_hashes(std::uint32_t version) {
  // Counting a million rows takes a while; the count changes only with the version (every
  // import that adds or changes a row moves it), so it is counted again only then.
  {
    std::lock_guard lock(count_mu_);
    if (counted_ && counted_->first == version) return counted_->second;
  }
  // The count runs without the lock, so callers asking for a version already counted are not held
  // up by it. Two callers may therefore count the same new version at once, and the later one
  // overwrites the pair. A failed count is not stored, so the next call tries again.
  auto count = store_->hash_count();
  if (!count) return count;
  std::lock_guard lock(count_mu_);
  counted_ = std::pair{version, *count};
  return count;
}

// The handlers hold paths by reference, so it must outlive the router; log_suffix is copied.
void Services::common_handlers(Router& s, const std::unordered_set<std::string>& paths,
                               const std::string& log_suffix) {
  s.set_payload_max_length(kMaxBody);

  s.set_logger([this, log_suffix](const Request& req, const Response& res) {
    context_.log("[SERVICES] " + printable(req.method) + " " + printable(req.path) + " " +
                 std::to_string(res.status) + log_suffix);
  });

  // Runs before any route is chosen: Unhandled lets routing go on, while Handled makes the reply
  // set here the final one.
  s.set_pre_routing_handler([this, &paths](const Request& req, Response& res) {
    context_.answer_origin(req, res);
    // Only the POST handlers read a body, each under its own limit. For any other request the
    // library would read a chunked body into memory with no limit at all (and skip a declared
    // one byte by byte), so such a body is refused unread and the connection closes after the
    // answer.
    if (req.method == "POST" && paths.count(req.path) && takes_body(req.path))
      return httplib::Server::HandlerResponse::Unhandled;
    if (!unbounded_body(req)) return httplib::Server::HandlerResponse::Unhandled;
    close_connection_after_reply();
    res.set_header("Connection", "close");
    // A chunked GET of a known path gets 400, since the method is fine and the body is not.
    // Anything else falls to not_served, which picks 404 or 405.
    if (paths.count(req.path) && method_allowed(req.path, req.method))
      send_error(res, 400, "This request takes no body");
    else
      not_served(paths, req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  s.set_error_handler(httplib::Server::HandlerWithResponse([&paths](const Request& req,
                                                                    Response& res) {
    // A handler that has already written its own error text keeps it; the switch fills in replies
    // that have a status but no body, such as those for unmatched routes.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    switch (res.status) {
      case 404:
        not_served(paths, req, res);
        break;
      case 413:
        send_error(res, 413,
                   "Request body is too large (at most " + std::to_string(kMaxBody) + " bytes)");
        break;
      case 400:
        send_error(res, 400, "Malformed HTTP request");
        break;
      default:
        send_error(res, res.status, "Request failed");
        break;
    }
    return httplib::Server::HandlerResponse::Handled;
  }));

  s.set_exception_handler([this](const Request& req, Response& res, const std::exception_ptr& ep) {
    std::string what = "unknown exception";
    try {
      // Rethrowing is the way to reach the message inside an exception_ptr. It goes to the log
      // alone, and the client gets a general text; something thrown that is not a std::exception
      // keeps the default wording.
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    context_.log("[SERVICES] internal error on " + printable(req.path) + ": " + printable(what));
    send_error(res, 500, "Internal server error");
  });
}

void Services::routes() {
  auto& s = router_;
  common_handlers(s, main_paths(), "");
  s.Options(R"(/.*)", [this](const Request& req, Response& res) {
    if (!context_.check_origin(req, res)) return;
    // A path outside the table still gets a 204, with a general list of methods; the 404 comes
    // with the request that follows.
    const std::string methods = main_paths().count(req.path) ? allowed_methods(req.path)
                                                             : std::string("GET, POST, OPTIONS");
    res.set_header("Allow", methods);
    res.set_header("Access-Control-Allow-Methods", methods);
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    res.set_header("Access-Control-Max-Age", "600");
    res.status = 204;
  });

  hash_check_.attach(s);
  known_list_.attach(s);
  accounts_.attach(s);
  release_.attach(s);
  s.Get(kHealthPath, [this](const Request& req, Response& res) {
    if (!context_.check_origin(req, res)) return;
    auto version = store_->db_version();
    // The count is asked for only when the version was read; otherwise an error takes its place,
    // so the check below covers both and neither is dereferenced after a failure.
    auto count = version ? known_hashes(*version) : Result<std::int64_t>(make_error("no version"));
    if (!version || !count) {
      send_error(res, 500, "The database cannot be read");
      return;
    }
    send_json(res, 200, Json{{"status", "ok"}, {"db_version", *version}, {"known_hashes", *count}});
  });

  // The page reads the manifest from the HTTPS port too, so its replies carry the same CORS
  // answer as the main port's.
  common_handlers(https_router_, release_paths(), " (https)");
  release_.attach(https_router_);
}

// Must succeed before run is called. The main port is bound first, and port_ is already set when a
// later step fails on a key, a certificate or the HTTPS port, so callers have to go by the
// returned status.
Status Services::bind() {
  auto port = server_->add_listener(options_.host, options_.port, router_);
  if (!port) {
    if (options_.port == 0)
      return make_error("cannot listen on " + options_.host + " (any port): " + port.error());
    return make_error("cannot listen on " + options_.host + ":" + std::to_string(options_.port) +
                      ": " + port.error() + " (is another copy of the services already running?)");
  }
  // The listener's answer is stored, not the option, because with option 0 the real port is known
  // only now and public_url needs it.
  port_ = *port;
  release_.check_files();
  if (options_.list_key_file) {
    auto key = SigningKey::load(*options_.list_key_file);
    if (!key) return make_error("the known-bad list: " + key.error());
    known_list_.set_key(std::make_unique<SigningKey>(std::move(*key)));
  }
  // Without an HTTPS port this is already success; https_port_ stays unset and public_url keeps
  // giving the http address.
  if (!options_.https_port) return {};
  auto tls = TlsContext::load(options_.tls_cert_file, options_.tls_key_file);
  if (!tls) return make_error("the release host's HTTPS port: " + tls.error());
  auto https = server_->add_listener(options_.host, *options_.https_port, https_router_, *tls);
  if (!https) {
    return make_error("cannot listen for HTTPS on " + options_.host + ":" +
                      std::to_string(*options_.https_port) + ": " + https.error() +
                      " (is another copy of the services already running?)");
  }
  https_port_ = *https;
  return {};
}

void Services::run() {
  // A negative port_ means the main port was not bound, so there is nothing to serve and the hash
  // check is not started either.
  if (port_ < 0) return;
  hash_check_.start();
  server_->serve();
}

bool Services::running() const {
  return server_->serving();
}

void Services::stop() {
  if (server_) server_->stop_serving();
}

}  // namespace halvorn::services
