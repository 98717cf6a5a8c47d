/*
 * Answers POSTs to one path on loopback, passing each body to the caller's handler on threads that
 * share one io_context. Every accepted connection becomes a Session that alternates a read and a
 * write until an error or a reply without keep-alive ends it. The pending operation's callback
 * owns the Session, so one that starts nothing new is destroyed. Handler calls can overlap, one
 * per thread.
 */
#include "beast_spike.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "hash_check_wire.h"

namespace halvorn::services::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxBody = std::size_t{2} * 1024 * 1024;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const std::string& path, const BeastSpike::Handler& handler)
      : stream_(std::move(socket)), path_(path), handler_(handler) {
    // Beast reads at most the buffer's free space at a time; without room a 100 KB body takes
    // two hundred reads of 512 bytes.
    buffer_.reserve(64 * 1024);
  }

  void read() {
    // A parser takes one message, so each request needs a new one; buffer_ stays, as it may hold
    // the next request's first bytes.
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    parser_->header_limit(64 * 1024);
    // Also covers the idle wait for the next request; on expiry the read fails and on_read closes.
    stream_.expires_after(std::chrono::seconds(10));
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

 private:
  void on_read(beast::error_code ec) {
    // The rest of the oversized body is still unread, so the connection cannot carry another
    // request.
    if (ec == http::error::body_limit) return reply(413, R"({"response_code":413})", false);
    if (ec) return close();
    auto req = parser_->release();
    const bool keep = req.keep_alive();
    if (req.method() != http::verb::post || req.target() != path_)
      return reply(404, R"({"response_code":404})", keep);
    std::string body = std::move(req.body());
    body.reserve(body.size() + hash_check_body_padding());
    std::string out;
    const int status = handler_(body, out);
    reply(status, std::move(out), keep);
  }

  void reply(int status, std::string body, bool keep) {
    // A member, because async_write uses it until the callback runs, after reply() has returned.
    response_.emplace(static_cast<http::status>(status), 11, std::move(body));
    response_->set(http::field::content_type, "application/json");
    response_->keep_alive(keep);
    response_->prepare_payload();
    stream_.expires_after(std::chrono::seconds(30));
    http::async_write(stream_, *response_,
                      [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                        if (ec || !keep) return self->close();
                        self->read();
                      });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  const std::string& path_;
  const BeastSpike::Handler& handler_;
};

}  // namespace

struct BeastSpike::Impl {
  Impl(int n, std::string p, Handler h)
      : threads(n), path(std::move(p)), handler(std::move(h)), acceptor(io) {}

  void accept() {
    // The strand keeps one connection's callbacks from overlapping across the threads, so Session
    // needs no lock.
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket s) {
      if (ec) return;  // closed by stop()
      s.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(s), path, handler)->read();
      accept();
    });
  }

  int threads;
  std::string path;
  Handler handler;
  // Destroyed before path and handler, as it is declared after them: dropping its pending
  // callbacks frees the last Sessions, which refer to both.
  asio::io_context io;
  tcp::acceptor acceptor;
  std::vector<std::thread> running;
};

BeastSpike::BeastSpike(int threads, std::string path, Handler handler)
    : impl_(std::make_unique<Impl>(threads, std::move(path), std::move(handler))) {}

BeastSpike::~BeastSpike() {
  stop();
}

// Port 0 lets the system choose. The accept is queued before the threads start, since io.run()
// returns at once without work.
int BeastSpike::start() {
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen(1024);
  impl_->accept();
  for (int i = 0; i < impl_->threads; ++i) impl_->running.emplace_back([this] { impl_->io.run(); });
  return impl_->acceptor.local_endpoint().port();
}

// A second call returns early, so the destructor may follow an explicit stop().
void BeastSpike::stop() {
  if (impl_->running.empty()) return;
  impl_->io.stop();
  for (auto& t : impl_->running) t.join();
  impl_->running.clear();
}

}  // namespace halvorn::services::bench
