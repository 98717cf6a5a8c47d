/*
 * Implements the test harness: throwaway databases, a server running on a thread of the test
 * process, a child-process runner and a raw TCP client. RunningServices makes a database, lets it
 * and then the test adjust the options, installs the log and clock hooks, binds, and only then
 * starts the thread. ChildProcess has a reader thread that collects both pipes under mu_, while
 * the waiting methods watch that buffer and poll for the exit. The waits for output, sockets and
 * exits have time limits, so a stuck server shows up as a failed test.
 */
#include "fixture.h"

#include "pg_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace halvorn::services::testing {

namespace fs = std::filesystem;

namespace {

class SqliteDatabase final : public TestDatabase {
 public:
  // Members are initialised in the order they are declared, so own_ has to stay above data_, whose
  // value may come from it.
  explicit SqliteDatabase(const fs::path& dir)
      : data_((dir.empty() ? own_.path() : dir) / "data") {}
  std::unique_ptr<Store> open() override {
    auto db = prepare_data_dir(data_);
    if (!db) throw std::runtime_error(db.error());
    auto store = open_sqlite_store(*db);
    if (!store) throw std::runtime_error(store.error());
    return std::move(*store);
  }
  void configure(ServeOptions& options) const override { options.data_dir = data_; }
  std::vector<std::string> column(const std::string& sql) override {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    // Opening read-only means a missing database is reported as an error and not created empty by
    // the query.
    if (sqlite3_open_v2((data_ / "services.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      // SQLite can hand back a handle even when opening fails, and it still has to be closed;
      // closing a null one does nothing.
      sqlite3_close(db);
      throw std::runtime_error("cannot open the test database");
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      // The text belongs to the connection, so it is copied before the close.
      const std::string why = sqlite3_errmsg(db);
      sqlite3_close(db);
      throw std::runtime_error(why);
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      // SQL NULL arrives as a null pointer and becomes an empty string, so callers cannot tell the
      // two apart. The copy is needed because the next step invalidates the pointer.
      out.emplace_back(text ? text : "");
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  void execute(const std::string& sql) override {
    auto file = prepare_data_dir(data_);
    if (!file) throw std::runtime_error(file.error());
    sqlite3* db = nullptr;
    char* why = nullptr;
    const bool ok = sqlite3_open(file->c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &why) == SQLITE_OK;
    // Only sqlite3_exec fills why, so the fallback text covers a failed open. The message is
    // copied before sqlite3_free releases it.
    const std::string message = why ? why : "cannot open the test database";
    sqlite3_free(why);
    sqlite3_close(db);
    if (!ok) throw std::runtime_error(message);
  }
  fs::path files() const override { return data_; }

 private:
  TempDir own_;
  fs::path data_;
};

// Each object owns one database, by name, on the cluster that instance() returns. The drop in the
// destructor swallows exceptions because one leaving a destructor would end the whole test
// program.
class PostgresDatabase final : public TestDatabase {
 public:
  PostgresDatabase() : cluster_(PgCluster::instance()), name_(cluster_.create_database()) {}
  ~PostgresDatabase() override {
    try {
      cluster_.drop_database(name_);
    } catch (const std::exception&) {
      // the cluster goes away with the process anyway
    }
  }
  std::unique_ptr<Store> open() override {
    auto store = open_postgres_store(cluster_.url(name_));
    if (!store) throw std::runtime_error(store.error());
    return std::move(*store);
  }
  void configure(ServeOptions& options) const override {
    options.database_url = cluster_.url(name_);
  }
  std::vector<std::string> column(const std::string& sql) override {
    return cluster_.column(name_, sql);
  }
  void execute(const std::string& sql) override { cluster_.column(name_, sql); }
  fs::path files() const override { return cluster_.data_dir(); }
  const std::string& url_database() const { return name_; }

 private:
  // Must stay declared before name_, whose initialiser already uses the cluster.
  PgCluster& cluster_;
  std::string name_;
};

}  // namespace

std::unique_ptr<TestDatabase> TestDatabase::make(const std::string& backend, const fs::path& dir) {
  if (backend == "sqlite") return std::make_unique<SqliteDatabase>(dir);
  if (backend == "postgresql") return std::make_unique<PostgresDatabase>();
  throw std::runtime_error("no such store backend: " + backend);
}

std::vector<std::string> store_backends() {
  // ctest runs this program once per implementation (HALVORN_TEST_STORE), so each pass takes the
  // store suite over its own; naming only "sqlite" here left PostgreSQL out of it in both.
  return {default_backend()};
}

std::string default_backend() {
  const char* v = std::getenv("HALVORN_TEST_STORE");
  // A variable that is set but empty counts as unset.
  return v && *v ? v : "sqlite";
}

RunningServices::RunningServices(const std::function<void(ServeOptions&)>& tweak) {
  ServeOptions options;
  // Port 0 lets the system pick a free port, so instances do not collide; port() tells which one
  // it was.
  options.port = 0;
  database_ = TestDatabase::make(default_backend(), dir_.path());
  database_->configure(options);
  options.release_version = "0.1.1";
  // Runs after the defaults and the database settings, so a test can override any of them.
  if (tweak) tweak(options);
  auto created = Services::create(std::move(options));
  if (!created) throw std::runtime_error(created.error());
  services_ = std::move(*created);
  // The hook may be called from a server thread while a test reads the log, hence the lock here
  // and in log_lines().
  services_->set_log([this](const std::string& line) {
    std::lock_guard lock(log_mu_);
    log_.push_back(line);
  });
  auto shift = shift_;
  auto frozen = frozen_;
  // The lambda holds its own references to both counters, so they live as long as the clock does.
  // Frozen at 1000 with a shift of 60, it gives 1060; a later shift of 90 gives 1090, not 1150,
  // because shift_clock replaces the value.
  services_->set_clock([shift, frozen] {
    const std::int64_t now = frozen->load() != 0
                                 ? frozen->load()
                                 : std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
    return now + shift->load();
  });
  // Binding comes before the thread starts: if it throws, no joinable std::thread is left to be
  // destroyed, which would terminate the program.
  if (auto s = services_->bind(); !s) throw std::runtime_error(s.error());
  thread_ = std::thread([this] { services_->run(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!services_->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RunningServices::~RunningServices() {
  // run() has to be told to end first, or the join would wait for it forever.
  services_->stop();
  thread_.join();
}

// Each call makes a new client, so no connection or header carries over from one request to the
// next.
std::unique_ptr<httplib::Client> RunningServices::client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
  c->set_read_timeout(60, 0);
  c->set_write_timeout(60, 0);
  return c;
}

std::vector<std::string> RunningServices::log_lines() {
  std::lock_guard lock(log_mu_);
  return log_;
}

void RunningServices::shift_clock(std::int64_t seconds) {
  shift_->store(seconds);
}

void RunningServices::freeze_clock() {
  frozen_->store(std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count());
}

httplib::Result RunningServices::post(const std::string& path, const std::string& body,
                                      const httplib::Headers& headers) const {
  return client()->Post(path.c_str(), headers, body, "application/json");
}

httplib::Result RunningServices::post_json(const std::string& path, const Json& body,
                                           const httplib::Headers& headers) const {
  return post(path, body.dump(), headers);
}

Json body_json(const httplib::Result& r) {
  if (!r) {
    ADD_FAILURE() << "no HTTP response: " << httplib::to_string(r.error());
    return Json();
  }
  // Parsing without exceptions turns bad text into a discarded value, which is reported as a test
  // failure that quotes the body.
  Json j = Json::parse(r->body, nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << "body is not JSON: " << r->body;
  return j;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two digits for each of the 32 bytes and a closing zero make 65.
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

HashRecord feed_record(const std::string& content, const std::string& name,
                       const std::string& verdict) {
  HashRecord r;
  r.sha256 = sha256_hex(content);
  r.verdict = verdict;
  r.signature = {"id-" + content, name, "Fam", "trojan", "high"};
  r.recommended_action = "quarantine";
  r.source = "feed.csv";
  return r;
}

Json credentials(const std::string& user, const std::string& password) {
  return Json{{"username", user}, {"password", password}};
}

httplib::Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

Json check_request(const std::vector<std::string>& digests) {
  // Starting from an explicit array makes an empty digest list go out as [] and not as null.
  Json files = Json::array();
  for (const auto& d : digests)
    files.push_back({{"sha256", d}, {"size", nullptr}, {"extension", nullptr}});
  return Json{{"client",
               {{"product", "Halvorn Antivirus Desktop"},
                {"platform", "macos"},
                {"version", "1.0.0"},
                {"threat_db_version", nullptr}}},
              {"files", files}};
}

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& program, const std::vector<int>& keep_fds) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these ends out of other children; a stray copy of a write end would hold
  // back the end of the output. The dup2 copies made in the child do not inherit the flag and so
  // survive execve.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    // Splits at the first equals sign only, so A=b=c gives the name A and the value b=c. Entries
    // from env then replace inherited ones of the same name.
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  std::vector<std::string> argv_text{program.empty() ? std::string(HALVORN_SERVICES_BINARY)
                                                     : program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv_ptrs;
  // The pointers lead into the strings of argv_text, so it must not grow or change from here until
  // execve.
  for (auto& a : argv_text) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (auto& e : env_text) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  // The argument and environment arrays are built before the fork, because a child forked from a
  // threaded process should not allocate memory: another thread may have held the allocator's
  // lock.
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : keep_fds) fcntl(fd, F_SETFD, 0);
    execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
    // from the parent, and wait() then reports 127, as a shell does for a missing command.
    _exit(127);
  }
  // The parent must give up its write ends, or the reader would never see the end of the output.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  reader_ = std::thread([this] { read_output(); });
}

ChildProcess::~ChildProcess() {
  // A stored exit code means the child has been reaped and its pid may belong to another process
  // by now, so it must not be signalled. stop() keeps to the same rule.
  if (!exit_code_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // A child's own children may keep the pipes open; the reader stops anyway.
  stop_reading_ = true;
  // The reader has to be finished before the descriptors are closed, since it polls and reads
  // them.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::read_output() {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open_pipes = 2;
  char buf[4096];
  while (open_pipes > 0 && !stop_reading_) {
    // The 100 ms limit brings the loop back to stop_reading_ even when nothing arrives.
    if (poll(fds, 2, 100) <= 0) continue;
    for (auto& p : fds) {
      // A hang-up can be reported while data is still in the pipe, so it leads to a read like any
      // other event; the pipe is retired only once a read returns nothing.
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(p.fd, buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (n > 0) {
        (p.fd == out_fd_ ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      } else {
        p.fd = -1;  // poll skips it from now on
        --open_pipes;
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  pipes_closed_ = true;
  cv_.notify_all();
}

bool ChildProcess::reap() {
  int status = 0;
  if (!exit_code_ && waitpid(pid_, &status, WNOHANG) == pid_) {
    // A child ended by a signal gets 128 plus the signal's number, so SIGKILL, 9, reads as 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return exit_code_.has_value();
}

std::string ChildProcess::output() {
  std::lock_guard lock(mu_);
  return out_;
}

// scanned_ persists between calls, and lines passed over are not looked at again. After the output
// "a" and "b" on two lines, waiting for "b" consumes both, and a later wait for "a" finds nothing.
// A last line without a newline is not matched.
std::optional<std::string> ChildProcess::wait_for_line(const std::string& needle, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::unique_lock lock(mu_);
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t nl;
    while ((nl = out_.find('\n', scanned_)) != std::string::npos) {
      std::string line = out_.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (line.find(needle) != std::string::npos) return line;
    }
    // Once the program has ended and its output is all read, the line will not come.
    if (pipes_closed_) return std::nullopt;
    if (reap()) {
      // A grandchild may hold the pipes open; give the last lines a moment to arrive.
      const bool more = cv_.wait_for(lock, std::chrono::milliseconds(200), [&] {
        return pipes_closed_ || out_.find('\n', scanned_) != std::string::npos;
      });
      if (!more) return std::nullopt;
      continue;
    }
    // The child's exit does not signal cv_, so the wait is cut into 50 ms pieces to let reap()
    // look again.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

ProcessResult ChildProcess::wait(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::unique_lock lock(mu_);
  while (!reap() && std::chrono::steady_clock::now() < deadline) {
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  // Whatever is left in the pipes after the exit (a hang guard for pipes a grandchild holds).
  if (exit_code_) cv_.wait_for(lock, std::chrono::seconds(2), [&] { return pipes_closed_; });
  ProcessResult r;
  // -1 means that no exit had been collected when the time ran out.
  r.exit_code = exit_code_.value_or(-1);
  r.out = out_;
  r.err = err_;
  return r;
}

ProcessResult ChildProcess::stop(int signal_number, int seconds) {
  if (!exit_code_) kill(pid_, signal_number);
  return wait(seconds);
}

RawClient::RawClient(int port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, because the window scaling agreed during the TCP handshake depends on
  // the buffer size.
  if (receive_buffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

RawClient::~RawClient() {
  ::close(fd_);
}

// The time limit applies to each wait for buffer space, not to the whole transfer. A partial send
// advances sent, and the loop goes on with the rest.
bool RawClient::send_all(const std::string& bytes, int timeout_ms) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
    // kill the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Also true once the peer has closed or reset the connection, so only a following recv tells data
// from the end.
bool RawClient::readable(int timeout_ms) const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

std::string RawClient::read_to_end(bool* reset, int timeout_ms) {
  std::string out;
  char buf[16 * 1024];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (!readable(50)) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Written only when recv fails, so the caller should start with false; an orderly close leaves
    // the value untouched.
    if (n < 0 && reset) *reset = errno == ECONNRESET;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string status_line(const std::string& reply) {
  // Without a line break, find returns npos and the whole reply comes back.
  return reply.substr(0, reply.find("\r\n"));
}

int thread_count() {
  int n = 0;
  // Linux lists one entry here for each thread of the process, the calling one included.
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

ProcessResult run_program(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
  ChildProcess p(args, env);
  // A program still running after the default 60 seconds yields -1 and is killed when p is
  // destroyed.
  return p.wait();
}

}  // namespace halvorn::services::testing
