#pragma once
// The HTTP server's connection handling, kept apart from the routes. The library parses and
// routes requests (a Router per port); this class owns the sockets of every port, plain or TLS,
// so that a burst, a slow client or a large body cannot take the server down:
//   - one thread accepts, watches idle connections and finishes closing ones; a connection goes
//     to a worker only once its request's headers are complete (after the TLS handshake, on a
//     TLS port), so idle, silent and trickling clients hold no worker;
//   - a fixed number of workers, fed by a bounded queue; when it is full the connection gets a
//     503 with Retry-After and a clean close, never a reset;
//   - each request's headers and body must arrive within a deadline, and each whole reply must
//     be written within one, so a client that reads slowly holds a worker only so long;
//   - a bounded number of open connections, closing ones included; past it new connections wait
//     in a listen backlog large enough for a burst;
//   - no thread and no descriptor beyond those bounds, and a resource that runs out (descriptors,
//     memory) costs a connection, never the server;
//   - a stop that loses nothing a client (or a proxy in front) already sent: new connections
//     are refused, every request received is answered (with `Connection: close`), and idle
//     keep-alive connections are left for the client to close until their idle time is up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <halvorn/result.h>

namespace halvorn::services {

struct ServerLimits {
  int workers = 64;
  std::size_t queue = 512;             // connections with a request waiting for a worker
  std::size_t max_connections = 4096;  // open connections: idle, busy or closing
  int backlog = 1024;
  std::chrono::milliseconds request_deadline{10'000};  // one request's headers and body
  std::chrono::milliseconds reply_deadline{60'000};    // one whole reply
  std::chrono::milliseconds idle_timeout{5'000};       // between requests on one connection
  std::chrono::milliseconds write_timeout{30'000};     // each write of a reply
  std::chrono::milliseconds linger{2'000};  // a closed connection waits this long for the client
  std::chrono::milliseconds drain_limit{30'000};  // the longest a stop waits for clients
  int retry_after_seconds = 1;
};

// Handlers call this when they leave part of a request unread (a refused body): the
// connection then closes after the reply instead of reading the rest as the next request.
void close_connection_after_reply();

// The routes and handlers of one port; a ConnectionServer reads its requests and writes its
// replies.
class Router : public httplib::Server {
 public:
  using httplib::Server::process_request;
  // The library reads this to tell whether the server is shutting down (and then stops
  // streaming replies); it never accepts on it here.
  void set_serving_socket(int fd) { svr_sock_ = fd; }
};

// A certificate and its key, for a TLS port.
class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> load(const std::filesystem::path& cert,
                                                  const std::filesystem::path& key);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  void* native() const { return ctx_; }

 private:
  TlsContext() = default;
  void* ctx_ = nullptr;  // SSL_CTX
};

class ConnectionServer {
 public:
  explicit ConnectionServer(ServerLimits limits = {});
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Listens on host:port (port 0: any free one) for `router`, over TLS when `tls` is given;
  // returns the port. Every port shares the workers and the limits.
  Result<int> add_listener(const std::string& host, int port, Router& router,
                           std::shared_ptr<TlsContext> tls = nullptr);
  // Serves until stop_serving(); returns at once when nothing is bound.
  void serve();
  bool serving() const { return serving_; }
  void stop_serving();

  struct Connection;
  struct Listener;

 private:
  enum class Arrival { Partial, HeadersComplete, Closed };
  // Reads what a waiting connection has sent (finishing its TLS handshake), without blocking.
  Arrival take_bytes(Connection& c);
  void accept_loop();
  // Accepts the connections waiting in the listen queues while the limit allows.
  void accept_pending(std::vector<std::unique_ptr<Connection>>& idle);
  // Closes the listening sockets without resetting connections already on their way in.
  void stop_listening(std::vector<std::unique_ptr<Connection>>& idle);
  void worker_loop();
  void serve_connection(std::unique_ptr<Connection> conn);
  // A 503 for a connection no worker can take.
  void reject(std::unique_ptr<Connection> conn);
  // Finishes sending, then waits (in the accepting thread) for the client to close before the
  // socket is closed: closing with unread bytes in it would send a reset that can overtake the
  // reply. Counted as open until then.
  void close_after_linger(std::unique_ptr<Connection> conn);
  void wake();

  ServerLimits limits_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  int wake_fds_[2] = {-1, -1};
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};  // the accept loop has ended; workers leave when idle
  std::chrono::steady_clock::time_point accept_paused_until_{};

  std::mutex mu_;
  std::condition_variable ready_cv_;
  std::deque<std::unique_ptr<Connection>> ready_;      // have a request, want a worker
  std::vector<std::unique_ptr<Connection>> returned_;  // back from a worker, idle
  std::vector<std::unique_ptr<Connection>> closing_;   // back from a worker, to linger
  std::atomic<std::size_t> open_{0};
  std::vector<std::thread> workers_;
};

}  // namespace halvorn::services
