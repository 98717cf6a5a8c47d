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
#include "state/app_state.h"
#include "support/sandbox.h"
#include "support/threats.h"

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
  AllowListTest() { register_allowlist_commands(table_, app_); }
  ~AllowListTest() override { table_.wait_idle(); }
  CommandTable& table() { return table_; }
  fs::path home() { return sandbox().home(); }
  DetectionRecord& record() { return *state_of(app_).record(); }
  AllowList& list() { return *state_of(app_).allowlist(); }
  bool allowed(const std::string& sha256) { return list().contains(sha256); }

 private:
  AppHandle app_;
  CommandTable table_{1};
};

TEST_F(AllowListTest, AddByDetectionOrQuarantineEntryListAndRemove) {
  // Found holding "abc", rewritten since: the user allows what was found, never what is there now.
  const fs::path tool = home() / "Downloads" / "tool.exe";
  const std::int64_t id = testing::threat_file(record(), tool, "abc", "Found.A");
  const fs::path copy = home() / "Desktop" / "copy.exe";
  const std::int64_t copy_id = testing::threat_file(record(), copy, "abc");
  write_file(tool, "abd");
  auto r = call(table(), "allowlist_add", {{"detectionName", "Test.A"}, {"detectionId", id}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["sha256"], kAbc);
  EXPECT_EQ(r.value["detectionName"], "Found.A") << "the name the core recorded";
  EXPECT_EQ(r.value["path"], tool.string());
  EXPECT_TRUE(allowed(kAbc));
  EXPECT_FALSE(allowed(kAbd));
  EXPECT_EQ(testing::recorded(record(), id).state, DetectionState::kAllowed);
  EXPECT_EQ(testing::recorded(record(), copy_id).state, DetectionState::kAllowed)
      << "the same content";

  // "Restore and allow": the digest the quarantine recorded, before the file comes back.
  const fs::path other = home() / "Desktop" / "other.exe";
  testing::threat_file(record(), other, "abd");
  auto moved = quarantine_files(record(), {FileRef{std::nullopt, other.string()}});
  ASSERT_TRUE(moved.ok());
  r = call(table(), "allowlist_add",
           {{"detectionName", "Test.B"}, {"quarantineName", moved->front().quarantine_name}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["sha256"], kAbd);
  EXPECT_EQ(r.value["path"], other.string()) << "the original path, not the quarantine name";

  r = call(table(), "allowlist_list", Json::object());
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0]["detectionName"], "Found.A");
  EXPECT_EQ(r.value[1]["detectionName"], "Test.Threat");
  EXPECT_EQ(r.value[1]["allowedAt"].get<std::string>().size(), 20u);

  // Kept on disk: a new process reads the same list.
  EXPECT_EQ(AllowList(allowlist_path()).entries(), list().entries());

  r = call(table(), "allowlist_remove",
           {{"sha256", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, true);
  EXPECT_FALSE(allowed(kAbc));
  EXPECT_TRUE(allowed(kAbd));
  r = call(table(), "allowlist_remove", {{"sha256", kAbc}});
  EXPECT_EQ(r.value, false);
  EXPECT_EQ(AllowList(allowlist_path()).size(), 1u);
}

// The path of a threat the core reported stands for its detection; any other path allows
// nothing, and the file there is never read.
TEST_F(AllowListTest, APathAllowsOnlyAThreatTheCoreReported) {
  const fs::path found = home() / "Downloads" / "found.exe";
  testing::threat_file(record(), found, "abc");
  write_file(found, "abd");
  auto r = call(table(), "allowlist_add", {{"detectionName", "X"}, {"path", found.string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["sha256"], kAbc);

  const fs::path key = home() / ".ssh" / "id_ed25519";
  write_file(key, "abd");
  r = call(table(), "allowlist_add", {{"detectionName", "X"}, {"path", key.string()}});
  EXPECT_EQ(r.error,
            "Halvorn Antivirus did not report a threat at this path; only a file it found can be "
            "allowed: " +
                key.string());
  EXPECT_FALSE(allowed(kAbd));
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
