// Private mode on the scans: no digest goes to the hash-check service (which records every
// request it gets); a list the service declared complete answers every lookup, and without one
// the files it does not name stay unchecked, never clean.

#include <gtest/gtest.h>

#include <halvorn/known_list.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "detection/hashing.h"
#include "offline_list/list_updates.h"
#include "offline_list/local_list.h"
#include "offline_list/private_mode_commands.h"
#include "record/record.h"
#include "scan/scan_driver.h"
#include "state/app_state.h"
#include "support/list_key.h"
#include "support/sandbox.h"
#include "support/threat_server.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using testing::TestListKey;
using testing::ThreatServer;
using testing::write_file;

enum class Held { kComplete, kNotComplete, kNone };

class PrivateModeScanTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    app_.threat_api = server_.settings();
    app_.threat_api.list_public_key = key_.setting();
    use_folder("files");
  }
  // The files in a folder of their own, so each case's record starts empty for them.
  void use_folder(const std::string& name) {
    folder_ = sandbox().root() / name;
    fs::create_directories(folder_);
    write_file(threat(), "a threat the list names");
    write_file(unknown(), "a file nobody lists");
    // Were it asked, the service would know both: a find or a clean verdict must come from
    // the list alone.
    server_.set_verdict(digest(threat()), "malicious", "Trojan.FromService");
    server_.set_verdict(digest(unknown()), "clean");
  }

  fs::path threat() const { return folder_ / "threat.exe"; }
  fs::path unknown() const { return folder_ / "unknown.txt"; }
  static std::string digest(const fs::path& file) { return sha256_of_file(file).value(); }

  void hold(Held held) {
    if (held == Held::kNone) return;
    const std::uint32_t flags = held == Held::kComplete ? known_list::kComplete : 0;
    ASSERT_TRUE(list()->take_snapshot(key_.snapshot({{digest(threat()), "Trojan.Listed"}}, flags)));
  }
  std::shared_ptr<LocalKnownList> list() { return state_of(app_).known_list(app_.threat_api); }
  Status scan() { return run_hash_lookup_scan(app_, {threat(), unknown()}, "Folder scan"); }
  std::vector<std::string> found_at(const fs::path& file) {
    std::vector<std::string> names;
    for (const auto& d : state_of(app_).record()->open_at(file.native())) names.push_back(d.name);
    return names;
  }

  ThreatServer server_;
  TestListKey key_;
  AppHandle app_;
  fs::path folder_;
};

// A complete list decides every file; anything less leaves the unlisted file unchecked and the
// scan failed, with what the list names still reported. The service hears of none of it.
TEST_F(PrivateModeScanTest, NoDigestLeavesAndOnlyACompleteListCallsAFileClean) {
  struct Case {
    const char* what;
    Held held;
    bool threat_found;
  };
  for (const Case c : {Case{"complete list", Held::kComplete, true},
                       Case{"list not declared complete", Held::kNotComplete, true},
                       Case{"no list", Held::kNone, false}}) {
    SCOPED_TRACE(c.what);
    use_folder(c.what);
    fs::remove(default_known_list_file());
    app_.state = make_app_state();
    ASSERT_TRUE(app_.settings->set_private_mode(true));
    hold(c.held);

    const Status scanned = scan();
    EXPECT_EQ(server_.request_count(), 0u);
    if (c.held == Held::kComplete) {
      EXPECT_TRUE(scanned) << scanned.error();
    } else {
      ASSERT_FALSE(scanned);
      EXPECT_NE(scanned.error().find(kPrivateWaitsForList), std::string::npos) << scanned.error();
    }
    const auto names = found_at(threat());
    if (c.threat_found) {
      EXPECT_EQ(names, std::vector<std::string>{
                           "Trojan.Listed (matched by the local list of 2025-12-06)"});
    } else {
      EXPECT_TRUE(names.empty());
    }
    EXPECT_TRUE(found_at(unknown()).empty());
    // The list's word is final here: nothing waits to be confirmed by the service.
    EXPECT_TRUE(list()->unconfirmed().empty());
  }
}

// A match made offline before private mode was turned on waits: confirming it would send its
// digest. Turned off again, the scans and the confirmation ask the service once more.
TEST_F(PrivateModeScanTest, TurningItOffResumesLookupsAndConfirmations) {
  hold(Held::kNotComplete);
  const std::string threat_digest = digest(threat());
  ASSERT_TRUE(list()->match(threat_digest));  // as a scan does while the service is down
  ASSERT_TRUE(app_.settings->set_private_mode(true));
  auto confirmed = confirm_offline_matches(app_);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(list()->unconfirmed(), std::vector<std::string>{threat_digest});

  ASSERT_TRUE(app_.settings->set_private_mode(false));
  const Status scanned = scan();
  ASSERT_TRUE(scanned) << scanned.error();
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].digests(),
            (std::vector<std::string>{threat_digest, digest(unknown())}));
  EXPECT_EQ(found_at(threat()), std::vector<std::string>{"Trojan.FromService"});
  confirmed = confirm_offline_matches(app_);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_TRUE(list()->unconfirmed().empty());
}

// The page's switch: the core keeps the mode in the settings file and in force; a bad value is
// refused naming it, and leaves the file as it was.
TEST_F(PrivateModeScanTest, TheCommandsKeepTheModeAndRefuseABadValue) {
  CommandTable table{1};
  register_private_mode_commands(table, app_);
  const auto call = [&](const std::string& name, const Json& args) {
    std::promise<CommandReply> reply;
    table.dispatch(name, args, [&](CommandReply r) { reply.set_value(std::move(r)); });
    return reply.get_future().get();
  };
  EXPECT_EQ(call("get_private_mode", Json::object()).value, (Json{{"enabled", false}}));
  const CommandReply set = call("set_private_mode", {{"enabled", true}});
  ASSERT_TRUE(set.ok) << set.error;
  EXPECT_EQ(set.value, (Json{{"enabled", true}}));
  EXPECT_TRUE(app_.settings->private_mode());
  const std::string before = testing::read_file(sandbox().settings_file());
  for (const Json& bad : {Json{{"enabled", "yes"}}, Json{{"enabled", 1}}, Json::object()}) {
    SCOPED_TRACE(bad.dump());
    const CommandReply reply = call("set_private_mode", bad);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error.rfind("invalid args `enabled` for command `set_private_mode`", 0), 0u)
        << reply.error;
  }
  EXPECT_EQ(testing::read_file(sandbox().settings_file()), before);
  EXPECT_EQ(call("get_private_mode", Json::object()).value, (Json{{"enabled", true}}));
}

}  // namespace
}  // namespace halvorn
