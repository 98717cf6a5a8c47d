#pragma once
// The hash check on Boost.Beast/Asio, built only to be measured against the services' own
// connection server in the same bench run: asynchronous reads and writes on a few threads, the
// same body limit and deadlines, keep-alive. No stop that drains, no 503 queue, no release host:
// what a full server would need on top is counted in the bench's notes, not built here.

#include <functional>
#include <memory>
#include <string>

namespace halvorn::services::bench {

class BeastSpike {
 public:
  // Answers a POST to `path`: the body in, the status and the reply's body out.
  using Handler = std::function<int(std::string& body, std::string& reply)>;

  BeastSpike(int threads, std::string path, Handler handler);
  ~BeastSpike();
  BeastSpike(const BeastSpike&) = delete;
  BeastSpike& operator=(const BeastSpike&) = delete;

  // Listens on 127.0.0.1 on a free port, serves on its threads, and returns the port.
  int start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvorn::services::bench
