// Abuse of the HTTP layer: bodies too large however they are sent, clients that trickle or
// stall, and bursts larger than the workers. Raw sockets, because a well-behaved client would
// never send these.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "fixture.h"

namespace halvorn::services::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A body larger than the endpoint takes is refused with 413 before it is read to its end, in
// chunks just as with a declared length; the server's memory never holds more than the limit.
// A request no handler reads a body for (a GET-only path, an unknown one) is answered without
// reading its body, however it is sent.
TEST(Load, OversizedBodiesAreRefusedBeforeTheyAreRead) {
  RunningServices svc;
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    bool chunked;
    std::size_t send_bytes;
    const char* status;
  };
  const char* const k413 = "HTTP/1.1 413 Payload Too Large";
  const char* const k405 = "HTTP/1.1 405 Method Not Allowed";
  // 256 MiB would take minutes to push through; the server must stop reading long before.
  for (const Case& c : {
           Case{"chunked hash check", "POST", kHashCheckPath, true, 256u << 20, k413},
           Case{"chunked registration", "POST", kRegisterPath, true, 256u << 20, k413},
           Case{"declared 600 MiB", "POST", kHashCheckPath, false, 600u << 20, k413},
           Case{"chunked to a GET-only path", "POST", kManifestPath, true, 256u << 20, k405},
           Case{"declared 600 MiB to a GET-only path", "POST", kHealthPath, false, 600u << 20,
                k405},
           Case{"chunked to an unknown path", "PUT", "/nowhere", true, 256u << 20,
                "HTTP/1.1 404 Not Found"},
           Case{"chunked GET", "GET", kManifestPath, true, 256u << 20, "HTTP/1.1 400 Bad Request"},
       }) {
    RawClient raw(svc.port());
    ASSERT_TRUE(raw.connected());
    std::string head =
        c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(c.send_bytes) + "\r\n\r\n";
    ASSERT_TRUE(raw.send_all(head)) << c.what;
    const std::string chunk =
        c.chunked ? "10000\r\n" + std::string(0x10000, ' ') + "\r\n" : std::string(0x10000, ' ');
    std::size_t sent = 0;
    while (sent < c.send_bytes && !raw.readable(0) && raw.send_all(chunk, 2000)) sent += 0x10000;
    EXPECT_LT(sent, c.send_bytes / 4) << c.what << ": the server kept reading";
    bool reset = false;
    const std::string reply = raw.read_to_end(&reset);
    EXPECT_EQ(status_line(reply), c.status) << c.what << ": " << reply.substr(0, 200);
    EXPECT_NE(reply.find("\"response_code\":"), std::string::npos) << c.what;
  }
  // The server is still well.
  auto health = svc.client()->Get(kHealthPath);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// A client that sends its headers a byte at a time, or stops half-way, is cut off at the
