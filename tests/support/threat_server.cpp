/*
 * Runs an HTTP or HTTPS server on a loopback port in its own thread and turns each POST to the
 * check path into a scripted answer. The route handler records the request, asks choose_reply for
 * a Reply, then plays that Reply's delay, status, headers and body. Test code and server threads
 * share the queue, handler, verdict table and recorded requests under one mutex. The destructor
 * sets stopping_ under that mutex and wakes waiting handlers before it joins the thread, so that
 * held, delayed and endless replies cannot block the shutdown.
 */
#include "support/threat_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <httplib.h>

#include "threat_api/client.h"

namespace halvorn::testing {

namespace {

// Stays inside the process: the POST handler sets it on a reply without a content type and the
// post-routing step removes it before the head is sent.
constexpr const char* kNoContentTypeMark = "X-Test-No-Content-Type";

std::string lower_ascii(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, and a plain char can be negative.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

Reply Reply::ok(const nlohmann::json& results) {
  Reply r;
  r.body = ThreatServer::response_body(results);
  return r;
}

Reply Reply::status_only(int status) {
  Reply r;
  r.status = status;
  r.content_type = std::string("text/plain");
  r.body = "status " + std::to_string(status);
  return r;
}

std::vector<std::string> RecordedRequest::digests() const {
  std::vector<std::string> out;
  // With exceptions off, a malformed body parses to a discarded value, which is not an object, so
  // the next line returns an empty list.
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_array()) return out;
  for (const auto& f : doc["files"]) {
    if (f.is_object() && f.contains("sha256") && f["sha256"].is_string()) {
      out.push_back(f["sha256"].get<std::string>());
    }
  }
  return out;
}

namespace {

std::unique_ptr<httplib::Server> make_server(const std::optional<TlsFiles>& tls) {
  if (!tls) return std::make_unique<httplib::Server>();
  auto server = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
  // A certificate or key that cannot be loaded shows only in is_valid(), so it is checked before
  // anything is bound.
  if (!server->is_valid()) throw std::runtime_error("threat server: unusable TLS files");
  return server;
}

}  // namespace

ThreatServer::ThreatServer(const std::optional<TlsFiles>& tls) : server_(make_server(tls)) {
  // Keep-alive connections idle in server threads; a short timeout keeps shutdown quick.
  server_->set_keep_alive_timeout(1);
  // As the real service does: a reply written in parts must not wait for the client's delayed
  // acknowledgement (up to 40 ms a request on loopback).
  server_->set_tcp_nodelay(true);
  // The library gives every body a content type of "text/plain" when it has none; this last
  // step before the head goes out takes it away again where the reply asked for none.
  server_->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.has_header(kNoContentTypeMark)) {
      res.headers.erase(kNoContentTypeMark);
      res.headers.erase("Content-Type");
    }
  });
  server_->Post(kThreatApiPath, [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.body = req.body;
    for (const auto& [name, value] : req.headers) rec.headers.emplace(lower_ascii(name), value);
    {
      // Counting comes before the reply is chosen or delayed, so a request that never gets an
      // answer still counts.
      std::lock_guard lock(mutex_);
      ++request_count_;
      if (keep_requests_) requests_.push_back(rec);
    }
    Reply reply = choose_reply(rec);

    if (reply.never_answer) {
      // The wait releases the mutex while it sleeps, so other requests and the accessors carry on.
      // The 503 is set only once the server is stopping.
      std::unique_lock lock(mutex_);
      stop_cv_.wait(lock, [this] { return stopping_; });
      res.status = 503;
      return;
    }
    if (reply.delay.count() > 0 && !wait_for(reply.delay)) {
      res.status = 503;
      return;
    }

    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    const std::string content_type = reply.content_type.value_or("");

    if (reply.endless_body) {
      // The provider runs after this handler has returned, so the captured shared pointer keeps
      // the bytes alive. An empty body becomes 65536 spaces so that each write has something to
      // send.
      auto chunk =
          std::make_shared<std::string>(reply.body.empty() ? std::string(65536, ' ') : reply.body);
      res.set_chunked_content_provider(content_type,
                                       [this, chunk](std::size_t, httplib::DataSink& sink) {
                                         {
                                           // Checked before each chunk so that a client that keeps
                                           // reading cannot hold up the shutdown. The lock ends
                                           // before the write, which may block.
                                           std::lock_guard lock(mutex_);
                                           if (stopping_) return false;
                                         }
                                         return sink.write(chunk->data(), chunk->size());
                                       });
      return;
    }
    if (reply.truncate_after) {
      auto body = std::make_shared<std::string>(reply.body);
      // With truncate_after 10 the head announces the full size, the provider hands out bytes 0 to
      // 9, and the call at offset 10 returns false. A value past the end is clamped, so the whole
      // body goes out.
      const std::size_t cut = std::min(*reply.truncate_after, body->size());
      res.set_content_provider(
          body->size(), content_type,
          [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= cut) return false;  // drops the connection mid-body
            const std::size_t n = std::min(length, cut - offset);
            return sink.write(body->data() + offset, n);
          });
      return;
    }
    if (reply.content_type) {
      res.set_content(reply.body, *reply.content_type);
    } else {
      res.body = reply.body;
      res.set_header(kNoContentTypeMark, "1");
    }
  });

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("threat server: cannot bind a loopback port");
  base_url_ = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  // Started last, when the routes, port and URL are set. The loop below holds the constructor
  // until the server runs, so a test can send at once.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ThreatServer::~ThreatServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

