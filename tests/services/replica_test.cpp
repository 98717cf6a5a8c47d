// The hash check on PostgreSQL streaming replicas: the test's cluster gets a replica made the way
// an operator makes one (a base backup, then streaming), and the services read from it while it
// keeps up, and from the primary while it cannot.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "pg_cluster.h"

namespace halvorn::services::testing {
namespace {

using namespace std::chrono_literals;

class Replicas : public ::testing::Test {
 protected:
  void SetUp() override {
    if (default_backend() != "postgresql")
      GTEST_SKIP() << "replicas are PostgreSQL's (the postgresql pass)";
    database_ = TestDatabase::make("postgresql");
    ServeOptions where;
    database_->configure(where);
    primary_url_ = where.database_url;
    name_ = primary_url_.substr(primary_url_.rfind('/') + 1);
    replica_url_ = cluster().replica_url(name_);
    database_->open();  // the tables, on the primary
    // The replica has the database once it has replayed its creation and the tables.
    EXPECT_TRUE(eventually([&] { return !replica("SELECT value FROM meta").empty(); }));
  }

  static PgCluster& cluster() { return PgCluster::instance(); }
  std::vector<std::string> replica(const std::string& sql) {
    try {
      return cluster().replica_column(name_, sql);
    } catch (const std::exception&) {
      return {};
    }
  }
  std::unique_ptr<RunningServices> services() {
    return std::make_unique<RunningServices>([&](ServeOptions& o) {
      o.database_url = primary_url_;
      o.read_database_urls = {replica_url_};
    });
  }
  // Whether `check` holds within half a minute (a hang guard, not a time to meet).
  template <class Check>
  static bool eventually(Check check) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (check()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Imports one digest through another program's store, as the import command does.
  std::string import_one(const std::string& seed) {
    const std::string digest = sha256_hex(seed);
    auto store = open_postgres_store(primary_url_);
    if (!store) throw std::runtime_error(store.error());
    HashRecord r = seed_record();
    r.sha256 = digest;
    r.signature.name = "Replica." + seed;
    if (!(*store)->upsert_hashes({r})) throw std::runtime_error("import failed");
    return digest;
  }
  static bool knows(RunningServices& svc, const std::string& digest) {
    auto r = svc.post_json(kHashCheckPath, check_request({digest}));
    return r && r->status == 200 && body_json(r)["results"].size() == 1;
  }
  static bool logged(RunningServices& svc, const std::string& text) {
    const auto lines = svc.log_lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  std::unique_ptr<TestDatabase> database_;
  std::string primary_url_, replica_url_, name_;
};

// Lookups are answered by the replica (it holds a connection for them); accounts, which write,
// go to the primary and work.
TEST_F(Replicas, TheHashCheckReadsFromTheReplicaAndWritesGoToThePrimary) {
  auto svc = services();
  const std::string clients =
      "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND datname = "
      "'" +
      name_ + "' AND pid <> pg_backend_pid()";
  ASSERT_EQ(replica(clients), std::vector<std::string>{"0"});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(knows(*svc, kEicarSha256));
  EXPECT_NE(replica(clients), std::vector<std::string>{"0"});
  auto reg = svc->post_json(kRegisterPath, credentials("rita@example.com", "password1"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->status, 200) << reg->body;
}

// A replica that stops replaying falls behind the primary: what was imported since is still
// found (the primary answers), and the replica is used again once it has caught up.
TEST_F(Replicas, AReplicaBehindThePrimaryIsSkippedUntilItCatchesUp) {
  auto svc = services();
  ASSERT_TRUE(knows(*svc, kEicarSha256));
  replica("SELECT pg_wal_replay_pause()");
  const std::string digest = import_one("imported while the replica waits");
  EXPECT_TRUE(eventually([&] { return knows(*svc, digest); }));
  EXPECT_TRUE(logged(*svc, "skipped: behind the primary"));
  replica("SELECT pg_wal_replay_resume()");
  EXPECT_TRUE(eventually([&] {
    knows(*svc, digest);
    return logged(*svc, "answers again");
  }));
}

// A replica that cannot be reached costs no answer: the primary takes over, and the replica is
// tried again later.
TEST_F(Replicas, AReplicaThatFailsIsSkippedAndNoRequestFails) {
  auto svc = services();
  ASSERT_TRUE(knows(*svc, kEicarSha256));
  cluster().stop_replica();
  int failed = 0;
  for (int i = 0; i < 20; ++i) failed += knows(*svc, kEicarSha256) ? 0 : 1;
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(logged(*svc, "skipped: "));
  cluster().start_replica();
  EXPECT_TRUE(eventually([&] {
    knows(*svc, kEicarSha256);
    return logged(*svc, "answers again");
  }));
}

TEST(ReplicaOptions, AReplicaNeedsAPostgresqlPrimary) {
  const struct {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"--database-url", "postgresql://h/db", "--read-database-url", "postgresql://r1/db",
        "--read-database-url", "postgres://r2/db"},
       ""},
      {{"--read-database-url", "postgresql://r1/db"}, "--database-url, which is missing"},
      {{"--database-url", "postgresql://h/db", "--read-database-url", "mysql://r/db"},
       "--read-database-url wants a postgresql://"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"serve", "--data-dir", "/nonexistent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto parsed = parse_command_line(args);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(std::get<ServeOptions>(*parsed).read_database_urls.size(), 2u);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
  }
}

}  // namespace
}  // namespace halvorn::services::testing
