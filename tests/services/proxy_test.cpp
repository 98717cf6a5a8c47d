// Two instances of the program on one PostgreSQL database behind nginx, configured with the
// nginx files the operator page tells operators to include.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fixture.h"

namespace halvorn::services::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string find_nginx() {
  // Debian installs it in sbin, which is not on every user's PATH.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::istringstream dirs(path + ":/usr/sbin:/sbin");
  for (std::string d; std::getline(dirs, d, ':');) {
    const fs::path candidate = fs::path(d) / "nginx";
    if (!d.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error("nginx is not installed (the deployment test needs it)");
}

int port_in(const std::optional<std::string>& line) {
  if (!line) throw std::runtime_error("the program did not say where it listens");
  const std::string before = "127.0.0.1:";
  return std::stoi(line->substr(line->find(before) + before.size()));
}

// nginx in front of the given instances. Its listening socket is made here and handed over
// (nginx takes inherited sockets named in NGINX), so the port is known and held from the start.
class Nginx {
 public:
  Nginx(const fs::path& dir, const std::vector<int>& instances) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 128) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);

    const std::string d = dir.string();
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off;\nworker_processes 1;\n"
         << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << d << "/nginx.pid;\nerror_log "
         << d << "/error.log notice;\n"
         << "events { worker_connections 512; }\nhttp {\n"
         << "  log_format upstreams '$request_method $uri $status via $upstream_addr "
            "($upstream_status)';\n"
         << "  access_log " << d << "/access.log upstreams;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << temp << "_temp_path " << d << "/" << temp << ";\n";
    conf << "  upstream halvorn_services {\n";
    for (int p : instances)
      conf << "    server 127.0.0.1:" << p << " max_fails=1 fail_timeout=5s;\n";
    conf << "    include " << HALVORN_NGINX_UPSTREAM_CONF << ";\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    client_max_body_size 2m;\n"
         << "    location / {\n      proxy_pass http://halvorn_services;\n"
         << "      include " << HALVORN_NGINX_PROXY_CONF << ";\n    }\n  }\n}\n";
    conf.close();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
        std::map<std::string, std::string>{{"NGINX", std::to_string(listen_fd_) + ";"}},
        find_nginx(), std::vector<int>{listen_fd_});
    // Requests wait in the socket's queue until nginx takes them: no need to wait for it here.
  }
  ~Nginx() {
    process_->stop(SIGTERM);
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Password hashing is slow in a sanitizer build on a busy machine: allow for it.
std::unique_ptr<httplib::Client> client_to(int port) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_keep_alive(true);
  c->set_read_timeout(60s);
  return c;
}

std::string credentials_of(const std::string& user) {
  return credentials(user, "correct horse " + user).dump();
}

TEST(Deployment, StoppingOneOfTwoInstancesBehindNginxLosesNoRequestAndNoData) {
  if (default_backend() != "postgresql")
    GTEST_SKIP() << "instances share a database only on PostgreSQL (the postgresql pass)";
  TempDir dir;
  auto database = TestDatabase::make("postgresql");
  ServeOptions where;
  database->configure(where);
  const std::vector<std::string> args{
      "--port", "0", "--database-url", where.database_url, "--trusted-proxy", "127.0.0.1",
      // Every request comes from nginx's address: the per-address limits would count them all.
      "--signin-per-minute", "0", "--registrations-per-hour", "0"};
  const std::map<std::string, std::string> env{{"XDG_DATA_HOME", dir.path().string()}};
  ChildProcess a(args, env);
  ChildProcess b(args, env);
  const int port_a = port_in(a.wait_for_line("[SERVICES] listening on"));
  const int port_b = port_in(b.wait_for_line("[SERVICES] listening on"));

  // One set of accounts: registered through one instance, signed in through the other.
  {
    auto reg = client_to(port_a)->Post(kRegisterPath, credentials_of("first@example.org"),
                                       "application/json");
    ASSERT_TRUE(reg) << httplib::to_string(reg.error());
    ASSERT_EQ(reg->status, 200) << reg->body;
    auto login = client_to(port_b)->Post(kLoginPath, credentials_of("first@example.org"),
                                         "application/json");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200) << login->body;
  }

  const fs::path nginx_dir = dir.path() / "nginx";
  fs::create_directories(nginx_dir);
  Nginx nginx(nginx_dir, {port_a, port_b});

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::string> registered;
  auto note = [&](const std::string& what, const httplib::Result& r, bool ok) {
    ++answered;
    if (ok) return;
    std::lock_guard lock(mu);
    failures.push_back(what + ": " +
                       (r ? std::to_string(r->status) + " " + r->body
                          : "no answer (" + httplib::to_string(r.error()) + ")"));
  };
  std::vector<std::thread> load;
  // Readers: hash checks (POST) and health checks (GET) back to back.
  for (int t = 0; t < 3; ++t) {
    load.emplace_back([&] {
      auto c = client_to(nginx.port());
      for (int i = 0; !done; ++i) {
        if (i % 2 == 0) {
          auto r =
              c->Post(kHashCheckPath, check_request({kEicarSha256, std::string(64, 'a')}).dump(),
                      "application/json");
          const bool ok =
              r && r->status == 200 &&
              Json::parse(r->body, nullptr, false).value("results", Json::array()).size() == 1;
          note("hash check", r, ok);
        } else {
          auto r = c->Get(kHealthPath);
          note("health", r, r && r->status == 200);
        }
      }
    });
  }
  // A writer: registrations one after another (each hashes a password, which takes a while).
  load.emplace_back([&] {
    auto c = client_to(nginx.port());
    for (int i = 0; !done; ++i) {
      const std::string user = "user" + std::to_string(i) + "@example.org";
      auto r = c->Post(kRegisterPath, credentials_of(user), "application/json");
      note("register " + user, r, r && r->status == 200);
      if (r && r->status == 200) {
        std::lock_guard lock(mu);
        registered.push_back(user);
      }
    }
  });
  auto wait_for_answers = [&](int count) {
    const auto guard = std::chrono::steady_clock::now() + 120s;
    while (answered < count && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(10ms);
    return answered >= count;
  };

  // Both instances take requests, then one is stopped while they keep coming.
  const bool both_served = [&] {
    const auto guard = std::chrono::steady_clock::now() + 120s;
    const std::string served = "POST /api/av/v1/hash/check 200";
    while (std::chrono::steady_clock::now() < guard) {
      if (a.output().find(served) != std::string::npos &&
          b.output().find(served) != std::string::npos)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }();
  EXPECT_TRUE(both_served);
  EXPECT_TRUE(wait_for_answers(answered + 40));
  const auto stopped = a.stop(SIGTERM);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  // nginx keeps trying the stopped instance now and then; the other one takes over each time.
  EXPECT_TRUE(wait_for_answers(answered + 80));
  done = true;
  for (auto& t : load) t.join();

  std::ostringstream listed;
  for (const auto& f : failures) listed << "  " << f << "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << answered << " requests failed:\n"
                                << listed.str();
  // Every registration answered 200 is in the shared database: it signs in on the survivor.
  auto to_b = client_to(port_b);
  EXPECT_FALSE(registered.empty());
  for (const auto& user : registered) {
    auto login = to_b->Post(kLoginPath, credentials_of(user), "application/json");
    ASSERT_TRUE(login) << user;
    EXPECT_EQ(login->status, 200) << user << ": " << login->body;
  }
  EXPECT_EQ(b.stop(SIGTERM).exit_code, 0);
}

}  // namespace
}  // namespace halvorn::services::testing
