#pragma once
// A hash-check service on loopback for tests: answers POSTs to the check path with replies the
// test chooses (status, headers, body, delays, truncated or endless bodies, no answer at all)
// and records every request it got.
//
// Which reply a request gets: the next queued reply when the queue is not empty, else the
// handler when one is set, else the verdict table (a 200 whose results list every requested
// digest that the table knows, in request order; digests it does not know are left out).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvorn/app.h"

namespace httplib {
class Server;
}

namespace halvorn::testing {

struct Reply {
  int status = 200;
  std::string body;
  // nullopt sends no content-type header at all.
  std::optional<std::string> content_type = std::string("application/json");
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait before the response head goes out (interrupted when the server stops).
  std::chrono::milliseconds delay{0};
  // Hold the request without any answer until the server stops.
  bool never_answer = false;
  // Send the head, then `body` over and over in chunked encoding until the client goes away.
  bool endless_body = false;
  // Announce body.size() bytes but send only this many, then drop the connection.
  std::optional<std::size_t> truncate_after;

  // A 200 carrying a well-formed response with these results.
  static Reply ok(const nlohmann::json& results);
  static Reply status_only(int status);
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-cased

  bool has_header(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
  // The `files` digests of the request body in order (empty when the body is not a request).
  std::vector<std::string> digests() const;
};

// A certificate and its key (PEM files) for a server that speaks HTTPS.
struct TlsFiles {
  std::string cert;
  std::string key;
};

class ThreatServer {
 public:
  // Plain HTTP, or HTTPS with these files.
  explicit ThreatServer(const std::optional<TlsFiles>& tls = std::nullopt);
  ~ThreatServer();
  ThreatServer(const ThreatServer&) = delete;
  ThreatServer& operator=(const ThreatServer&) = delete;

  // "http://127.0.0.1:<port>" (https with TLS files), no trailing slash.
  const std::string& base_url() const { return base_url_; }
  int port() const { return port_; }

  // Settings aimed at this server: short pause, timeouts only as a hang guard.
  ThreatApiSettings settings() const;

  void enqueue(Reply reply);
  void set_handler(std::function<Reply(const RecordedRequest&)> handler);
  // verdict "clean"/"malicious"/...; signature_name nullopt sends "signature": null.
  void set_verdict(const std::string& sha256, const std::string& verdict,
                   std::optional<std::string> signature_name = std::nullopt);

  std::size_t request_count() const;
  std::vector<RecordedRequest> requests() const;
  // Off: requests are counted but not kept (a bench's storm would otherwise hold every body).
  void keep_requests(bool keep);

  // {"schema_version":1,"db_version":1,"results":<results>}
  static std::string response_body(const nlohmann::json& results);
  // One result object; signature_name nullopt gives "signature": null.
  static nlohmann::json result(const std::string& sha256, const std::string& verdict,
                               std::optional<std::string> signature_name = std::nullopt);

 private:
  Reply choose_reply(const RecordedRequest& request);
  // Sleeps up to `d`; returns false when the server began stopping meanwhile.
  bool wait_for(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string base_url_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::deque<Reply> queue_;
  std::function<Reply(const RecordedRequest&)> handler_;
  std::map<std::string, nlohmann::json> verdicts_;
  std::vector<RecordedRequest> requests_;
  std::size_t request_count_ = 0;
  bool keep_requests_ = true;
};

}  // namespace halvorn::testing
