/*
 * Runs a CONNECT proxy on a loopback port, with one thread accepting clients and one thread per
 * client carrying its tunnel. The accept loop lists each client descriptor and starts tunnel,
 * which leaves the handshake and the copying to relay and then closes both ends. The lists of
 * targets and descriptors are shared between these threads under mu_. Teardown depends on its
 * order: the acceptor is joined first, so that no new tunnels appear, then the open descriptors
 * are shut down to wake blocked tunnels, and last the tunnels are joined.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace halvorn::testing {

namespace {

// A send may take only part of the buffer: if 4 of 10 bytes go out, the next round starts at
// offset 4 with 6 left. MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE
// that would end the test process.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ConnectProxy::ConnectProxy() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind lets the kernel choose a free one, and getsockname reads it back
  // into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("connect proxy: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  // Set before the shutdown that wakes accept4, and also read by the relay loops, which look at it
  // after each poll.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    // Held for this block only: each tunnel takes mu_ on its way out, so joining under the lock
    // would deadlock.
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : tunnels_) t.join();
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void ConnectProxy::accept_loop() {
  while (!stopping_) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;  // the listener was shut down
    }
    std::lock_guard lock(mu_);
    // Listed before its thread starts, so tunnel finds the descriptor there when it comes to erase
    // it.
    open_fds_.push_back(client);
    tunnels_.emplace_back([this, client] { tunnel(client); });
  }
}

void ConnectProxy::tunnel(int client) {
  // Stays -1 when relay returns without a connection, and the loop below then skips it.
  int upstream = -1;
  relay(client, upstream);
  // The descriptors are closed here, once; the destructor only shuts down those still open.
  std::lock_guard lock(mu_);
  for (int fd : {client, upstream}) {
    if (fd < 0) continue;
    // Erasing and closing under one lock keeps the destructor from shutting down a number the
    // kernel has already reused.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }
}

void ConnectProxy::relay(int client, int& upstream) {
  std::string head;
  char buf[16 * 1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // "CONNECT host:port HTTP/1.1"
  const auto sp1 = head.find(' ');
  // In "CONNECT example.org:443 HTTP/1.1" sp1 is 7 and sp2 is 23, so the target is the 15
  // characters between them and its last colon is at 11. If a space is missing, the target is
  // empty, no colon is found and the 405 follows.
  const auto sp2 = head.find(' ', sp1 + 1);
  const std::string method = head.substr(0, sp1);
  const std::string target = sp1 == std::string::npos || sp2 == std::string::npos
                                 ? ""
                                 : head.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto colon = target.rfind(':');
  if (method != "CONNECT" || colon == std::string::npos) {
    const std::string refusal = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    send_all(client, refusal.data(), refusal.size());
    return;
  }
  {
    // Recorded before the connection attempt, so a target that ends in a 502 is listed too.
    std::lock_guard lock(mu_);
    targets_.push_back(target);
  }
  upstream = connect_loopback(std::atoi(target.c_str() + colon + 1));
  if (upstream < 0) {
    const std::string refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    send_all(client, refusal.data(), refusal.size());
    return;
  }
  {
    std::lock_guard lock(mu_);
    open_fds_.push_back(upstream);
  }
  const std::string established =
      "HTTP/1.1 200 Connection established\r\nProxy-Agent: test-proxy\r\n\r\n";
  if (!send_all(client, established.data(), established.size())) return;

  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!stopping_) {
    // The 200 ms timeout brings the loop back to stopping_ even when both sides are silent.
    if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // 1 - i is the opposite side: client data goes upstream and the reverse. End of stream or an
      // error on one side ends both directions.
      done = n <= 0 || !send_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n));
    }
    if (done) break;
  }
}

}  // namespace halvorn::testing
