// Real-time protection in private mode: the files that come are checked against the local list
// only, and the hash-check service (which records every request) is never asked.

#include <gtest/gtest.h>

#include <halvorn/known_list.h>

#include <algorithm>
#include <string>

#include "offline_list/local_list.h"
#include "realtime/realtime_fixture.h"
#include "state/app_state.h"
#include "support/list_key.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using testing::file_event;
using testing::RealtimeThreadTest;
using testing::TestListKey;
using testing::threat_event;
using testing::write_file;

class PrivateRealtimeTest : public RealtimeThreadTest {
 protected:
  void SetUp() override {
    RealtimeThreadTest::SetUp();
    app.threat_api.list_public_key = key.setting();
    sandbox().make_user_folders();
    // Were it asked, the service would name the threat otherwise and call the other file clean.
    server.set_verdict(digest_of("listed payload"), "malicious", "Trojan.FromService");
    server.set_verdict(digest_of("unlisted payload"), "clean");
    ASSERT_TRUE(app.settings->set_private_mode(true));
  }
  void hold(std::uint32_t flags) {
    ASSERT_TRUE(
        state_of(app)
            .known_list(app.threat_api)
            ->take_snapshot(key.snapshot({{digest_of("listed payload"), "Trojan.Listed"}}, flags)));
  }
  // Writes both files and lets the thread check them before it ends.
  void write_both_and_stop() {
    write_file(listed(), "listed payload");
    write_file(unlisted(), "unlisted payload");
    ASSERT_TRUE(outbox->wait_for(file_event(listed(), "create")));
    ASSERT_TRUE(outbox->wait_for(file_event(unlisted(), "create")));
    stop();
  }
  bool lookup_failed_for(const fs::path& file) {
    const auto err = logs().err();
    const std::string line = "[Realtime] API error for " + path_text(file) + ": ";
    return std::any_of(err.begin(), err.end(),
                       [&](const std::string& l) { return l.starts_with(line); });
  }
  fs::path listed() { return home() / "Downloads" / "listed.exe"; }
  fs::path unlisted() { return home() / "Downloads" / "unlisted.txt"; }

  TestListKey key;
};

constexpr const char* kListedName = "Trojan.Listed (matched by the local list of 2025-12-06)";

TEST_F(PrivateRealtimeTest, ACompleteListFindsTheListedFileAndClearsTheOtherWithoutALookup) {
  hold(known_list::kComplete);
  start();
  write_both_and_stop();
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(outbox->count(threat_event(kListedName, listed())), 1u);
  EXPECT_EQ(outbox->count(threat_event("Trojan.FromService", listed())), 0u);
  EXPECT_FALSE(lookup_failed_for(unlisted()));
  EXPECT_FALSE(lookup_failed_for(listed()));
}

// Without a list the service declared complete, the unlisted file is not checked (its lookup
// fails as when the service is down, and it waits for a retry); what a held list names is still
// reported.
TEST_F(PrivateRealtimeTest, WithAListNotDeclaredCompleteTheOtherFilesWait) {
  hold(0);
  start();
  write_both_and_stop();
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(lookup_failed_for(unlisted()));
  EXPECT_EQ(outbox->count(threat_event(kListedName, listed())), 1u);
}

TEST_F(PrivateRealtimeTest, WithoutAListNoFileIsCheckedAndNothingIsAsked) {
  start();
  write_both_and_stop();
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(lookup_failed_for(unlisted()));
  EXPECT_TRUE(lookup_failed_for(listed()));
  EXPECT_EQ(outbox->count(threat_event(kListedName, listed())), 0u);
}

}  // namespace
}  // namespace halvorn
