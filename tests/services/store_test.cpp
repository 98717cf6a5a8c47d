// The store suite: every database engine the services can use passes the same cases.

#include <gtest/gtest.h>

#include "fixture.h"
#include "store.h"

namespace halvorn::services::testing {
namespace {

// Runs each case against the backend named by the parameter. The database is made with the fixture
// object and SetUp opens a store on it. store_ is declared after backend_, so it is destroyed
// first and the store is gone before its database is.
class StoreSuite : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { store_ = backend_->open(); }
  Store& store() { return *store_; }

  std::unique_ptr<TestDatabase> backend_ = TestDatabase::make(GetParam());
  std::unique_ptr<Store> store_;
};

// The digest comes from seed and the signature id from name, so two records with one seed and
// different names are the same hash with other content. Without a size the record holds none.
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
  // The first store is closed before the second is opened, so the count and version read next come
  // from the database and not from a live object.
  store_.reset();
  store_ = backend_->open();
  EXPECT_EQ(*store().hash_count(), 1);
  EXPECT_EQ(*store().db_version(), version);
}

TEST_P(StoreSuite, UpsertCountsWhatChangedAndBumpsTheVersionOnlyThen) {
  const auto a = record("a", "A", 10);
  const auto b = record("b", "B");
  // The same digest as b under another name: the upsert has to count it as changed, not as added.
  auto renamed_b = b;
  renamed_b.signature.name = "B2";
  struct Step {
    std::vector<HashRecord> records;
    std::size_t added, changed, unchanged;
    bool bumps;
  };
  // The steps build on each other in one database. The first adds a and b, the second repeats
  // them, the third alters b alone (1 changed, 1 unchanged), and the empty list must be accepted
  // and count nothing.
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
    // A batch moves the version by one, however many records it touched: the first step adds two
    // and still expects before + 1.
    EXPECT_EQ(*store().db_version(), steps[i].bumps ? before + 1 : before) << "step " << i;
  }
  // The seed, a and b: the rename added no row.
  EXPECT_EQ(*store().hash_count(), 3);
  auto found = store().find_hashes({sha256_hex("unknown"), b.sha256, a.sha256});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], renamed_b);  // in the order asked, unknown ones left out
  EXPECT_EQ((*found)[1], a);
  EXPECT_EQ((*found)[1].size, 10u);
  // b was made without a size, which must come back as absent and not as a size of 0.
  EXPECT_FALSE((*found)[0].size);
}

TEST_P(StoreSuite, AccountsAreKeyedByTheirAddressWithoutCase) {
  auto created = store().create_user("Ann@Example.com", "$argon2id$x", 100, 200, "sub_1");
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(*created);
  EXPECT_GT((*created)->id, 0);
  // A taken address is not an error: the outer result holds and the inner value is empty, so a
  // caller can tell it from a failing store.
  auto again = store().create_user("ann@example.COM", "$argon2id$y", 100, 200, "sub_2");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto found = store().find_user("ANN@example.com");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, (*created)->id);
  // The first spelling, hash and subscription survive the refused second attempt; only the
  // comparison ignores case.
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
  // The expiry is exclusive: a session that ends at 200 still opens the account at 199 and no
  // longer at 200.
  EXPECT_EQ((*store().user_for_session("digest-1", 199))->email, "cy@example.com");
  EXPECT_FALSE(*store().user_for_session("digest-1", 200));
  EXPECT_FALSE(*store().user_for_session("nope", 150));

  // Ending tells whether there was a session to end, so the repeat gives false. The lookup at 150
  // is well before this session's expiry of 500, so only the ending explains the miss.
  EXPECT_TRUE(*store().end_session("digest-2"));
  EXPECT_FALSE(*store().end_session("digest-2"));
  EXPECT_FALSE(*store().user_for_session("digest-2", 150));
  // A later sign-in clears expired sessions out; the live one stays.
  ASSERT_TRUE(store().add_session("digest-3", user.id, 300, 900));
  EXPECT_TRUE(*store().user_for_session("digest-3", 301));
  // A lookup at 301 would refuse digest-1 even if it were still stored, so the check goes through
  // end_session, which is given no time.
  EXPECT_FALSE(*store().end_session("digest-1"));
}

