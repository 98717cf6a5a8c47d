#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "halvorn/commands.h"
#include "scan/recorders.h"
#include "scan/scan_commands.h"
#include "support/sandbox.h"
#include "support/threat_server.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::AppRecorder;
using halvorn::testing::ThreatServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ScanCommandsTest : public halvorn::testing::SandboxTest {
 protected:
  ThreatServer server;
  std::shared_ptr<AppRecorder> recorder = std::make_shared<AppRecorder>();
  AppHandle app = halvorn::testing::recording_app(recorder, server.settings());
  CommandTable table{2};

  void SetUp() override { register_scan_commands(table, app); }

  fs::path file(const std::string& rel, std::uintmax_t size) {
    const fs::path p = sandbox().home() / rel;
    fs::create_directories(p.parent_path());
    halvorn::testing::write_file(p, "");
    if (size > 0) fs::resize_file(p, size);
    return p;
  }

  std::future<CommandReply> call(const std::string& name, const Json& args) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    table.dispatch(name, args, [promise](CommandReply r) { promise->set_value(std::move(r)); });
    return future;
  }

  CommandReply run(const std::string& name, const Json& args) {
    auto f = call(name, args);
    // A hang guard only: a scan of a few files takes well under a second.
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not reply";
      return CommandReply::failure("no reply");
    }
    return f.get();
  }

  std::string collect_line() {
    for (const auto& l : logs().out()) {
      if (l.rfind("[SCAN] collect_paths", 0) == 0) return l;
    }
    return "";
  }
};

TEST_F(ScanCommandsTest, QuickScanSizeLimitComesFromMaxBytes) {
  file("Downloads/one-mib", 1048576);
  file("Downloads/exact", 26214400);
  file("Downloads/over", 26214401);
  file("Desktop/empty", 0);
  file("Documents/never", 0);

  struct Case {
    Json args;
    std::string tail;
  };
  const std::vector<Case> cases{
      {Json::object(), "limit_bytes=Some(26214400) -> kept=3 skipped_too_big=1"},
      {Json{{"maxBytes", nullptr}}, "limit_bytes=Some(26214400) -> kept=3 skipped_too_big=1"},
      {Json{{"maxBytes", 1048576}}, "limit_bytes=Some(1048576) -> kept=2 skipped_too_big=2"},
      {Json{{"maxBytes", 0}}, "limit_bytes=Some(0) -> kept=1 skipped_too_big=3"},
  };
  for (const auto& c : cases) {
    logs().clear();
    const CommandReply reply = run("quick_scan", c.args);
    EXPECT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(
        collect_line(),
        "[SCAN] collect_paths depth=2 max_files=150 include_docs=false include_desktop=true " +
            c.tail)
        << c.args.dump();
  }
}

TEST_F(ScanCommandsTest, BadMaxBytesIsRefusedBeforeAnyScan) {
  file("Downloads/a", 1);
  for (const Json& bad : {Json("1024"), Json(-1), Json(1.5), Json(true), Json::array()}) {
    const CommandReply reply = run("quick_scan", Json{{"maxBytes", bad}});
    ASSERT_FALSE(reply.ok) << bad.dump();
    EXPECT_THAT(reply.error, StartsWith("invalid args `maxBytes` for command `quick_scan`: "));
  }
  table.wait_idle();
  EXPECT_TRUE(logs().lines().empty());
  EXPECT_TRUE(recorder->sent().empty());
}

TEST_F(ScanCommandsTest, FullScanWithTheServiceUnreachableFailsWithTheLookupError) {
  const auto doc = file("Documents/a/b/deep.txt", 3);
  {
    ThreatServer gone;
    app.threat_api.base_url = gone.base_url();
  }
  register_scan_commands(table, app);  // the commands keep the handle they were given
  // The full scan takes no arguments and ignores whatever it is given.
  const CommandReply reply = run("fake_full_scan", Json{{"maxBytes", "junk"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_THAT(reply.error, StartsWith("API request error: "));
  EXPECT_EQ(collect_line(),
            "[SCAN] collect_paths depth=3 max_files=500 include_docs=true include_desktop=true "
            "limit_bytes=Some(209715200) -> kept=1 skipped_too_big=0");
  EXPECT_EQ(recorder->events("scan_progress").size(), 1u);
  ASSERT_EQ(recorder->events("scan_finished").size(), 1u);
  const auto finished = Json::parse(recorder->events("scan_finished")[0]);
  EXPECT_EQ(finished["outcome"], "failed");
  EXPECT_EQ(finished["error"], reply.error);
  EXPECT_EQ(finished["threats"], Json::array());
  EXPECT_THAT(recorder->notifications(), ElementsAre(HasSubstr("Full scan failed")));
}

TEST_F(ScanCommandsTest, TwoQuickScansRunSideBySideToTheEnd) {
  file("Downloads/a", 10);
  file("Desktop/b", 20);
  auto first = call("quick_scan", Json::object());
  auto second = call("quick_scan", Json::object());
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_TRUE(f->get().ok);
  }
  EXPECT_EQ(recorder->events("scan_finished").size(), 2u);
  EXPECT_EQ(recorder->events("scan_progress").size(), 4u);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(ScanCommandsTest, NoUserFoldersMeansOneEmptyFinishAndNoNotice) {
  const CommandReply reply = run("quick_scan", Json::object());
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value.is_null());
  const auto sent = recorder->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "scan_finished");
  EXPECT_EQ(sent[0].data, R"({"threats":[],"outcome":"completed","filesScanned":0})");
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace halvorn
