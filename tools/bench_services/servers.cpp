/*
 * Probes a server already listening on the loopback address and prints one line for each probe.
 * One probe releases many posting clients together and sorts their outcomes by status; the other
 * times health checks while idle connections sit on unfinished requests.
 */
#include "servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "measure.h"

namespace halvorn::services::bench {

namespace svc = halvorn::services;
using Clock = std::chrono::steady_clock;

void burst(int port, const std::string& body) {
  constexpr int kClients = 200;
  std::atomic<int> ok{0}, busy{0}, resets{0}, other{0};
  std::vector<std::thread> threads;
  // Threads spin on this flag until all of them exist, so the clients start close together and the
  // time leaves out creating them.
  std::atomic<bool> go{false};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60, 0);
      auto r = client.Post(svc::kHashCheckPath, body, "application/json");
      // No response at all lands here, whether the connection failed, was cut or passed the
      // 60-second read timeout.
      if (!r) {
        ++resets;
      } else if (r->status == 200) {
        ++ok;
      } else if (r->status == 503) {
        ++busy;
      } else {
        ++other;
      }
    });
  }
  const auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  std::printf(
      "burst: %d clients at once: %d answered 200, %d answered 503, %d other, %d resets or "
      "failures, %.0f ms%s\n",
      kClients, ok.load(), busy.load(), other.load(), resets.load(),
      std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), load().c_str());
}

void slow_clients(int port) {
  std::vector<int> fds;
  for (int i = 0; i < 50; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      continue;
    }
    // The text stops inside a header value, with no blank line to end the headers, so the server
    // is left with an incomplete request.
    const char* part = "POST /api/av/v1/hash/check HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    [[maybe_unused]] auto n = ::send(fd, part, std::strlen(part), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::vector<double> ms;
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    auto r = client.Get(svc::kHealthPath);
    // A failed check counts as 1e9 ms, so it sorts last and shows in the maximum instead of
    // dropping out.
    ms.push_back(r && r->status == 200
                     ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count()
                     : 1e9);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("slow clients: %zu connected, health check p50 %.2f ms, max %.2f ms%s\n", fds.size(),
              ms[ms.size() / 2], ms.back(), load().c_str());
  // The connections stay open until here so that every health check is timed against them.
  for (int fd : fds) ::close(fd);
}

}  // namespace halvorn::services::bench
