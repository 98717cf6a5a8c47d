#pragma once
// What every service's handlers share: JSON replies in one shape, bounded body reading, the
// origin gate, the clock and the log.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "options.h"
#include "store.h"

namespace halvorn::services {

using Json = nlohmann::ordered_json;

// Compact text; odd bytes are replaced instead of failing the reply.
std::string dump(const Json& j);
void send_json(httplib::Response& res, int status, const Json& body);
// Every failure answers in the same shape as the account service's own replies, so the page
// shows the message whichever endpoint refused.
void send_error(httplib::Response& res, int status, const std::string& message);
// 503 with Retry-After: the request was not served and may be sent again.
void send_busy(httplib::Response& res, int retry_after_seconds, const std::string& message);

std::string iso_time(std::int64_t unix_seconds);
// Request bytes made safe for a log line (control characters replaced).
std::string printable(std::string_view text);

// Reads the request body, whether sent with a length or in chunks, refusing it with 413 as soon
// as it passes `limit`; false when the reply has been set and the handler must stop. `spare`
// bytes of capacity are kept free after the body (a parser's padding).
bool read_body(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader, std::size_t limit, std::string& body,
               std::size_t spare = 0);

// What the services share at run time. The clock and the log can be replaced (tests) after the
// services are built, so handlers reach them through this object.
struct ServiceContext {
  using Clock = std::function<std::int64_t()>;  // Unix seconds
  using LogLine = std::function<void(const std::string&)>;

  const ServeOptions& options;
  Store& store;
  Clock clock;
  LogLine log;

  bool origin_allowed(const std::string& origin) const;
  // Lets an admitted page origin read the reply (CORS); every reply varies by Origin.
  void answer_origin(const httplib::Request& req, httplib::Response& res) const;
  // Answers 403 for a page origin that is not admitted; true when the request may go on.
  bool check_origin(const httplib::Request& req, httplib::Response& res) const;
};

}  // namespace halvorn::services
