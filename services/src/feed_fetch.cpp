/*
 * Fetches a feed in one blocking libcurl transfer and returns its body with the validators to send
 * next time. fetch_feed checks the address, turns the previous validators into conditional headers
 * and sets the limits; during the transfer on_body and on_header fill the one Received on its
 * stack. Afterwards the size flag, the curl code and the HTTP status are judged in that order, and
 * only a 200 yields a body.
 */
#include "feed_fetch.h"

#include <curl/curl.h>

#include <memory>

#include "accounts.h"

namespace halvorn::services {

namespace {

bool is_local_http(const std::string& url) {
  for (const char* prefix : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                             "http://localhost/", "http://[::1]:", "http://[::1]/"}) {
    if (url.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

struct Received {
  std::string body;
  FeedState state;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  const std::size_t n = size * count;
  // libcurl hands over decoded bytes, so the limit counts the feed after decompression; testing
  // before the append keeps body from growing past it.
  if (r->body.size() + n > kMaxFeedBytes) {
    r->too_large = true;
    return 0;  // ends the transfer
  }
  r->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  const std::size_t n = size * count;
  // The data is not null-terminated, hence the explicit length. A line without a colon, such as
  // the status line, is passed over, and splitting at the first colon keeps those in a time of
  // day.
  const std::string line(data, n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    const std::string name = ascii_lower(trim(line.substr(0, colon)));
    const std::string value = trim(line.substr(colon + 1));
    if (name == "etag") r->state.etag = value;
    if (name == "last-modified") r->state.last_modified = value;
  }
  return n;
}

}  // namespace

Result<FeedDownload> fetch_feed(const std::string& url, const FeedState& previous,
                                int timeout_seconds) {
  if (url.rfind("https://", 0) != 0 && !is_local_http(url)) {
    return make_error(
        "--url wants an https:// address (plain http:// only to this machine), not \"" + url +
        "\"");
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return make_error("cannot start the HTTP client");
  Received received;
  // libcurl does not copy this list, so it has to live until the transfer has ended.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  auto add_header = [&](const std::string& h) {
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  };
  if (!previous.etag.empty()) add_header("If-None-Match: " + previous.etag);
  if (!previous.last_modified.empty()) add_header("If-Modified-Since: " + previous.last_modified);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, is_local_http(url) ? "http,https" : "https");
  // This holds for a local http address as well: a mirror that redirects to plain http fails.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever compression the server offers
  curl_easy_setopt(c, CURLOPT_USERAGENT, "halvorn-services feed import");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &received);
  const CURLcode rc = curl_easy_perform(c);
  // Judged before rc, because stopping in on_body also surfaces as a curl write error, whose text
  // would not name the size. The limit of 1 << 30 bytes prints as 1024 MiB.
  if (received.too_large) {
    return make_error("the feed is larger than " + std::to_string(kMaxFeedBytes >> 20) + " MiB");
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return make_error("the feed did not arrive within " + std::to_string(timeout_seconds) +
                      " seconds (import --timeout)");
  }
  if (rc != CURLE_OK)
    return make_error(std::string("cannot fetch the feed: ") + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  FeedDownload out;
  if (status == 304) {
    out.not_modified = true;
    // The old validators are kept whether or not the 304 repeated them, so the next run can ask
    // conditionally again.
    out.state = previous;
    return out;
  }
  if (status != 200) return make_error("the feed's server answered HTTP " + std::to_string(status));
  out.body = std::move(received.body);
  out.state = received.state;
  return out;
}

}  // namespace halvorn::services