// request deadline; while many such clients are connected, others are served at once even
// with a handful of workers.
TEST(Load, SlowAndStalledClientsHoldNoWorkerAndAreCutOff) {
  RunningServices svc([](ServeOptions& o) {
    o.workers = 2;
    o.request_deadline_ms = 1500;
  });
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<RawClient>(svc.port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send_all("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  }
  for (int i = 0; i < 3; ++i) {
    auto health = svc.client()->Get(kHealthPath);
    ASSERT_TRUE(health) << httplib::to_string(health.error());
    EXPECT_EQ(health->status, 200);
  }
  // Past the deadline every stalled connection is closed by the server (no reply: the request
  // never finished).
  const auto started = Clock::now();
  for (auto& c : slow) {
    bool reset = false;
    EXPECT_EQ(c->read_to_end(&reset, 20'000), "");
    EXPECT_FALSE(reset);
  }
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
}

// More connections with a request than workers and queue can take: the rest get 503 with
// Retry-After, never a reset; the held ones are answered too.
TEST(Load, AFullQueueAnswers503WithRetryAfter) {
  RunningServices svc([](ServeOptions& o) {
    o.workers = 1;
    o.queue = 1;
    o.request_deadline_ms = 3000;
  });
  // Headers complete, body never finished: each holds the worker or a queue place.
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<RawClient>(svc.port()));
    ASSERT_TRUE(holders.back()->send_all(std::string("POST ") + kHashCheckPath +
                                         " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"));
  }
  // One holder has the worker for the whole deadline and at most one request fits the queue,
  // so of these at most one waits; the rest are turned away at once.
  std::vector<std::unique_ptr<RawClient>> late;
  for (int i = 0; i < 5; ++i) {
    late.push_back(std::make_unique<RawClient>(svc.port()));
    ASSERT_TRUE(
        late.back()->send_all("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  int busy = 0;
  for (auto& c : late) {
    bool reset = false;
    const std::string reply = c->read_to_end(&reset);
    EXPECT_FALSE(reset);
    ASSERT_FALSE(reply.empty());
    if (status_line(reply) == "HTTP/1.1 503 Service Unavailable") {
      ++busy;
      EXPECT_NE(reply.find("Retry-After: 1"), std::string::npos) << reply;
      EXPECT_NE(reply.find("\"response_code\":503"), std::string::npos) << reply;
    } else {
      EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << reply;
    }
  }
  EXPECT_GE(busy, 4);
}

// A burst of registrations (password hashing is the slow part) and of hash checks: every
// request gets an answer, 200 or 503 with Retry-After; none is reset or left unanswered.
TEST(Load, ABurstIsAnsweredNeverReset) {
  RunningServices svc([](ServeOptions& o) { o.registrations_per_address = 0; });
  std::atomic<int> ok{0}, busy{0}, failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 150; ++i) {
    clients.emplace_back([&, i] {
      auto c = svc.client();
      httplib::Result r =
          i % 3 == 0
              ? c->Post(kRegisterPath,
                        Json{{"username", "burst" + std::to_string(i) + "@example.com"},
                             {"password", "password1"}}
                            .dump(),
                        "application/json")
              : c->Post(kHashCheckPath, check_request({kEicarSha256}).dump(), "application/json");
      if (!r) {
        ++failed;
      } else if (r->status == 200) {
        ++ok;
      } else if (r->status == 503 && r->has_header("Retry-After")) {
        ++busy;
      } else {
        ++failed;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ok + busy, 150);
  EXPECT_GT(ok.load(), 0);
}

// A refused body's connection is closed only once its client has closed too (or a moment has
// passed). Those closing connections are finished by the accepting thread, not a thread each, and
// count against the connection limit: past it a new connection waits to be accepted.
TEST(Load, ClosingConnectionsHoldNoThreadAndCountAgainstTheLimit) {
  const std::string too_large = std::string("POST ") + kHashCheckPath +
                                " HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n";
  {
    RunningServices svc;
    const int before = thread_count();
    // Each client reads its answer and keeps its end open, so the server's end stays closing.
    std::vector<std::unique_ptr<RawClient>> refused;
    for (int i = 0; i < 100; ++i) {
      refused.push_back(std::make_unique<RawClient>(svc.port()));
      ASSERT_TRUE(refused.back()->send_all(too_large));
      EXPECT_EQ(status_line(refused.back()->read_to_end()), "HTTP/1.1 413 Payload Too Large");
    }
    EXPECT_LE(thread_count(), before + 2) << "closing connections took threads";
  }
  RunningServices svc([](ServeOptions& o) {
    o.max_connections = 4;
    o.linger_ms = 60'000;
  });
  std::vector<std::unique_ptr<RawClient>> closing;
  for (int i = 0; i < 4; ++i) {
    closing.push_back(std::make_unique<RawClient>(svc.port()));
    ASSERT_TRUE(closing.back()->send_all(too_large));
    EXPECT_EQ(status_line(closing.back()->read_to_end()), "HTTP/1.1 413 Payload Too Large");
  }
  RawClient next(svc.port());  // taken by the kernel's queue, not yet by the server
  ASSERT_TRUE(next.send_all("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_FALSE(next.readable(1000)) << "a connection past the limit was served";
  closing.clear();
  EXPECT_EQ(status_line(next.read_to_end()), "HTTP/1.1 200 OK");
}

// A client that reads a large reply slowly (or never) holds its worker only until the reply's
// deadline: with both workers on such downloads, a health check is still answered, and the slow
// downloads end unfinished.
TEST(Load, SlowReadersHoldAWorkerOnlyUntilTheReplyDeadline) {
  TempDir dir;
  const auto deb = dir.path() / "halvorn-antivirus.deb";
  {
    std::ofstream out(deb, std::ios::binary);
    const std::string block(1 << 20, 'p');
    for (int i = 0; i < 32; ++i) out << block;
  }
  RunningServices svc([&](ServeOptions& o) {
    o.workers = 2;
    o.reply_deadline_ms = 1000;
    o.package_file = deb;
  });
  std::atomic<bool> hurry{false};
  std::vector<std::size_t> received(2);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < received.size(); ++i) {
    readers.emplace_back([&, i] {
      RawClient slow(svc.port());
      if (!slow.send_all(std::string("GET ") + kPackagePath + " HTTP/1.1\r\nHost: x\r\n\r\n"))
        return;
      // 16 KiB every tenth of a second, until the check below is answered: each write of the
      // reply goes on within its own limit, but the whole would take minutes.
      char buf[16 * 1024];
      ssize_t n = 1;
      while (!hurry && n > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        n = ::recv(slow.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) received[i] += static_cast<std::size_t>(n);
        if (n < 0 && errno == EAGAIN) n = 1;
      }
      received[i] += slow.read_to_end().size();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both downloads under way
  auto health = svc.client()->Get(kHealthPath);
  hurry = true;
  for (auto& t : readers) t.join();
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200);
  for (std::size_t got : received)
    EXPECT_LT(got, std::size_t{32} << 20) << "a slow download finished";
}

// A stop refuses new connections but loses nothing already under way: a keep-alive connection
// that was idle when the stop began still gets its next request answered (a proxy may be
// sending one on it at that moment), told to close, and the stop ends once it has closed.
TEST(Load, AStopRefusesNewConnectionsAndAnswersOpenOnes) {
  RunningServices svc;
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  RawClient open(svc.port());
  ASSERT_TRUE(open.send_all(health));
  // The whole first reply (headers, then Content-Length bytes), leaving the connection idle.
  std::string first;
  for (;;) {
    const auto end = first.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = first.find("Content-Length: ");
      ASSERT_NE(at, std::string::npos) << first;
      if (first.size() >= end + 4 + std::stoul(first.substr(at + 16))) break;
    }
    ASSERT_TRUE(open.readable(30'000)) << first;
    char buf[4096];
    const ssize_t n = ::recv(open.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << first;
    first.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(status_line(first), "HTTP/1.1 200 OK");

  svc.services().stop();
  const auto guard = Clock::now() + std::chrono::seconds(30);
  bool refused = false;
  while (!refused && Clock::now() < guard) refused = !RawClient(svc.port()).connected();
  ASSERT_TRUE(refused) << "new connections are still taken";

  ASSERT_TRUE(open.send_all(health));
  bool reset = false;
  const std::string reply = open.read_to_end(&reset);
  EXPECT_FALSE(reset);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  while (svc.services().running() && Clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(svc.services().running()) << "the stop did not end after the last connection";
}

}  // namespace
}  // namespace halvorn::services::testing
