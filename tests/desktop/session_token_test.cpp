/*
 * Tests the three shell commands that store, read and delete the session token, sent through a
 * bridge router as the page would send them. The token goes to a credential store; when that fails
 * or is absent, a copy in memory takes over and one error line says so. A fake store that can be
 * switched off in the middle of a test stands in for the real one, and recorded log lines show
 * that the token does not leak into them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "desktop/session_token.h"
#include "halvorn/contracts/bridge.h"
#include "support/sandbox.h"

namespace halvorn::desktop {
namespace {

// Distinctive text, so that a search of the log lines cannot match by chance.
constexpr const char* kSecret = "tok-5d1f2e-SECRET";

// A credential store in memory that answers at once, or fails every call while `down`.
class FakeStore : public SecretBackend {
 public:
  void store(const std::string& token, std::function<void(Status)> done) override {
    // Counted before the failure check, so a count of zero means that the store was not asked at
    // all.
    ++calls;
    if (down) return done(make_error("The name org.freedesktop.secrets was not provided"));
    value = token;
    done(Status{});
  }
  void lookup(std::function<void(Result<std::optional<std::string>>)> done) override {
    ++calls;
    if (down) return done(make_error("The name org.freedesktop.secrets was not provided"));
    // An empty optional is a successful answer meaning no token is kept, as distinct from the
    // error above.
    done(value);
  }
  void clear(std::function<void(Status)> done) override {
    ++calls;
    if (down) return done(make_error("The name org.freedesktop.secrets was not provided"));
    value.reset();
    done(Status{});
  }

  bool down = false;
  int calls = 0;
  std::optional<std::string> value;
};

class SessionToken : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FakeStore>();
    tokens_ = SessionTokens::create(store_);
    tokens_->register_commands(router_);
  }

  // Needs no wait for the table: the fake store calls back before it returns, so the reply is
  // there when dispatch ends.
  CommandReply call(const std::string& name, const Json& args = Json::object()) {
    std::vector<CommandReply> replies;
    router_.dispatch(name, args, [&](CommandReply r) { replies.push_back(std::move(r)); });
    EXPECT_EQ(replies.size(), 1u) << name;
    // EXPECT does not stop the function, so an empty list must not be indexed here.
    return replies.empty() ? CommandReply::failure("no reply") : replies[0];
  }

  void expect_token_never_logged() {
    for (const auto& line : logs_.lines()) {
      EXPECT_EQ(line.text.find(kSecret), std::string::npos) << line.text;
    }
  }

  // Declared first, so it exists before the objects whose messages it records and is destroyed
  // after them.
  halvorn::testing::LogRecorder logs_;
  CommandTable table_{1};
  BridgeRouter router_{table_};
  std::shared_ptr<FakeStore> store_;
  std::shared_ptr<SessionTokens> tokens_;
};

// The shell answers exactly the commands the bridge's contract gives it.
TEST_F(SessionToken, RegistersTheContractsShellCommands) {
  std::vector<std::string> expected(bridge::kShellCommands.begin(), bridge::kShellCommands.end());
  // Sorting makes the contract's own order irrelevant; shell_names has to return its names sorted.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(router_.shell_names(), expected);
}

TEST_F(SessionToken, KeptInTheCredentialStoreWhenItAnswers) {
  EXPECT_TRUE(call("read_session_token").value.is_null());
  EXPECT_TRUE(call("store_session_token", {{"token", kSecret}}).value.is_null());
  EXPECT_EQ(store_->value, kSecret);
  EXPECT_EQ(call("read_session_token").value, kSecret);
  EXPECT_TRUE(call("delete_session_token").ok);
  EXPECT_FALSE(store_->value.has_value());
  EXPECT_TRUE(call("read_session_token").value.is_null());
  EXPECT_FALSE(tokens_->using_memory());
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(SessionToken, FallsBackToMemoryAndSaysSoOnce) {
  store_->down = true;
  EXPECT_TRUE(call("store_session_token", {{"token", kSecret}}).ok);
  EXPECT_EQ(call("read_session_token").value, kSecret);
  EXPECT_TRUE(call("delete_session_token").ok);
  EXPECT_TRUE(call("read_session_token").value.is_null());
  // Four commands met the failing store, yet the error is logged once.
  ASSERT_EQ(logs_.err().size(), 1u);
  EXPECT_EQ(logs_.err()[0],
            "Secret Service unavailable (The name org.freedesktop.secrets was not provided); the "
            "session token is kept in memory until the app quits");
  EXPECT_TRUE(tokens_->using_memory());
  expect_token_never_logged();
}

TEST_F(SessionToken, MemoryCopyServesUntilTheStoreHasOne) {
  store_->down = true;
  call("store_session_token", {{"token", kSecret}});
  store_->down = false;  // the keyring came up later
  // The store now answers, but with no token, so the copy made while it was down is returned.
  EXPECT_EQ(call("read_session_token").value, kSecret);
  call("store_session_token", {{"token", "newer"}});
  EXPECT_EQ(call("read_session_token").value, "newer");
  // Must clear the memory copy as well as the store; otherwise the next read would find the store
  // empty and fall back to an old token.
  call("delete_session_token");
  EXPECT_TRUE(call("read_session_token").value.is_null());
}

TEST_F(SessionToken, WithoutAStoreEverythingStaysInMemory) {
  auto memory_only = SessionTokens::create(nullptr);
  // Needs a router of its own, since the fixture's already has these command names bound to the
  // store-backed tokens.
  BridgeRouter router(table_);
  memory_only->register_commands(router);
  std::vector<CommandReply> replies;
  auto keep = [&](CommandReply r) { replies.push_back(std::move(r)); };
  router.dispatch("store_session_token", {{"token", kSecret}}, keep);
  router.dispatch("read_session_token", Json::object(), keep);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].value, kSecret);
  EXPECT_EQ(logs_.err().size(), 1u);
  expect_token_never_logged();
}

TEST_F(SessionToken, BadArgumentsStoreNothing) {
  const CommandReply missing = call("store_session_token", {{"session", kSecret}});
  // The exact match also shows that the value sent under the wrong key is not repeated in the
  // error.
  EXPECT_EQ(missing.error,
            "invalid args `token` for command `store_session_token`: missing field `token`");
  const CommandReply number = call("store_session_token", {{"token", 42}});
  EXPECT_FALSE(number.ok);
  // Arguments are checked before the store is touched, so neither bad call reached it.
  EXPECT_EQ(store_->calls, 0);
  EXPECT_FALSE(store_->value.has_value());
}

}  // namespace
}  // namespace halvorn::desktop