INSTANTIATE_TEST_SUITE_P(Every, StoreSuite, ::testing::ValuesIn(store_backends()),
                         // One name for whichever store the pass runs: ctest lists the tests
                         // once, without the pass's setting.
                         [](const auto&) { return std::string("store"); });

// A database an older program made (schema 2: digests kept as their text) is migrated in place,
// keeping what it knew; one whose data cannot be migrated is refused and left as it was, and one
// newer than the program is refused rather than misread.
TEST(StoreMigration, OlderDatabasesAreMigratedInPlaceAndNewerOnesRefused) {
  const std::string known = sha256_hex("known before the upgrade");
  // Returns the script for a schema 2 database at list version 5 with one hash row. The digest is
  // pasted in as given, which lets a later block store text that is no digest.
  auto schema2 = [](const std::string& digest) {
    return "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
           "INSERT INTO meta VALUES ('schema_version', '2'), ('db_version', '5');"
           "CREATE TABLE hashes(sha256 TEXT PRIMARY KEY, size BIGINT, verdict TEXT NOT NULL, "
           "sig_id TEXT NOT NULL, name TEXT NOT NULL, family TEXT NOT NULL, category TEXT NOT "
           "NULL, "
           "severity TEXT NOT NULL, recommended_action TEXT NOT NULL, source TEXT NOT NULL);"
           "INSERT INTO hashes VALUES ('" +
           digest +
           "', 68, 'malicious', 'HAV-1', 'Old.Name', 'Old', 'trojan', 'high', "
           "'quarantine', 'old.csv');";
  };
  {
    auto db = TestDatabase::make(default_backend());
    // The old tables are laid down before the first open, so open() meets a database to upgrade
    // instead of an empty one.
    db->execute(schema2(known));
    auto store = db->open();
    EXPECT_EQ(*store->schema_version(), kStoreSchemaVersion);
    EXPECT_EQ(*store->db_version(), 5u);
    EXPECT_EQ(*store->hash_count(), 1);  // not seeded again
    auto found = store->find_hashes({known});
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].sha256, known);
    EXPECT_EQ((*found)[0].signature.name, "Old.Name");
    EXPECT_EQ((*found)[0].size, 68u);
    // A SHA-256 digest is 64 characters as hex text and 32 bytes raw, so a length of 32 shows that
    // the column was converted.
    EXPECT_EQ(db->column("SELECT length(sha256) FROM hashes"), std::vector<std::string>{"32"});
    // What changed before the upgrade was not recorded: the list's updates start from there.
    for (const auto& [since, tells] : {std::pair{4u, false}, std::pair{5u, true}}) {
      auto changes = store->changed_since(since, [](const Digest&) {});
      ASSERT_TRUE(changes) << changes.error();
      EXPECT_EQ(changes->known, tells) << since;
    }
  }
  {
    auto db = TestDatabase::make(default_backend());
    db->execute(schema2("not-a-digest"));
    EXPECT_THROW(db->open(), std::runtime_error);
    // Both queries read the database directly, past the store, so a migration that stopped halfway
    // would show as a new version number or as altered text.
    EXPECT_EQ(db->column("SELECT value FROM meta WHERE key = 'schema_version'"),
              std::vector<std::string>{"2"});
    EXPECT_EQ(db->column("SELECT sha256 FROM hashes"), std::vector<std::string>{"not-a-digest"});
  }
  {
    auto db = TestDatabase::make(default_backend());
    db->open();
    // The store returned above was a temporary and is gone by now. The database stays, and its
    // recorded schema is raised for the next open to refuse.
    db->execute("UPDATE meta SET value = '99' WHERE key = 'schema_version'");
    // Caught by hand and not with EXPECT_THROW because the message is checked too.
    try {
      db->open();
      ADD_FAILURE() << "a newer database was opened";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace halvorn::services::testing
