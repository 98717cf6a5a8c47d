// The app's copy of the known-bad list against the real services (once per store): the app
// fetches the whole list, then only updates; with the services stopped a scan still finds what
// the copy lists; once they are back, the service's answer confirms the match or withdraws it.

#include <gtest/gtest.h>

#include <halvorn/known_list.h>
#include <halvorn/scan.h>

#include "fixture.h"
#include "offline_list/list_updates.h"
#include "offline_list/local_list.h"
#include "record/record.h"
#include "scan/recorders.h"
#include "scan/scan_driver.h"
#include "state/app_state.h"
#include "support/list_key.h"

namespace halvorn::services::testing {
namespace {

using ::halvorn::testing::Sandbox;
using ::halvorn::testing::TestListKey;

class OfflineListTest : public ::testing::Test {
 protected:
  OfflineListTest() {
    key_.write_secret(keys_.path() / "list.key");
    start();
    app_.threat_api.list_public_key = key_.setting();
    app_.threat_api.connect_timeout = std::chrono::milliseconds(2000);
    app_.notifier = told_;
  }
  // Starts the services (on the port they had before, when they ran already).
  void start() {
    const int port = port_;
    services_.reset();
    services_ = std::make_unique<RunningServices>([&](ServeOptions& o) {
      o.list_key_file = keys_.path() / "list.key";
      o.port = port;
    });
    port_ = services_->port();
    app_.threat_api.base_url = services_->base_url();
  }
  void import(const std::vector<HashRecord>& records) {
    auto counts = services_->services().store().upsert_hashes(records);
    ASSERT_TRUE(counts) << counts.error();
  }
  std::shared_ptr<LocalKnownList> copy() { return state_of(app_).known_list(app_.threat_api); }

  Sandbox sandbox_;
  TempDir keys_;
  TestListKey key_;
  std::unique_ptr<RunningServices> services_;
  int port_ = 0;
  std::shared_ptr<::halvorn::testing::AppRecorder> told_ =
      std::make_shared<::halvorn::testing::AppRecorder>();
  AppHandle app_;
};

// The first update fetches the whole list; each one after an import takes only the update, and
// the copy then lists what the services list.
TEST_F(OfflineListTest, TheCopyFollowsTheServicesThroughUpdates) {
  ASSERT_TRUE(update_known_list(app_));
  const auto first = copy()->current();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->version(), *services_->services().store().db_version());
  EXPECT_FALSE(copy()->match(sha256_hex("new threat")));

  import({feed_record("new threat", "Trojan.New")});
  ASSERT_TRUE(update_known_list(app_));
  EXPECT_EQ(copy()->current()->version(), first->version() + 1);
  const auto m = copy()->match(sha256_hex("new threat"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name.rfind("Trojan.New (matched offline, list of ", 0), 0u) << m->name;

  import({feed_record("new threat", "Trojan.New", "clean")});
  ASSERT_TRUE(update_known_list(app_));
  EXPECT_FALSE(copy()->match(sha256_hex("new threat")));
  const auto copy_now = copy()->current()->contents();
  auto fresh = known_list::KnownList::open(
      services_->client()->Get(known_list::kSnapshotPath)->body, key_.pub);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(copy_now.entries, fresh->contents().entries);
  EXPECT_EQ(copy_now.names, fresh->contents().names);
}

// A build whose key is not the services': every download is refused, nothing is kept.
TEST_F(OfflineListTest, AListSignedByAnotherKeyIsRefused) {
  const TestListKey other;
  app_.threat_api.list_public_key = other.setting();
  const Status updated = update_known_list(app_);
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().find("signature"), std::string::npos) << updated.error();
  EXPECT_EQ(copy()->current(), nullptr);
  EXPECT_EQ(copy()->payload()["error"], updated.error());
}

// With the services stopped, a scan reports the known-bad file from the copy (and fails, since
// the other files were not checked); once they are back, the match is confirmed while the service
// still knows the digest as a threat and withdrawn from the record when it no longer does.
TEST_F(OfflineListTest, OfflineMatchesAreConfirmedOrWithdrawnWhenTheServiceIsBack) {
  struct Case {
    const char* what;
    bool still_known;
  };
  for (const Case c : {Case{"still known", true}, Case{"no longer known", false}}) {
    SCOPED_TRACE(c.what);
    start();
    const std::string threat = std::string("offline threat, ") + c.what;
    import({feed_record(threat, "Trojan.Offline")});
    ASSERT_TRUE(update_known_list(app_));
    const auto folder = sandbox_.root() / c.what;
    std::filesystem::create_directories(folder);
    ::halvorn::testing::write_file(folder / "threat.exe", threat);
    ::halvorn::testing::write_file(folder / "unknown.txt", "something the copy does not list");

    services_.reset();  // stopped: every lookup fails
    const Status scanned =
        run_hash_lookup_scan(app_, {folder / "threat.exe", folder / "unknown.txt"}, "Folder scan");
    EXPECT_FALSE(scanned);  // the unknown file could not be checked
    auto record = state_of(app_).record();
    auto open = record->open_at((folder / "threat.exe").native());
    ASSERT_EQ(open.size(), 1u);
    EXPECT_NE(open[0].name.find("Trojan.Offline (matched offline, list of "), std::string::npos);
    EXPECT_TRUE(record->open_at((folder / "unknown.txt").native()).empty());
    // The failure's notice does not hide what was found.
    EXPECT_EQ(told_->notifications().back(),
              "Folder scan failed \u2013 could not verify results. 1 threat(s) found.");

    start();  // back, with what the service knows now
    if (c.still_known) import({feed_record(threat, "Trojan.Offline")});
    auto withdrawn = confirm_offline_matches(app_);
    ASSERT_TRUE(withdrawn) << withdrawn.error();
    EXPECT_EQ(*withdrawn, c.still_known ? 0u : 1u);
    EXPECT_EQ(record->open_at((folder / "threat.exe").native()).size(), c.still_known ? 1u : 0u);
    EXPECT_TRUE(copy()->unconfirmed().empty());
  }
}

}  // namespace
}  // namespace halvorn::services::testing
