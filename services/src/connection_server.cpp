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

#include <cerrno>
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

}  // namespace

void close_connection_after_reply() {
  t_close_after_reply = true;
}

namespace {

// Closing a socket with unread bytes in it makes the kernel send a reset, which can reach the
// client before it has read our answer. So our side finishes sending, and the socket is only
// closed once the client has closed too (or a short grace has passed), its bytes discarded.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::thread([fd] {
    char sink[16 * 1024];
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (wait_for(fd, POLLIN, remaining_ms(until)) && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  }).detach();
}

}  // namespace

namespace {
constexpr std::size_t kMaxHeaderBytes = std::size_t{64} * 1024;
}  // namespace

struct ConnectionServer::Connection {
  explicit Connection(int f) : fd(f), idle_since(Clock::now()) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  std::string buffer;  // read from the socket, not yet parsed (a pipelined request)
  std::size_t offset = 0;
  Clock::time_point idle_since;  // since accepted or since the last reply
  bool started = false;          // part of the next request is in the buffer
  bool buffered() const { return offset < buffer.size(); }
  bool headers_complete() const { return buffer.find("\r\n\r\n", offset) != std::string::npos; }
};

namespace {

// The library's view of one request on a connection: reads stop at the request's deadline.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(ConnectionServer::Connection& conn, Clock::time_point read_deadline,
                 std::chrono::milliseconds write_timeout)
      : conn_(conn), deadline_(read_deadline), write_timeout_(write_timeout) {}

  bool failed() const { return failed_; }

  bool is_readable() const override {
    return conn_.buffered() || wait_for(conn_.fd, POLLIN, remaining_ms(deadline_));
  }
  bool is_writable() const override {
    return wait_for(conn_.fd, POLLOUT, static_cast<int>(write_timeout_.count()));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!conn_.buffered()) {
      conn_.buffer.clear();
      conn_.offset = 0;
      if (!wait_for(conn_.fd, POLLIN, remaining_ms(deadline_))) {
        failed_ = true;
        return -1;
      }
      conn_.buffer.resize(kReadChunk);
      ssize_t n;
      do {
        n = ::recv(conn_.fd, conn_.buffer.data(), kReadChunk, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        conn_.buffer.clear();
        failed_ = true;
        return n < 0 ? -1 : 0;
      }
      conn_.buffer.resize(static_cast<std::size_t>(n));
    }
    const std::size_t take = std::min(size, conn_.buffer.size() - conn_.offset);
    std::memcpy(ptr, conn_.buffer.data() + conn_.offset, take);
    conn_.offset += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) {
      failed_ = true;
      return -1;
    }
    ssize_t n;
    do {
      n = ::send(conn_.fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) failed_ = true;
    return n;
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
  ConnectionServer::Connection& conn_;
  Clock::time_point deadline_;
  std::chrono::milliseconds write_timeout_;
  mutable bool failed_ = false;
};

}  // namespace

ConnectionServer::ConnectionServer(ServerLimits limits) : limits_(limits) {
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) wake_fds_[0] = wake_fds_[1] = -1;
  // A reply written once a stop has begun tells the client (a proxy's keep-alive pool) not to
  // send another request on this connection: it is closed after the reply.
  set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    if (stopping_ && !res.has_header("Connection")) res.set_header("Connection", "close");
    if (res.get_header_value("Connection") == "close") t_close_after_reply = true;
  });
}

