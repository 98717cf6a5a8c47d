// The store suite: every database engine the services can use passes the same cases.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "fixture.h"
#include "store.h"

namespace halvorn::services::testing {
namespace {

class StoreSuite : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { store_ = backend_->open(); }
  Store& store() { return *store_; }

  std::unique_ptr<TestDatabase> backend_ = TestDatabase::make(GetParam());
  std::unique_ptr<Store> store_;
};

HashRecord record(const std::string& seed, const std::string& name,
                  std::optional<std::uint64_t> size = {}) {
  HashRecord r;
  r.sha256 = sha256_hex(seed);
  r.size = size;
  r.verdict = "malicious";
  r.signature = {"id-" + name, name, "Fam", "trojan", "high"};
  r.recommended_action = "quarantine";
  r.source = "list.csv";
  return r;
}

TEST_P(StoreSuite, ANewStoreRecordsItsSchemaAndHoldsTheSeed) {
  EXPECT_EQ(*store().schema_version(), kStoreSchemaVersion);
  EXPECT_EQ(*store().hash_count(), 1);
  auto found = store().find_hashes({kEicarSha256});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], seed_record());
  // Opening again neither re-seeds nor changes the version clients see.
  const auto version = *store().db_version();
  store_.reset();
  store_ = backend_->open();
  EXPECT_EQ(*store().hash_count(), 1);
  EXPECT_EQ(*store().db_version(), version);
}

TEST_P(StoreSuite, UpsertCountsWhatChangedAndBumpsTheVersionOnlyThen) {
  const auto a = record("a", "A", 10);
  const auto b = record("b", "B");
  auto renamed_b = b;
  renamed_b.signature.name = "B2";
  struct Step {
    std::vector<HashRecord> records;
    std::size_t added, changed, unchanged;
    bool bumps;
  };
  const std::vector<Step> steps = {
      {{a, b}, 2, 0, 0, true},
      {{a, b}, 0, 0, 2, false},
      {{a, renamed_b}, 0, 1, 1, true},
      {{}, 0, 0, 0, false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto before = *store().db_version();
    auto counts = store().upsert_hashes(steps[i].records);
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->added, steps[i].added) << "step " << i;
    EXPECT_EQ(counts->changed, steps[i].changed) << "step " << i;
    EXPECT_EQ(counts->unchanged, steps[i].unchanged) << "step " << i;
    EXPECT_EQ(*store().db_version(), steps[i].bumps ? before + 1 : before) << "step " << i;
  }
  EXPECT_EQ(*store().hash_count(), 3);
  auto found = store().find_hashes({sha256_hex("unknown"), b.sha256, a.sha256});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], renamed_b);  // in the order asked, unknown ones left out
  EXPECT_EQ((*found)[1], a);
  EXPECT_EQ((*found)[1].size, 10u);
  EXPECT_FALSE((*found)[0].size);
}

TEST_P(StoreSuite, AccountsAreKeyedByTheirAddressWithoutCase) {
  auto created = store().create_user("Ann@Example.com", "$argon2id$x", 100, 200, "sub_1");
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(*created);
  EXPECT_GT((*created)->id, 0);
  auto again = store().create_user("ann@example.COM", "$argon2id$y", 100, 200, "sub_2");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto found = store().find_user("ANN@example.com");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, (*created)->id);
  EXPECT_EQ((*found)->email, "Ann@Example.com");
  EXPECT_EQ((*found)->password_hash, "$argon2id$x");
  EXPECT_EQ((*found)->subscription_id, "sub_1");
  EXPECT_EQ((*found)->created_at, 100);
  EXPECT_EQ((*found)->expires_at, 200);
  EXPECT_FALSE(store().find_user("bob@example.com")->has_value());
}

TEST_P(StoreSuite, SessionsOpenTheAccountUntilTheyExpireOrEnd) {
  const auto user = **store().create_user("cy@example.com", "h", 0, 1000, "sub_c");
  ASSERT_TRUE(store().add_session("digest-1", user.id, 100, 200));
  ASSERT_TRUE(store().add_session("digest-2", user.id, 100, 500));
  EXPECT_EQ((*store().user_for_session("digest-1", 199))->email, "cy@example.com");
  EXPECT_FALSE(*store().user_for_session("digest-1", 200));
  EXPECT_FALSE(*store().user_for_session("nope", 150));

  EXPECT_TRUE(*store().end_session("digest-2"));
  EXPECT_FALSE(*store().end_session("digest-2"));
  EXPECT_FALSE(*store().user_for_session("digest-2", 150));
  // A later sign-in clears expired sessions out; the live one stays.
  ASSERT_TRUE(store().add_session("digest-3", user.id, 300, 900));
  EXPECT_TRUE(*store().user_for_session("digest-3", 301));
  EXPECT_FALSE(*store().end_session("digest-1"));
}

INSTANTIATE_TEST_SUITE_P(Every, StoreSuite, ::testing::ValuesIn(store_backends()),
                         // One name for whichever store the pass runs: ctest lists the tests
                         // once, without the pass's setting.
                         [](const auto&) { return std::string("store"); });

// An older program's database (schema 1, no indexes) is migrated in place, keeping its data; a
// newer one is refused rather than misread.
TEST(SqliteStore, MigratesAnOlderSchemaAndRefusesANewerOne) {
  TempDir dir;
  const auto file = dir.path() / "old.db";
  {
    auto store = open_sqlite_store(file);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->create_user("old@example.com", "h", 1, 2, "sub_o"));
  }
  auto run_sql = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  run_sql(
      "DROP INDEX sessions_expires_at; DROP INDEX sessions_user_id; "
      "UPDATE meta SET value = '1' WHERE key = 'schema_version'");
  {
    auto store = open_sqlite_store(file);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(*(*store)->schema_version(), kStoreSchemaVersion);
    EXPECT_TRUE(*(*store)->find_user("old@example.com"));
  }
  run_sql("UPDATE meta SET value = '99' WHERE key = 'schema_version'");
  auto newer = open_sqlite_store(file);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().find("newer"), std::string::npos) << newer.error();
}

}  // namespace
}  // namespace halvorn::services::testing
