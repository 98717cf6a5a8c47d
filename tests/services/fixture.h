#pragma once
// A running instance of the services on an ephemeral loopback port, with its own data folder,
// and a child-process runner for the tests that start the program itself.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.h"
#include "server.h"
#include "support/sandbox.h"

namespace halvorn::services::testing {

using Json = nlohmann::json;

using ::halvorn::testing::TempDir;

// A database a test may fill and throw away: a SQLite file in a temporary folder, or a fresh
// database of its own on a PostgreSQL cluster the test process starts.
class TestDatabase {
 public:
  // "sqlite" or "postgresql"; throws when the backend cannot be made ready.
  // A SQLite database lives in `dir`/data (a folder of its own when `dir` is empty).
  static std::unique_ptr<TestDatabase> make(const std::string& backend,
                                            const std::filesystem::path& dir = {});
  virtual ~TestDatabase() = default;
  // A store over this database (the same data every time); throws on failure.
  virtual std::unique_ptr<Store> open() = 0;
  // Points the services' options at this database.
  virtual void configure(ServeOptions& options) const = 0;
  // The first column of every row the query returns, as text.
  virtual std::vector<std::string> column(const std::string& sql) = 0;
  // Runs statements that change the database (made first when missing).
  virtual void execute(const std::string& sql) = 0;
  // The files the database keeps its data in.
  virtual std::filesystem::path files() const = 0;
};

// The store implementation of this pass, for suites run over each implementation.
std::vector<std::string> store_backends();
// The store the HTTP tests run against: HALVORN_TEST_STORE, else "sqlite".
std::string default_backend();

class RunningServices {
 public:
  // `tweak` adjusts the options before the server is built (origins, package, …).
  explicit RunningServices(const std::function<void(ServeOptions&)>& tweak = {});
  ~RunningServices();

  Services& services() { return *services_; }
  int port() const { return services_->port(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  TestDatabase& database() { return *database_; }
  std::unique_ptr<httplib::Client> client() const;
  std::vector<std::string> log_lines();
  // Moves the services' clock by this many seconds from the real time (or the frozen time).
  void shift_clock(std::int64_t seconds);
  // Stops the services' clock where it is now; only shift_clock moves it from then on.
  void freeze_clock();

  // POSTs a JSON text (not necessarily valid) with optional extra headers.
  httplib::Result post(const std::string& path, const std::string& body,
                       const httplib::Headers& headers = {}) const;
  httplib::Result post_json(const std::string& path, const Json& body,
                            const httplib::Headers& headers = {}) const;

 private:
  TempDir dir_;
  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<Services> services_;
  std::thread thread_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::shared_ptr<std::atomic<std::int64_t>> shift_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> frozen_ =
      std::make_shared<std::atomic<std::int64_t>>(0);  // 0: the clock runs
};

// A parsed JSON body, or a test failure naming the text.
Json body_json(const httplib::Result& r);

std::string sha256_hex(std::string_view bytes);

// The record a feed gives the digest of `content`: named `name`, malicious unless told otherwise.
HashRecord feed_record(const std::string& content, const std::string& name,
                       const std::string& verdict = "malicious");

// An account endpoint's request body, and the header that carries a session token.
Json credentials(const std::string& user, const std::string& password);
httplib::Headers bearer(const std::string& token);

// A request body the core would send for these digests.
Json check_request(const std::vector<std::string>& digests);

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit by itself
  std::string out;
  std::string err;
};

// Starts the services program; stops and reaps it on destruction. Its output is read all the
// time (a child writing a line per request would otherwise stall on a full pipe).
class ChildProcess {
 public:
  // Runs the services program, or `program` when given. `keep_fds` stay open in the child.
  ChildProcess(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, const std::string& program = {},
               const std::vector<int>& keep_fds = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads standard output until a line contains `needle` (a hang guard of `seconds`).
  std::optional<std::string> wait_for_line(const std::string& needle, int seconds = 60);
  // Sends the signal and waits for the exit; the captured output comes with it.
  ProcessResult stop(int signal_number, int seconds = 60);
  // Waits for the program to end by itself.
  ProcessResult wait(int seconds = 60);
  int pid() const { return pid_; }
  // Standard output so far.
  std::string output();

 private:
  void read_output();
  bool reap();  // true once the process has exited
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool pipes_closed_ = false;
  std::atomic<bool> stop_reading_{false};
  std::size_t scanned_ = 0;
  std::optional<int> exit_code_;
  std::thread reader_;
};

// A plain TCP connection to the services with a hang guard on every wait, for what a
// well-behaved client would never send.
class RawClient {
 public:
  // `receive_buffer` (bytes, 0: the system's) makes a client that reads slowly stall the sender
  // sooner.
  explicit RawClient(int port, int receive_buffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // False once the server has stopped taking bytes (closed, or answered and closed).
  bool send_all(const std::string& bytes, int timeout_ms = 5000);
  bool readable(int timeout_ms) const;
  // Everything the server sends until it closes (or the guard runs out); `reset` tells whether
  // the connection ended with a reset instead of a close.
  std::string read_to_end(bool* reset = nullptr, int timeout_ms = 30'000);

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string status_line(const std::string& reply);

// The number of threads this process runs now.
int thread_count();

// Runs the program to its end.
ProcessResult run_program(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {});

}  // namespace halvorn::services::testing
