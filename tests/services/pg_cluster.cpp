#include "pg_cluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace halvorn::services::testing {

namespace fs = std::filesystem;

namespace {

std::string find_bin() {
  for (const char* v : {"15", "16", "17", "14", "13"}) {
    const fs::path dir = fs::path("/usr/lib/postgresql") / v / "bin";
    if (fs::exists(dir / "initdb") && fs::exists(dir / "postgres")) return dir.string();
  }
  throw std::runtime_error(
      "PostgreSQL server binaries (initdb, postgres) not found; install postgresql-15 "
      "(scripts/install-deps.sh) — the store and HTTP tests run over PostgreSQL too");
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The server refuses to run as root; the tests may run as root (containers), so then the
// cluster belongs to an unprivileged account.
const passwd* unprivileged_user() {
  if (::geteuid() != 0) return nullptr;
  const passwd* pw = ::getpwnam("nobody");
  if (!pw)
    throw std::runtime_error("running as root and there is no user 'nobody' to run PostgreSQL as");
  return pw;
}

// Runs a program; as the server's unprivileged user when `as_server_user` and this is root.
int spawn(const std::vector<std::string>& args, const std::string& log, bool die_with_parent,
          bool as_server_user = true) {
  const passwd* pw = as_server_user ? unprivileged_user() : nullptr;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    if (pw && (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0)) _exit(126);
    // Set after the change of user, which clears it: if the tests die, the server goes too.
    if (die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
      if (::getppid() != parent) _exit(0);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int wait_exit(int pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Runs a program to its end; throws, naming the log, when it fails.
void run_to_end(const std::vector<std::string>& args, const std::string& log,
                const std::string& what, bool as_server_user = true) {
  const int pid = spawn(args, log, false, as_server_user);
  if (wait_exit(pid, std::chrono::seconds(120)) != 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error(what + " failed; see " + log);
  }
}

void initdb(const std::string& bin, const std::string& data, const std::string& log) {
  run_to_end({bin + "/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
              "--no-sync", "--no-instructions"},
             log, "initdb");
}

// Copies a cluster's files as this process's user: root's copy keeps the server user as owner,
// and the build folder need not be open to that user.
void copy_cluster(const std::string& from, const std::string& to, const std::string& log) {
  run_to_end({"/bin/cp", "-a", from, to}, log, "copying a cluster", false);
}

// Makes `data` a fresh cluster. initdb takes about two seconds, most of a short test's time, so
// the first test process of a build keeps a copy of its new cluster under `template_root` and
// later ones copy that (a tenth of the time); each process still has a cluster of its own.
// Processes starting at once wait on a lock; the copy is renamed into place only when whole, so
// a process killed half-way leaves nothing a later one would trust.
void make_cluster(const std::string& bin, const std::string& data, const std::string& scratch,
                  const fs::path& template_root) {
  if (template_root.empty()) {
    initdb(bin, data, scratch + "/initdb.log");
    return;
  }
  const fs::path copy = template_root / ("data-" + fs::path(bin).parent_path().filename().string());
  fs::create_directories(template_root);
  const std::string lock_path = (template_root / "lock").string();
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) throw std::runtime_error("cannot open " + lock_path);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  if (::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lock_path);
  if (fs::exists(copy / "PG_VERSION")) {
    copy_cluster(copy.string(), data, scratch + "/copy.log");
    return;
  }
  initdb(bin, data, scratch + "/initdb.log");
  const fs::path making = template_root / ("making-" + std::to_string(::getpid()));
  fs::remove_all(making);
  copy_cluster(data, making.string(), scratch + "/copy.log");
  fs::remove_all(copy);
  fs::rename(making, copy);
}

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

}  // namespace

PgCluster& PgCluster::instance() {
  static std::unique_ptr<PgCluster> cluster(new PgCluster());
  return *cluster;
}

PgCluster::PgCluster() : bin_(find_bin()) {
  char pattern[] = "/tmp/halvorn-pg-XXXXXX";
  if (!::mkdtemp(pattern))
    throw std::runtime_error("cannot make a folder for the PostgreSQL cluster");
  dir_ = pattern;
  data_ = dir_ + "/data";
  if (const passwd* pw = unprivileged_user()) {
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      throw std::runtime_error("cannot hand the folder over");
  }
#ifdef HALVORN_TEST_PG_TEMPLATE
  make_cluster(bin_, data_, dir_, HALVORN_TEST_PG_TEMPLATE);
#else
  make_cluster(bin_, data_, dir_, {});
#endif
  // A port picked free may be taken before the server binds it; try a few.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port();
    pid_ = start_server(data_, port_, dir_ + "/server.log");
  }
  if (pid_ < 0)
    throw std::runtime_error("the PostgreSQL server did not start; see " + dir_ + "/server.log");
}

int PgCluster::start_server(const std::string& data, int port, const std::string& log) {
  int pid = spawn({bin_ + "/postgres", "-D", data, "-p", std::to_string(port), "-c",
                   "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + dir_, "-c",
                   "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off", "-c",
                   "max_connections=300", "-c", "shared_buffers=64MB"},
                  log, true);
  const std::string probe = "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/postgres";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (PQping(probe.c_str()) == PQPING_OK) return pid;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop_server(pid);
  return -1;
}

void PgCluster::stop_server(int& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGINT);  // fast shutdown: ends the sessions, writes nothing more
  if (wait_exit(pid, std::chrono::seconds(30)) < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

std::string PgCluster::replica_url(const std::string& database) {
  if (replica_port_ == 0) {
    // initdb's rules admit replication connections from loopback, as they admit the others.
    run_to_end(
        {bin_ + "/pg_basebackup", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "postgres",
         "-D", dir_ + "/replica", "-R", "-X", "stream", "--no-sync", "--checkpoint=fast"},
        dir_ + "/basebackup.log", "pg_basebackup");
    replica_port_ = free_port();
    start_replica();
  }
  return "postgresql://postgres@127.0.0.1:" + std::to_string(replica_port_) + "/" + database;
}

void PgCluster::start_replica() {
  if (replica_pid_ > 0) return;
  replica_pid_ = start_server(dir_ + "/replica", replica_port_, dir_ + "/replica.log");
  if (replica_pid_ < 0)
    throw std::runtime_error("the PostgreSQL replica did not start; see " + dir_ + "/replica.log");
}

void PgCluster::stop_replica() {
  stop_server(replica_pid_);
}

std::vector<std::string> PgCluster::replica_column(const std::string& database,
                                                   const std::string& sql) {
  Conn c(PQconnectdb(replica_url(database).c_str()), PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.get()));
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), PQclear);
  const auto st = PQresultStatus(r.get());
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK)
    throw std::runtime_error(PQerrorMessage(c.get()));
  std::vector<std::string> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) out.emplace_back(PQgetvalue(r.get(), i, 0));
  return out;
}

PgCluster::~PgCluster() {
  stop_server(replica_pid_);
  stop_server(pid_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PgCluster::url(const std::string& database) const {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::vector<std::string> PgCluster::column(const std::string& database, const std::string& sql) {
  Conn c(PQconnectdb(url(database).c_str()), PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.get()));
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), PQclear);
  const auto st = PQresultStatus(r.get());
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK)
    throw std::runtime_error(PQerrorMessage(c.get()));
  std::vector<std::string> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) out.emplace_back(PQgetvalue(r.get(), i, 0));
  return out;
}

std::string PgCluster::create_database() {
  static std::mt19937_64 rng(std::random_device{}());
  char name[32];
  std::snprintf(name, sizeof name, "t%016llx", static_cast<unsigned long long>(rng()));
  column("postgres", std::string("CREATE DATABASE ") + name);
  return name;
}

void PgCluster::drop_database(const std::string& name) {
  column("postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

}  // namespace halvorn::services::testing
