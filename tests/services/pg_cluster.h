#pragma once
// A throwaway PostgreSQL cluster for the tests: a new cluster in a temporary folder (a copy of
// one made once per build, where the build names a folder for it), the server on a free
// loopback port as an unprivileged user, stopped when the test process ends (and killed with it
// if the process dies). One per test process, started on first use.

#include <string>
#include <vector>

namespace halvorn::services::testing {

class PgCluster {
 public:
  // Starts the cluster on first use; throws with the reason when it cannot (missing server
  // binaries included: the tests need them, so that is a failure, not a skip).
  static PgCluster& instance();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& database) const;
  const std::string& data_dir() const { return data_; }
  // A new empty database; returns its name.
  std::string create_database();
  void drop_database(const std::string& name);
  // Runs SQL on a database and returns the first column of the result.
  std::vector<std::string> column(const std::string& database, const std::string& sql);

  // A streaming replica of the whole cluster, made from a base backup on first use and started
  // on a port of its own; its databases follow the primary's.
  std::string replica_url(const std::string& database);
  std::vector<std::string> replica_column(const std::string& database, const std::string& sql);
  void stop_replica();
  void start_replica();

 private:
  PgCluster();
  // Starts a server on `data`; the process id, or -1 when it did not come up.
  int start_server(const std::string& data, int port, const std::string& log);
  void stop_server(int& pid);

  std::string bin_;
  std::string dir_;
  std::string data_;
  int port_ = 0;
  int pid_ = -1;
  int replica_port_ = 0;
  int replica_pid_ = -1;
};

}  // namespace halvorn::services::testing
