#include "connection_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <optional>

namespace halvorn::services {

namespace {

using Clock = std::chrono::steady_clock;

thread_local bool t_close_after_reply = false;

int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

void address_of(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

constexpr std::size_t kReadChunk = std::size_t{16} * 1024;
// Enough for a client to finish sending a body a little over the limit and read the refusal;
// one that keeps sending after that is cut off.
constexpr std::size_t kLingerBytes = std::size_t{4} << 20;
constexpr std::size_t kMaxHeaderBytes = std::size_t{64} * 1024;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

void close_connection_after_reply() {
  t_close_after_reply = true;
}

Result<std::shared_ptr<TlsContext>> TlsContext::load(const std::filesystem::path& cert,
                                                     const std::filesystem::path& key) {
  std::shared_ptr<TlsContext> tls(new TlsContext());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  tls->ctx_ = ctx;
  const bool usable = ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                      SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
                      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                      SSL_CTX_check_private_key(ctx) == 1;
  ERR_clear_error();
  if (!usable) {
    return make_error("the certificate " + cert.string() + " or its key " + key.string() +
                      " cannot be used");
  }
  // Writes may stop part-way (a slow reader), to go on with the rest of the same buffer; a
  // client may not renegotiate (each renegotiation costs the server a handshake).
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return tls;
}

TlsContext::~TlsContext() {
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

struct ConnectionServer::Listener {
  int fd = -1;
  Router* router = nullptr;
  std::shared_ptr<TlsContext> tls;
};

struct ConnectionServer::Connection {
  Connection(int f, Listener& l) : fd(f), listener(&l), idle_since(Clock::now()) {}
  ~Connection() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  Listener* listener;
  SSL* ssl = nullptr;
  bool handshaken = false;
  bool wants_write = false;  // TLS must write before it can read (or the other way round)
  std::string buffer;        // read from the socket, not yet parsed (a pipelined request)
  std::size_t offset = 0;
  Clock::time_point idle_since;  // since accepted or since the last reply
  bool started = false;          // part of the next request is in the buffer
  Clock::time_point linger_until{};
  std::size_t lingered = 0;  // bytes read and dropped since the connection began to close
  bool buffered() const { return offset < buffer.size(); }
  bool headers_complete() const { return buffer.find("\r\n\r\n", offset) != std::string::npos; }
  // The events to wait for to go on reading.
  short read_events() const { return wants_write ? POLLOUT : POLLIN; }
  short write_events() const { return wants_write || !ssl ? POLLOUT : POLLIN; }

  // What a read gets without waiting: bytes, 0 once the peer has closed or the connection
  // failed, -1 when nothing has arrived yet.
  ssize_t read_now(char* into, std::size_t size) {
    if (!ssl) {
      ssize_t n;
      do {
        n = ::recv(fd, into, size, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
      return n;
    }
    ERR_clear_error();
    const int n = SSL_read(ssl, into, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    wants_write = false;
    if (n > 0) return n;
    const int e = SSL_get_error(ssl, n);
    wants_write = e == SSL_ERROR_WANT_WRITE;
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : 0;
  }
  // What a write sends without waiting: bytes, -1 when the socket is full, -2 on failure.
  ssize_t write_now(const char* from, std::size_t size) {
    if (!ssl) {
      ssize_t n;
      do {
        n = ::send(fd, from, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
      return n;
    }
    ERR_clear_error();
    const int n = SSL_write(ssl, from, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    wants_write = false;
    if (n > 0) return n;
    const int e = SSL_get_error(ssl, n);
    wants_write = e == SSL_ERROR_WANT_WRITE;
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : -2;
  }
  // Moves what TLS has already decrypted into the buffer (poll cannot see it).
  bool take_pending() {
    char chunk[kReadChunk];
    while (ssl && SSL_pending(ssl) > 0) {
      const ssize_t n = read_now(chunk, sizeof chunk);
      if (n <= 0) return n < 0;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
};

namespace {

using Connection = ConnectionServer::Connection;

// The library's view of one request on a connection: reads stop at the request's deadline, and
// writes at the reply's (counted from its first byte) or a write's own limit, whichever is first.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(Connection& conn, const ServerLimits& limits)
      : conn_(conn), limits_(limits), read_deadline_(Clock::now() + limits.request_deadline) {}

  bool failed() const { return failed_; }

  bool is_readable() const override {
    return conn_.buffered() || (conn_.ssl && SSL_pending(conn_.ssl) > 0) ||
           wait_for(conn_.fd, conn_.read_events(), remaining_ms(read_deadline_));
  }
  bool is_writable() const override {
    return wait_for(conn_.fd, conn_.write_events(), write_wait_ms());
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!conn_.buffered()) {
      conn_.buffer.resize(kReadChunk);
      conn_.offset = 0;
      for (;;) {
        const ssize_t n = conn_.read_now(conn_.buffer.data(), kReadChunk);
        if (n > 0) {
          conn_.buffer.resize(static_cast<std::size_t>(n));
          break;
        }
        if (n == 0 || !wait_for(conn_.fd, conn_.read_events(), remaining_ms(read_deadline_))) {
          conn_.buffer.clear();
          failed_ = true;
          return n == 0 ? 0 : -1;
        }
      }
    }
    const std::size_t take = std::min(size, conn_.buffer.size() - conn_.offset);
    std::memcpy(ptr, conn_.buffer.data() + conn_.offset, take);
    conn_.offset += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!reply_deadline_) reply_deadline_ = Clock::now() + limits_.reply_deadline;
    for (;;) {
      const ssize_t n = conn_.write_now(ptr, size);
      if (n >= 0) return n;
      if (n == -2 || !wait_for(conn_.fd, conn_.write_events(), write_wait_ms())) {
        failed_ = true;
        return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(conn_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      address_of(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(conn_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      address_of(addr, ip, port);
  }
  socket_t socket() const override { return conn_.fd; }

 private:
  int write_wait_ms() const {
    const int each = static_cast<int>(limits_.write_timeout.count());
    return reply_deadline_ ? std::min(each, remaining_ms(*reply_deadline_)) : each;
  }

  Connection& conn_;
  const ServerLimits& limits_;
  Clock::time_point read_deadline_;
  std::optional<Clock::time_point> reply_deadline_;
  mutable bool failed_ = false;
};

}  // namespace

ConnectionServer::ConnectionServer(ServerLimits limits) : limits_(limits) {
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) wake_fds_[0] = wake_fds_[1] = -1;
}

ConnectionServer::~ConnectionServer() {
  stop_serving();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  for (auto& l : listeners_) {
    l->router->set_serving_socket(INVALID_SOCKET);
    if (l->fd >= 0) ::close(l->fd);
  }
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

Result<int> ConnectionServer::add_listener(const std::string& host, int port, Router& router,
                                           std::shared_ptr<TlsContext> tls) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return make_error("cannot resolve " + host + ": " + gai_strerror(rc));
  }
  std::string why = "no usable address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    // Quick restarts only; no SO_REUSEPORT, so a second copy cannot silently share the port.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, limits_.backlog) == 0) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      std::string ip;
      int bound = 0;
      address_of(addr, ip, bound);
      ::freeaddrinfo(found);
      auto listener = std::make_unique<Listener>();
      listener->fd = fd;
      listener->router = &router;
      listener->tls = std::move(tls);
      router.set_serving_socket(fd);
      // A reply written once a stop has begun tells the client (a proxy's keep-alive pool) not
      // to send another request on this connection: it is closed after the reply.
      router.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
        if (stopping_ && !res.has_header("Connection")) res.set_header("Connection", "close");
        if (res.get_header_value("Connection") == "close") t_close_after_reply = true;
      });
      listeners_.push_back(std::move(listener));
      return bound;
    }
    why = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return make_error(why);
}

void ConnectionServer::wake() {
  if (wake_fds_[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] const auto n = ::write(wake_fds_[1], &b, 1);
  }
}

void ConnectionServer::stop_serving() {
  stopping_ = true;
  ready_cv_.notify_all();
  wake();
}

void ConnectionServer::serve() {
  if (listeners_.empty() || stopping_) return;
  for (int i = 0; i < limits_.workers; ++i) {
    try {
      workers_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error&) {
      break;  // the process may not start more threads: serve with those it has
    }
  }
  if (!workers_.empty()) {
    serving_ = true;
    accept_loop();
  }
  for (auto& l : listeners_) {
    if (l->fd >= 0) ::close(l->fd);
    l->fd = -1;
    l->router->set_serving_socket(INVALID_SOCKET);
  }
  serving_ = false;
  finished_ = true;
  ready_cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  std::lock_guard lock(mu_);
  ready_.clear();
  returned_.clear();
  closing_.clear();
}

void ConnectionServer::reject(std::unique_ptr<Connection> conn) {
  // The request is not read: the answer says so, then the connection lingers until the client
  // has closed too, so the client reads the 503 rather than a reset.
  static const std::string kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Retry-After: " +
      std::to_string(limits_.retry_after_seconds) +
      "\r\nContent-Length: 79\r\n\r\n"
      R"({"response_code":503,"response_message":"The server is busy; please try again"})";
  [[maybe_unused]] const auto n = conn->write_now(kBusy.data(), kBusy.size());
  close_after_linger(std::move(conn));
}

void ConnectionServer::close_after_linger(std::unique_ptr<Connection> conn) {
  if (conn->ssl) {
    SSL_shutdown(conn->ssl);  // the close notice, sent if the socket takes it now
    SSL_free(conn->ssl);
    conn->ssl = nullptr;
  }
  ::shutdown(conn->fd, SHUT_WR);
  conn->linger_until = Clock::now() + limits_.linger;
  {
    std::lock_guard lock(mu_);
    closing_.push_back(std::move(conn));
  }
  wake();
}

ConnectionServer::Arrival ConnectionServer::take_bytes(Connection& c) {
  if (c.offset > 0) {
    c.buffer.erase(0, c.offset);
    c.offset = 0;
  }
  if (!c.started) {
    // The request's deadline runs from its first byte (a TLS handshake's included).
    c.started = true;
    c.idle_since = Clock::now();
  }
  if (c.ssl && !c.handshaken) {
    ERR_clear_error();
    const int rc = SSL_accept(c.ssl);
    if (rc != 1) {
      const int e = SSL_get_error(c.ssl, rc);
      c.wants_write = e == SSL_ERROR_WANT_WRITE;
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? Arrival::Partial
                                                                   : Arrival::Closed;
    }
    c.handshaken = true;
  }
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = c.read_now(chunk, sizeof chunk);
    if (n == 0) return Arrival::Closed;
    if (n < 0) break;
    c.buffer.append(chunk, static_cast<std::size_t>(n));
    if (c.headers_complete()) return Arrival::HeadersComplete;
    if (c.buffer.size() > kMaxHeaderBytes)
      return Arrival::HeadersComplete;  // the library refuses it
  }
  return c.headers_complete() ? Arrival::HeadersComplete : Arrival::Partial;
}

void ConnectionServer::accept_pending(std::vector<std::unique_ptr<Connection>>& idle) {
  for (auto& l : listeners_) {
    while (l->fd >= 0 && open_ < limits_.max_connections) {
      const int fd =
          ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC | (l->tls ? SOCK_NONBLOCK : 0));
      if (fd < 0) {
        // Out of descriptors or memory: the connections wait in the backlog a moment instead
        // of the loop spinning on them.
        if (out_of_resources(errno)) accept_paused_until_ = Clock::now() + kAcceptPause;
        break;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      std::unique_ptr<Connection> c;
      try {
        c = std::make_unique<Connection>(fd, *l);
      } catch (const std::bad_alloc&) {
        ::close(fd);
        accept_paused_until_ = Clock::now() + kAcceptPause;
        break;
      }
      if (l->tls) {
        c->ssl = SSL_new(static_cast<SSL_CTX*>(l->tls->native()));
        if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) {
          accept_paused_until_ = Clock::now() + kAcceptPause;
          break;  // c closes the socket
        }
        SSL_set_accept_state(c->ssl);
      }
      ++open_;
      idle.push_back(std::move(c));
    }
  }
}

void ConnectionServer::stop_listening(std::vector<std::unique_ptr<Connection>>& idle) {
  // Closing a listening socket resets the connections still in its queue, and a proxy cannot
  // tell whether such a request was handled, so it will not send a POST elsewhere. So new
  // connection attempts (SYN) are dropped first: their senders try again a moment later, find
  // the port closed and move on. Handshakes already under way finish and are accepted and
  // answered; the socket closes once none has arrived for a short while.
  static sock_filter drop_syn[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),  // the TCP header's flags
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x02, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(drop_syn)), drop_syn};
  std::vector<pollfd> fds;
  for (auto& l : listeners_) {
    if (::setsockopt(l->fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0)
      fds.push_back({l->fd, POLLIN, 0});
  }
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (!fds.empty()) {
    accept_pending(idle);
    int rc;
    do {
      rc = ::poll(fds.data(), fds.size(), std::min(50, remaining_ms(until)));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) break;
  }
  accept_pending(idle);
  for (auto& l : listeners_) {
    ::close(l->fd);
    l->fd = -1;
  }
}

void ConnectionServer::accept_loop() {
  std::vector<std::unique_ptr<Connection>> idle;
  std::vector<std::unique_ptr<Connection>> lingering;
  std::vector<pollfd> fds;
  std::optional<Clock::time_point> drain_until;
  const std::size_t nlisteners = listeners_.size();
  for (;;) {
    if (stopping_ && !drain_until) {
      // From here on new connections are refused (a proxy moves on to another instance); the
      // requests already received are answered, each with `Connection: close`.
      stop_listening(idle);
      drain_until = Clock::now() + limits_.drain_limit;
    }
    {
      std::lock_guard lock(mu_);
      for (auto& c : returned_) idle.push_back(std::move(c));
      returned_.clear();
      for (auto& c : closing_) lingering.push_back(std::move(c));
      closing_.clear();
    }
    if (drain_until && (open_ == 0 || Clock::now() >= *drain_until)) break;
    const bool accepting =
        !drain_until && open_ < limits_.max_connections && Clock::now() >= accept_paused_until_;
    fds.clear();
    for (const auto& l : listeners_) fds.push_back({accepting ? l->fd : -1, POLLIN, 0});
    fds.push_back({wake_fds_[0], POLLIN, 0});
    for (const auto& c : idle) fds.push_back({c->fd, c->read_events(), 0});
    for (const auto& c : lingering) fds.push_back({c->fd, POLLIN, 0});
    int rc;
    do {
      rc = ::poll(fds.data(), fds.size(), accepting ? 200 : 50);
    } while (rc < 0 && errno == EINTR);
    if (fds[nlisteners].revents) {
      char drain[64];
      while (::read(wake_fds_[0], drain, sizeof drain) > 0) {
      }
    }

    // Idle connections collect their request's headers here; only a connection whose headers
    // are complete goes to a worker, so a client that trickles them holds no worker. Silent
    // connections time out. While stopping, an idle keep-alive connection stays open until its
    // client closes it or its idle time is up, as at any other time: closing it early races
    // with a request the client may be sending on it just then.
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> still_idle;
    for (std::size_t i = 0; i < idle.size(); ++i) {
      auto& c = idle[i];
      const short ev = fds[nlisteners + 1 + i].revents;
      if (ev & (POLLIN | POLLOUT | POLLHUP | POLLERR)) {
        Arrival arrival;
        try {
          arrival = take_bytes(*c);
        } catch (const std::bad_alloc&) {
          arrival = Arrival::Closed;
        }
        switch (arrival) {
          case Arrival::Closed:
            c.reset();
            --open_;
            continue;
          case Arrival::Partial:
            break;
          case Arrival::HeadersComplete: {
            std::unique_lock lock(mu_);
            if (ready_.size() >= limits_.queue) {
              lock.unlock();
              reject(std::move(c));
              continue;
            }
            ready_.push_back(std::move(c));
            lock.unlock();
            ready_cv_.notify_one();
            continue;
          }
        }
      }
      const auto limit = c->started ? limits_.request_deadline : limits_.idle_timeout;
      if (now - c->idle_since > limit) {
        c.reset();  // a request that never finished its headers, or a quiet keep-alive
        --open_;
        continue;
      }
      still_idle.push_back(std::move(c));
    }
    idle = std::move(still_idle);

    // Closing connections: whatever the client still sends is read and dropped until it closes,
    // its time is up or it has sent kLingerBytes more. Without the byte bound, what a fast client
    // pushes through would depend only on how often this thread gets a core.
    const std::size_t first_lingering = fds.size() - lingering.size();
    std::vector<std::unique_ptr<Connection>> still_lingering;
    for (std::size_t i = 0; i < lingering.size(); ++i) {
      auto& c = lingering[i];
      bool done = now >= c->linger_until;
      if (!done && fds[first_lingering + i].revents) {
        char sink[kReadChunk];
        ssize_t n;
        while ((n = c->read_now(sink, sizeof sink)) > 0 && c->lingered <= kLingerBytes) {
          c->lingered += static_cast<std::size_t>(n);
        }
        done = n == 0 || c->lingered > kLingerBytes;
      }
      if (done) {
        c.reset();
        --open_;
        continue;
      }
      still_lingering.push_back(std::move(c));
    }
    lingering = std::move(still_lingering);

    bool listener_ready = false;
    for (std::size_t i = 0; i < nlisteners; ++i) listener_ready |= (fds[i].revents & POLLIN) != 0;
    if (listener_ready) accept_pending(idle);
  }
  open_ -= idle.size() + lingering.size();
  idle.clear();
  lingering.clear();
}

void ConnectionServer::worker_loop() {
  for (;;) {
    std::unique_ptr<Connection> conn;
    {
      std::unique_lock lock(mu_);
      ready_cv_.wait(lock, [&] { return finished_ || !ready_.empty(); });
      if (ready_.empty()) return;  // stopped, and nothing left to answer
      conn = std::move(ready_.front());
      ready_.pop_front();
    }
    serve_connection(std::move(conn));
  }
}

void ConnectionServer::serve_connection(std::unique_ptr<Connection> conn) {
  auto drop = [&] {
    conn.reset();
    --open_;
    if (stopping_) wake();  // the stop waits for the last connection
  };
  for (;;) {
    t_close_after_reply = false;
    bool ok = false;
    bool closed = false;
    bool failed = true;
    try {
      DeadlineStream stream(*conn, limits_);
      ok = conn->listener->router->process_request(stream, stopping_, closed, nullptr);
      failed = stream.failed();
    } catch (const std::exception&) {
      // Out of memory (or another failure of the library) mid-request: this connection ends,
      // the server goes on.
    }
    // A connection that failed (a client gone, or out of time) is closed at once. Otherwise it
    // is closed only when the reply said so: a reply that let the client keep the connection
    // may be followed by a request at any moment, even once a stop has begun.
    if (failed) return drop();
    if (!ok || closed || t_close_after_reply) {
      try {
        close_after_linger(std::move(conn));
      } catch (const std::bad_alloc&) {
        drop();
      }
      return;
    }
    if (!conn->take_pending()) return drop();
    if (conn->buffered() && conn->headers_complete()) continue;  // the next request is already here
    conn->idle_since = Clock::now();
    conn->started = conn->buffered();
    try {
      std::lock_guard lock(mu_);
      returned_.push_back(std::move(conn));
    } catch (const std::bad_alloc&) {
      return drop();
    }
    wake();
    return;
  }
}

}  // namespace halvorn::services
