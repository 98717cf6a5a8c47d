/*
 * Builds the replies and request checks that handlers share. send_error and send_busy both end in
 * send_json, so they answer in one JSON shape. read_body and check_origin write the reply
 * themselves when they return false, and the handler must then stop without setting another.
 */
#include "http_support.h"

#include <ctime>

#include "connection_server.h"

namespace halvorn::services {

std::string dump(const Json& j) {
  // An indent of -1 puts everything on one line. The library's default error handler throws on
  // invalid UTF-8, which this one replaces.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, Json{{"response_code", status}, {"response_message", message}});
}

void send_busy(httplib::Response& res, int retry_after_seconds, const std::string& message) {
  res.set_header("Retry-After", std::to_string(retry_after_seconds));
  send_error(res, 503, message);
}

std::string iso_time(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r fills the caller's own struct, so threads share no buffer. A value of 0 gives
  // 1970-01-01T00:00:00Z.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above pass unchanged, which keeps UTF-8 text readable.
    out.push_back(u < 0x20 || u == 0x7F ? '?' : c);
  }
  return out;
}

bool read_body(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader, std::size_t limit, std::string& body,
               std::size_t spare) {
  bool too_large = false;
  // A declared length over the limit is refused before a byte of the body is read.
  if (req.has_header("Content-Length")) {
    const std::string declared = req.get_header_value("Content-Length");
    const bool digits =
        !declared.empty() && declared.find_first_not_of("0123456789") == std::string::npos;
    // More than 19 digits count as too large without being converted, since stoull throws when a
    // value does not fit. A header that is not all digits is ignored here, and the running count
    // below applies the limit.
    too_large = digits && (declared.size() > 19 || std::stoull(declared) > limit);
    if (digits && !too_large) body.reserve(std::stoull(declared) + spare);
  }
  bool complete = !too_large && reader([&](const char* data, std::size_t length) {
    // The size is tested before the chunk is appended, so body never grows past limit. Returning
    // false stops the reader, and too_large then tells this stop from a failed read.
    if (body.size() + length > limit) {
      too_large = true;
      return false;
    }
    // Capacity at least doubles, so a body that arrives in many small chunks is not copied again
    // for each one.
    if (body.capacity() < body.size() + length + spare)
      body.reserve(std::max(body.capacity() * 2, body.size() + length + spare));
    body.append(data, length);
    return true;
  });
  if (too_large) {
    // The rest of the body is never read: the connection cannot carry another request.
    close_connection_after_reply();
    res.set_header("Connection", "close");
    send_error(res, 413, "Request body is too large (at most " + std::to_string(limit) + " bytes)");
    return false;
  }
  if (!complete) {
    close_connection_after_reply();
    res.set_header("Connection", "close");
    send_error(res, 400, "The request body could not be read");
    return false;
  }
  return true;
}

bool ServiceContext::origin_allowed(const std::string& origin) const {
  for (const auto& o : options.allowed_origins) {
    if (o == origin) return true;
  }
  return false;
}

void ServiceContext::answer_origin(const httplib::Request& req, httplib::Response& res) const {
  // Vary is set even when the origin is not admitted, or a cache could give that reply to a page
  // whose origin is.
  res.set_header("Vary", "Origin");
  const std::string origin = req.get_header_value("Origin");
  if (!origin.empty() && origin_allowed(origin))
    res.set_header("Access-Control-Allow-Origin", origin);
}

bool ServiceContext::check_origin(const httplib::Request& req, httplib::Response& res) const {
  // Requests without an Origin (the core's own HTTP client, curl) are not a browser's business.
  const std::string origin = req.get_header_value("Origin");
  if (origin.empty() || origin_allowed(origin)) return true;
  send_error(res, 403, "Origin not allowed: " + origin);
  return false;
}

}  // namespace halvorn::services
