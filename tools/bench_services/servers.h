#pragma once
// The servers the services bench measures beside the real one, and the probes of its limits.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "connection_server.h"
#include "hash_check_service.h"
#include "server.h"

namespace halvorn::services::bench {

// A bare connection server answering the hash check's path with `answer`.
struct BareServer {
  explicit BareServer(std::function<int(std::string&, std::string&)> answer, bool today = false) {
    router.Post(kHashCheckPath, [answer, today](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& reader) {
      std::string body;
      if (!read_body(req, res, reader, kMaxBody, body, today ? 0 : hash_check_body_padding()))
        return;
      res.status = answer(body, res.body);
      res.set_header("Content-Type", "application/json");
    });
    port = *server.add_listener("127.0.0.1", 0, router);
    thread = std::thread([this] { server.serve(); });
  }
  ~BareServer() {
    server.stop_serving();
    thread.join();
  }
  ConnectionServer server;
  Router router;
  std::thread thread;
  int port = 0;
};

// The real server over a store, as the program runs it (origin gate, log, table in memory), started
// and with its table built.
struct RunningServices {
  explicit RunningServices(std::unique_ptr<Services> s) : services(std::move(s)) {
    services->set_log([](const std::string&) {});
    if (auto bound = services->bind(); !bound) throw std::runtime_error(bound.error());
    thread = std::thread([this] { services->run(); });
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while ((!services->running() || !services->lookup_filter_version()) &&
           std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~RunningServices() {
    services->stop();
    thread.join();
  }
  int port() const { return services->port(); }
  std::unique_ptr<Services> services;
  std::thread thread;
};

// 200 clients at once: how many are answered, told to come back (503) or cut off.
void burst(int port, const std::string& body);
// A health check's time while 50 clients hold connections with half-sent headers.
void slow_clients(int port);

}  // namespace halvorn::services::bench