ConnectionServer::~ConnectionServer() {
  stop_serving();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  svr_sock_ = INVALID_SOCKET;
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

Result<int> ConnectionServer::bind_listener(const std::string& host, int port) {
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
      listen_fd_ = fd;
      // The library reads this to tell whether the server is shutting down (and then stops
      // streaming replies); it never accepts on it here.
      svr_sock_ = fd;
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
  if (listen_fd_ < 0 || stopping_) return;
  for (int i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { worker_loop(); });
  serving_ = true;
  accept_loop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  serving_ = false;
  svr_sock_ = INVALID_SOCKET;
  finished_ = true;
  ready_cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  std::lock_guard lock(mu_);
  ready_.clear();
  returned_.clear();
}

void ConnectionServer::reject(int fd) {
  // The request is not read: the answer says so, then our side closes first and the socket
  // lingers until the client has closed too, so the client reads the 503 rather than a reset.
  static const std::string kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Retry-After: " +
      std::to_string(limits_.retry_after_seconds) +
      "\r\nContent-Length: 79\r\n\r\n"
      R"({"response_code":503,"response_message":"The server is busy; please try again"})";
  [[maybe_unused]] const auto n =
      ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  linger_close(fd);
}

ConnectionServer::Arrival ConnectionServer::take_bytes(Connection& c) {
  if (c.offset > 0) {
    c.buffer.erase(0, c.offset);
    c.offset = 0;
  }
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return Arrival::Closed;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Arrival::Closed;
    }
    if (!c.started) {
      // The request's deadline runs from its first byte.
      c.started = true;
      c.idle_since = Clock::now();
    }
    c.buffer.append(chunk, static_cast<std::size_t>(n));
    if (c.headers_complete()) return Arrival::HeadersComplete;
    if (c.buffer.size() > kMaxHeaderBytes)
      return Arrival::HeadersComplete;  // the library refuses it
  }
  return c.headers_complete() ? Arrival::HeadersComplete : Arrival::Partial;
}

void ConnectionServer::accept_pending(std::vector<std::unique_ptr<Connection>>& idle) {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (open_ >= limits_.max_connections) {
      reject(fd);
      continue;
    }
    ++open_;
    idle.push_back(std::make_unique<Connection>(fd));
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
  if (::setsockopt(listen_fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0) {
    const auto until = Clock::now() + std::chrono::seconds(1);
    do {
      accept_pending(idle);
    } while (wait_for(listen_fd_, POLLIN, std::min(50, remaining_ms(until))));
  }
  accept_pending(idle);
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void ConnectionServer::accept_loop() {
  std::vector<std::unique_ptr<Connection>> idle;
  std::vector<pollfd> fds;
  std::optional<Clock::time_point> drain_until;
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
    }
    if (drain_until && (open_ == 0 || Clock::now() >= *drain_until)) break;
    fds.clear();
    fds.push_back({listen_fd_, POLLIN, 0});  // ignored by poll once closed (-1)
    fds.push_back({wake_fds_[0], POLLIN, 0});
    for (const auto& c : idle) fds.push_back({c->fd, POLLIN, 0});
    int rc;
    do {
      rc = ::poll(fds.data(), fds.size(), 200);
    } while (rc < 0 && errno == EINTR);
    if (fds[1].revents) {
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
      const short ev = fds[i + 2].revents;
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        switch (take_bytes(*c)) {
          case Arrival::Closed:
            --open_;
            continue;
          case Arrival::Partial:
            break;
          case Arrival::HeadersComplete: {
            std::unique_lock lock(mu_);
            if (ready_.size() >= limits_.queue) {
              lock.unlock();
              const int fd = c->fd;
              c->fd = -1;
              --open_;
              reject(fd);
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
        --open_;  // a request that never finished its headers, or a quiet keep-alive
        continue;
      }
      still_idle.push_back(std::move(c));
    }
    idle = std::move(still_idle);

    if (listen_fd_ >= 0 && (fds[0].revents & POLLIN)) accept_pending(idle);
  }
  open_ -= idle.size();
  idle.clear();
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
  for (;;) {
    DeadlineStream stream(*conn, Clock::now() + limits_.request_deadline, limits_.write_timeout);
    bool closed = false;
    t_close_after_reply = false;
    const bool ok = process_request(stream, stopping_, closed, nullptr);
    // Closed only when the reply said so: a reply that let the client keep the connection may
    // be followed by a request at any moment, even once a stop has begun.
    if (!ok || closed || stream.failed() || t_close_after_reply) {
      if (!stream.failed()) {
        linger_close(conn->fd);
        conn->fd = -1;
      }
      --open_;
      if (stopping_) wake();  // the stop waits for the last connection
      return;
    }
    if (conn->buffered() && conn->headers_complete()) continue;  // the next request is already here
    conn->idle_since = Clock::now();
    conn->started = conn->buffered();
    {
      std::lock_guard lock(mu_);
      returned_.push_back(std::move(conn));
    }
    wake();
    return;
  }
}

}  // namespace halvorn::services
