#pragma once
// An HTTP proxy on loopback for tests that only tunnels: it answers CONNECT host:port with
// "200 Connection established" (and a header of its own, as real proxies send), then relays
// bytes both ways to that port on 127.0.0.1, whatever host was named, the way a proxy whose
// name service maps the host there would. Every CONNECT target is recorded.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvorn::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>", for https_proxy.
  std::string url() const;
  // The host:port of every CONNECT, in order of arrival.
  std::vector<std::string> targets() const;

 private:
  void accept_loop();
  void tunnel(int client);
  // Reads the CONNECT, answers it and relays until either side closes; sets `upstream`.
  void relay(int client, int& upstream);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::thread> tunnels_;
  std::vector<int> open_fds_;
};

}  // namespace halvorn::testing
