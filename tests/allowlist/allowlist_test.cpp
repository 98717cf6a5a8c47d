// The allow-list: entries by digest, kept in the app's data folder, and the commands the page
// uses to list, add and remove them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "halvorn/commands.h"
#include "quarantine/quarantine.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// sha256("abc") and sha256("abd")
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kAbd = "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9";

CommandReply call(CommandTable& table, const std::string& name, const Json& args) {
  std::promise<CommandReply> done;
  table.dispatch(name, args, [&](CommandReply r) { done.set_value(std::move(r)); });
  auto f = done.get_future();
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << name << " never replied";
    return CommandReply::failure("no reply");
  }
  return f.get();
}

std::vector<fs::path> kept_aside() {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(allowlist_path().parent_path())) {
    if (e.path().filename().string().starts_with("allowlist.json.damaged-")) {
      found.push_back(e.path());
    }
  }
  return found;
}

class AllowListTest : public testing::SandboxTest {
 protected:
  AllowListTest() { register_allowlist_commands(table_); }
  ~AllowListTest() override { table_.wait_idle(); }
  CommandTable& table() { return table_; }
  fs::path home() { return sandbox().home(); }

 private:
  CommandTable table_{1};
};

TEST_F(AllowListTest, AddByPathOrQuarantineNameListAndRemove) {
  const fs::path tool = home() / "Downloads" / "tool.exe";
  write_file(tool, "abc");
  auto r = call(table(), "allowlist_add", {{"detectionName", "Test.A"}, {"path", tool.string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["sha256"], kAbc);
  EXPECT_EQ(r.value["path"], tool.string());
  EXPECT_TRUE(allowlist_contains(kAbc));

  // "Restore and allow": the digest the quarantine recorded, before the file comes back.
  const fs::path other = home() / "Desktop" / "other.exe";
  write_file(other, "abd");
  auto moved = quarantine_files({other.string()});
  ASSERT_TRUE(moved.ok());
  r = call(table(), "allowlist_add",
           {{"detectionName", "Test.B"}, {"quarantineName", moved->front().quarantine_name}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["sha256"], kAbd);
  EXPECT_EQ(r.value["path"], other.string()) << "the original path, not the quarantine name";

  r = call(table(), "allowlist_list", Json::object());
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0]["detectionName"], "Test.A");
  EXPECT_EQ(r.value[1]["detectionName"], "Test.B");
  EXPECT_EQ(r.value[1]["allowedAt"].get<std::string>().size(), 20u);

  // Kept on disk: a new process reads the same list.
  EXPECT_EQ(AllowList(allowlist_path()).entries(), app_allowlist()->entries());

  r = call(table(), "allowlist_remove",
           {{"sha256", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, true);
  EXPECT_FALSE(allowlist_contains(kAbc));
  EXPECT_TRUE(allowlist_contains(kAbd));
  r = call(table(), "allowlist_remove", {{"sha256", kAbc}});
  EXPECT_EQ(r.value, false);
  EXPECT_EQ(AllowList(allowlist_path()).size(), 1u);
}

TEST_F(AllowListTest, BadArgumentsAreRefusedAndChangeNothing) {
  const struct {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"allowlist_add",
       {{"detectionName", "X"}},
       "invalid args `path` for command `allowlist_add`: give exactly one of `path` and "
       "`quarantineName`"},
      {"allowlist_add",
       {{"detectionName", "X"}, {"path", "/a"}, {"quarantineName", "a"}},
       "invalid args `path` for command `allowlist_add`: give exactly one of `path` and "
       "`quarantineName`"},
      {"allowlist_add",
       {{"path", "/a"}},
       "invalid args `detectionName` for command `allowlist_add`: missing field `detectionName`"},
      {"allowlist_add",
       {{"detectionName", "X"}, {"path", "/no/such/file"}},
       "Failed to read file /no/such/file"},
      {"allowlist_add",
       {{"detectionName", "X"}, {"quarantineName", "../x"}},
       "Invalid quarantine file name"},
      {"allowlist_add",
       {{"detectionName", "X"}, {"quarantineName", "gone.exe"}},
       "No such file in quarantine: gone.exe"},
      {"allowlist_remove", {{"sha256", "abc"}}, "Invalid SHA-256 digest: abc"},
  };
  for (const auto& c : cases) {
    const auto r = call(table(), c.command, c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(app_allowlist()->size(), 0u);
  EXPECT_FALSE(fs::exists(allowlist_path()));
}

// A damaged list must never read as "allow everything", and the user's file is kept.
TEST_F(AllowListTest, ADamagedFileAllowsNothingAndIsKeptAside) {
  fs::create_directories(allowlist_path().parent_path());
  for (const std::string content :
       {"{ not json", R"({"version":1,"entries":[{"sha256":"*"}]})", R"({"version":2})"}) {
    SCOPED_TRACE(content);
    for (const auto& old : kept_aside()) fs::remove(old);
    logs().clear();
    write_file(allowlist_path(), content);
    const AllowList list(allowlist_path());
    EXPECT_EQ(list.size(), 0u);
    EXPECT_FALSE(list.contains(kAbc));
    EXPECT_FALSE(list.contains("*"));
    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside.front()), content);
    EXPECT_FALSE(fs::exists(allowlist_path()));
    ASSERT_EQ(logs().err().size(), 1u);
    EXPECT_TRUE(logs().err().front().starts_with(
        "The allow-list file \"" + allowlist_path().string() + "\" could not be used"))
        << logs().err().front();
  }
  // Adding afterwards writes a fresh file and leaves the damaged one alone.
  AllowList list(allowlist_path());
  ASSERT_TRUE(list.add({kAbd, "Test.B", "/x", "2026-01-01T00:00:00Z"}).ok());
  EXPECT_EQ(AllowList(allowlist_path()).size(), 1u);
  EXPECT_EQ(kept_aside().size(), 1u);
}

TEST_F(AllowListTest, AFailedWriteChangesNothing) {
  // A file where its folder should be.
  write_file(sandbox().root() / "not-a-folder", "x");
  AllowList blocked(sandbox().root() / "not-a-folder" / "allowlist.json");
  const auto added = blocked.add({kAbc, "Test.A", "/x", "2026-01-01T00:00:00Z"});
  ASSERT_FALSE(added.ok());
  EXPECT_TRUE(added.error().starts_with("Failed to save the allow-list: ")) << added.error();
  EXPECT_FALSE(blocked.contains(kAbc));
  EXPECT_TRUE(logs().err().empty()) << "a missing folder is an empty list, not a damaged one";
}

}  // namespace
}  // namespace halvorn
