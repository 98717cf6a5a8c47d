#pragma once
// The HTTP server's connection handling, kept apart from the routes. The library parses and
// routes requests; this class owns the sockets so that a burst, a slow client or a large body
// cannot take the server down:
//   - one thread accepts and watches idle connections; a connection goes to a worker only once
//     it has sent something, so idle and silent clients hold no worker;
//   - a fixed number of workers, fed by a bounded queue; when it is full the connection gets a
//     503 with Retry-After and a clean close, never a reset;
//   - each request's headers and body must arrive within a deadline;
//   - a listen backlog large enough for a burst;
//   - a stop that loses nothing a client (or a proxy in front) already sent: new connections
//     are refused, every request received is answered (with `Connection: close`), and idle
//     keep-alive connections are left for the client to close until their idle time is up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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
  std::size_t max_connections = 4096;  // open connections, idle or busy
  int backlog = 1024;
  std::chrono::milliseconds request_deadline{10'000};  // one request's headers and body
  std::chrono::milliseconds idle_timeout{5'000};       // between requests on one connection
  std::chrono::milliseconds write_timeout{30'000};     // each write of a reply
  std::chrono::milliseconds drain_limit{30'000};       // the longest a stop waits for clients
  int retry_after_seconds = 1;
};

// Handlers call this when they leave part of a request unread (a refused body): the
// connection then closes after the reply instead of reading the rest as the next request.
void close_connection_after_reply();

class ConnectionServer : public httplib::Server {
 public:
  explicit ConnectionServer(ServerLimits limits = {});
  ~ConnectionServer() override;

  // Listens on host:port (port 0: any free one); returns the port.
  Result<int> bind_listener(const std::string& host, int port);
  // Serves until stop(); returns at once when nothing is bound.
  void serve();
  bool serving() const { return serving_; }
  void stop_serving();

  struct Connection;

 private:
  enum class Arrival { Partial, HeadersComplete, Closed };
  // Reads what a waiting connection has sent, without blocking.
  Arrival take_bytes(Connection& c);
  void accept_loop();
  // Accepts every connection waiting in the listen queue.
  void accept_pending(std::vector<std::unique_ptr<Connection>>& idle);
  // Closes the listening socket without resetting connections already on their way in.
  void stop_listening(std::vector<std::unique_ptr<Connection>>& idle);
  void worker_loop();
  void serve_connection(std::unique_ptr<Connection> conn);
  void reject(int fd);
  void wake();

  ServerLimits limits_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};  // the accept loop has ended; workers leave when idle

  std::mutex mu_;
  std::condition_variable ready_cv_;
  std::deque<std::unique_ptr<Connection>> ready_;      // have a request, want a worker
  std::vector<std::unique_ptr<Connection>> returned_;  // back from a worker, idle
  std::atomic<std::size_t> open_{0};
  std::vector<std::thread> workers_;
};

}  // namespace halvorn::services