ThreatApiSettings ThreatServer::settings() const {
  ThreatApiSettings s;
  s.base_url = base_url_;
  s.connect_timeout = std::chrono::seconds(5);
  s.total_timeout = std::chrono::seconds(20);
  s.retry_pause = std::chrono::milliseconds(10);
  return s;
}

void ThreatServer::enqueue(Reply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void ThreatServer::set_handler(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void ThreatServer::set_verdict(const std::string& sha256, const std::string& verdict,
                               std::optional<std::string> signature_name) {
  std::lock_guard lock(mutex_);
  // The key is lower-cased, so lookups ignore case, while the stored result keeps the caller's
  // spelling. A second call for the same digest replaces the first.
  verdicts_[lower_ascii(sha256)] = result(sha256, verdict, std::move(signature_name));
}

std::size_t ThreatServer::request_count() const {
  std::lock_guard lock(mutex_);
  return request_count_;
}

void ThreatServer::keep_requests(bool keep) {
  std::lock_guard lock(mutex_);
  keep_requests_ = keep;
}

std::vector<RecordedRequest> ThreatServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string ThreatServer::response_body(const nlohmann::json& results) {
  // ordered_json keeps the insertion order; plain json would sort the keys.
  nlohmann::ordered_json body;
  body["schema_version"] = 1;
  body["db_version"] = 1;
  body["results"] = results;
  return body.dump();
}

nlohmann::json ThreatServer::result(const std::string& sha256, const std::string& verdict,
                                    std::optional<std::string> signature_name) {
  nlohmann::json r;
  r["sha256"] = sha256;
  r["verdict"] = verdict;
  if (signature_name) {
    r["signature"] = {{"id", "sig-1"},
                      {"name", *signature_name},
                      {"family", "test"},
                      {"category", "malware"},
                      {"severity", "high"}};
    r["recommended_action"] = "quarantine";
  } else {
    r["signature"] = nullptr;
    r["recommended_action"] = nullptr;
  }
  return r;
}

Reply ThreatServer::choose_reply(const RecordedRequest& request) {
  std::function<Reply(const RecordedRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      Reply r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    // The handler is copied out and called without the lock, so it may use the server's own
    // locking methods without deadlock.
    handler = handler_;
  }
  if (handler) return handler(request);

  const auto doc = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Reply::status_only(400);
  nlohmann::json results = nlohmann::json::array();
  std::lock_guard lock(mutex_);
  for (const auto& digest : request.digests()) {
    auto it = verdicts_.find(lower_ascii(digest));
    if (it != verdicts_.end()) results.push_back(it->second);
  }
  return Reply::ok(results);
}

bool ThreatServer::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // The condition wait returns the predicate's value: true when stopping, which is negated to
  // false here. A delay that runs out in full gives true.
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace halvorn::testing
