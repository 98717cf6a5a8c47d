/*
 * Drives the bridge router through dispatch and checks that every call gets exactly one reply,
 * whoever handles it. Dotted names go to platform handlers, which need a grant; other names go to
 * a shell handler if there is one, else to the command table. The fixture supplies one table
 * command and one platform command, and its call helper collects the replies. The last two tests
 * check the grant list and the argument reader on their own.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/bridge_router.h"

namespace halvorn::desktop {
namespace {

class Router : public ::testing::Test {
 protected:
  // Failures here are reported with EXPECT because the ASSERT macros return from the function,
  // which a constructor does not allow.
  Router() : table_(1), router_(table_) {
    table_.add("core_echo", CommandMode::kSync, [](const Json& args) -> Result<Job> {
      // The job holds its own copy of args, since it runs after the handler that received the
      // reference has returned. Dumping and parsing turns Json into the OrderedJson a reply
      // carries.
      return Job([args] { return CommandReply::success(OrderedJson::parse(args.dump())); });
    });
    EXPECT_TRUE(router_.add_platform(
        "app.version", [](const Json&, ReplyFn reply) { reply(CommandReply::success("0.1.1")); }));
  }

  // Returns every reply rather than the first, so a test can tell none or two from one.
  std::vector<CommandReply> call(const std::string& name, const Json& args = Json::object()) {
    std::vector<CommandReply> replies;
    router_.dispatch(name, args, [&](CommandReply r) { replies.push_back(std::move(r)); });
    // The callback writes to a local vector by reference, so the table's work must be finished
    // before this function returns.
    table_.wait_idle();
    return replies;
  }

  // Declared before the router, which is built on it: members are constructed in this order and
  // destroyed in reverse.
  CommandTable table_;
  BridgeRouter router_;
};

TEST_F(Router, RoutesEachKindOfName) {
  struct Case {
    const char* name;
    bool ok;
    OrderedJson value;
    const char* error;
  };
  const Case cases[] = {
      {"app.version", true, "0.1.1", ""},
      {"core_echo", true, {{"a", 1}}, ""},
      // Dotted names are platform commands: only granted ones with a handler run.
      {"window.set_size", false, nullptr, "command window.set_size not allowed"},
      {"App.version", false, nullptr, "command App.version not allowed"},
      {"process.restart", false, nullptr, "command process.restart not allowed"},
      {"app.version.x", false, nullptr, "command app.version.x not allowed"},
      // Everything else is the command table's, which knows no case folding.
      {"Core_echo", false, nullptr, "command Core_echo not found"},
      {"", false, nullptr, "command  not found"},
  };
  for (const Case& c : cases) {
    auto replies = call(c.name, {{"a", 1}});
    // Must be an ASSERT, as the lines below index the first reply.
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(replies[0].value, c.value) << c.name;
    } else {
      EXPECT_EQ(replies[0].error, c.error) << c.name;
    }
  }
}

// A platform name needs a grant, and a shell name may not be one of the dotted kind. The final
// call shows that a refused registration leaves nothing behind: the error is the same as for a
// name nobody tried to add.
TEST_F(Router, RefusesToRegisterUngrantedOrMisnamedHandlers) {
  EXPECT_FALSE(router_.add_platform("window.set_size", [](const Json&, ReplyFn) {}));
  EXPECT_FALSE(router_.add_platform("version", [](const Json&, ReplyFn) {}));
  EXPECT_FALSE(router_.add_shell("app.token", [](const Json&, ReplyFn) {}));
  EXPECT_EQ(call("window.set_size")[0].error, "command window.set_size not allowed");
}

TEST_F(Router, ShellCommandShadowsTableAndGetsAnObjectForArgs) {
  Json seen;
  ASSERT_TRUE(router_.add_shell("core_echo", [&](const Json& args, ReplyFn reply) {
    seen = args;
    reply(CommandReply::success("shell"));
  }));
  // The arguments are an array on purpose: the handler must see an empty object instead, so shell
  // handlers can look up keys without checking the type first.
  auto replies = call("core_echo", Json::array({1, 2}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].value, "shell");
  EXPECT_EQ(seen, Json::object());
}

// The first outcome wins. An exception before any reply becomes the error reply; after the first
// reply, both a second one and an exception are dropped, so the page sees 1 and not 2.
TEST_F(Router, HandlerThatThrowsOrRepliesTwiceStillGivesOneReply) {
  ASSERT_TRUE(router_.add_platform("app.name",
                                   [](const Json&, ReplyFn) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(router_.add_platform("app.identifier", [](const Json&, ReplyFn reply) {
    reply(CommandReply::success(1));
    reply(CommandReply::success(2));
    throw std::runtime_error("after reply");
  }));
  auto thrown = call("app.name");
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0].error, "command app.name failed: boom");
  auto twice = call("app.identifier");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].value, 1);
}

TEST(PlatformGrants, CoverWhatThePageUsesAndNothingThatChangesTheWindow) {
  for (const char* name : {"app.name", "app.version", "app.identifier", "autostart.is_enabled",
                           "autostart.enable", "autostart.disable", "dialog.choose_folder",
                           "notification.permission", "notification.request_permission",
                           "notification.show", "process.exit", "process.restart"}) {
    EXPECT_TRUE(is_granted(name)) << name;
  }
  // The last two have no dot. Such names are no platform commands, so the grant list does not
  // cover them.
  for (const char* name : {"window.set_size", "window.close", "autostart.remove", "shell.open",
                           "fs.read_file", "quick_scan", "tray.set_open_threats"}) {
    EXPECT_FALSE(is_granted(name)) << name;
  }
}

// An empty string is a valid value, while a missing key, a key in another case and any non-string
// are errors. Numbers and booleans are quoted in the message; a sequence is named by its type
// alone.
TEST(ArgString, ReadsTextOnlyAndNamesKeyAndCommand) {
  EXPECT_EQ(*arg_string({{"token", "abc"}}, "token", "store_session_token"), "abc");
  EXPECT_EQ(*arg_string({{"token", ""}}, "token", "store_session_token"), "");
  struct Case {
    Json args;
    const char* why;
  };
  const Case cases[] = {
      {Json::object(), "missing field `token`"},
      {{{"Token", "abc"}}, "missing field `token`"},
      {{{"token", nullptr}}, "invalid type: null, expected a string"},
      {{{"token", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"token", true}}, "invalid type: boolean `true`, expected a string"},
      {{{"token", Json::array({"a"})}}, "invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    auto r = arg_string(c.args, "token", "store_session_token");
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(),
              std::string("invalid args `token` for command `store_session_token`: ") + c.why);
  }
}

}  // namespace
}  // namespace halvorn::desktop
