/*
 * Sends the commands that read and set the real-time switch through a command table and compares
 * what they leave behind in memory, in the settings file and in the log. Commands go through
 * call(), which turns the reply callback into a return value. Text written straight to the
 * settings file reaches the switch in memory only through restore(), while a set call takes the
 * hint flag from the file as it stands. A refused call must leave both memory and file as they
 * were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "halvorn/commands.h"
#include "halvorn/runtime_config.h"
#include "realtime/realtime_switch.h"
#include "settings/runtime_config_io.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class RealtimeSwitch : public testing::SandboxTest {
 protected:
  // app_ is declared before table_, so it is built first and outlives the table and the commands
  // registered with it.
  RealtimeSwitch() : table_(1) { register_realtime_switch_commands(table_, app_); }
  bool in_force() const { return app_.settings->realtime_enabled(); }

  CommandReply call(const std::string& name, const Json& args = Json::object()) {
    int replies = 0;
    CommandReply result;
    // The lambda writes to locals by reference, which works only because the reply comes before
    // dispatch() returns.
    table_.dispatch(name, args, [&](CommandReply r) {
      ++replies;
      result = std::move(r);
    });
    // Synchronous: the reply has arrived before dispatch returns.
    EXPECT_EQ(replies, 1) << name;
    return result;
  }

  AppHandle app_;
  CommandTable table_;
};

TEST_F(RealtimeSwitch, GetReportsTheSwitchWithoutTouchingTheFile) {
  EXPECT_EQ(call("get_realtime_enabled").value, true) << "on until the file is read";
  EXPECT_FALSE(fs::exists(sandbox().config_home()));
  // false comes first: the switch starts out true, so reading false shows that restore() took the
  // value from the file.
  for (bool value : {false, true}) {
    const std::string saved = serialize_runtime_config({value, true});
    write_file(sandbox().settings_file(), saved);
    app_.settings->restore();
    const CommandReply reply = call("get_realtime_enabled");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, value);
    EXPECT_EQ(read_file(sandbox().settings_file()), saved);
  }
  EXPECT_TRUE(logs().lines().empty());
}

TEST_F(RealtimeSwitch, SetStoresSwitchWritesFileAndLogs) {
  const CommandReply reply = call("set_realtime_enabled", {{"enabled", false}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_FALSE(in_force());
  EXPECT_EQ(call("get_realtime_enabled").value, false);
  // No file before: the hint flag starts out false.
  EXPECT_EQ(read_file(sandbox().settings_file()), serialize_runtime_config({false, false}));
  EXPECT_EQ(logs().out(), std::vector<std::string>{"Realtime protection set to: false"});

  call("set_realtime_enabled", {{"enabled", true}});
  EXPECT_TRUE(in_force());
  EXPECT_EQ(logs().out().back(), "Realtime protection set to: true");
}

TEST_F(RealtimeSwitch, SetKeepsTheHintFlagOnlyFromAUsableFile) {
  struct Case {
    const char* label;
    std::string before;
    bool hint_after;
  };
  const Case cases[] = {
      {"hint already shown", serialize_runtime_config({true, true}), true},
      {"array form", "[true, true]", true},
      {"damaged file", R"({"realtime_enabled": true, "shown_background_hint": tru)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // No restore() here, so the hint flag can come only from the file that the set call reads. The
    // damaged text is dropped as a whole: its hint becomes false.
    write_file(sandbox().settings_file(), c.before);
    ASSERT_TRUE(call("set_realtime_enabled", {{"enabled", false}}).ok);
    EXPECT_EQ(read_file(sandbox().settings_file()),
              serialize_runtime_config({false, c.hint_after}));
  }
}

TEST_F(RealtimeSwitch, BadArgumentChangesNothing) {
  struct Case {
    const char* label;
    Json args;
    std::string error;
  };
  const std::string prefix = "invalid args `enabled` for command `set_realtime_enabled`: ";
  // Only a real boolean under the exact key is accepted, and no value is converted. The miscased
  // key and the list carry false, and 0 might pass for it, so a lenient reading would turn off a
  // switch that is on.
  const Case cases[] = {
      {"missing", Json::object(), prefix + "missing field `enabled`"},
      {"key in other letter case", {{"Enabled", false}}, prefix + "missing field `enabled`"},
      {"null", {{"enabled", nullptr}}, prefix + "invalid type: null, expected a boolean"},
      {"text", {{"enabled", "true"}}, prefix + "invalid type: string \"true\", expected a boolean"},
      {"number", {{"enabled", 0}}, prefix + "invalid type: integer `0`, expected a boolean"},
      {"list",
       {{"enabled", Json::array({false})}},
       prefix + "invalid type: sequence, expected a boolean"},
      {"no argument object", nullptr, prefix + "missing field `enabled`"},
  };
  const std::string before = serialize_runtime_config({true, true});
  write_file(sandbox().settings_file(), before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CommandReply reply = call("set_realtime_enabled", c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_TRUE(in_force());
    EXPECT_EQ(read_file(sandbox().settings_file()), before);
  }
  EXPECT_TRUE(logs().lines().empty());
}

TEST_F(RealtimeSwitch, BadArgumentWithNoFileCreatesNone) {
  // The refusal comes before any write, so not even the config folder appears.
  EXPECT_FALSE(call("set_realtime_enabled", {{"enabled", "false"}}).ok);
  EXPECT_FALSE(fs::exists(sandbox().config_home()));
  EXPECT_TRUE(in_force());
}

TEST_F(RealtimeSwitch, NameInOtherLetterCaseIsNotFound) {
  for (const char* name : {"Set_Realtime_Enabled", "SET_REALTIME_ENABLED", "get_Realtime_enabled",
                           "set_realtime_enabled ", "setRealtimeEnabled"}) {
    const CommandReply reply = call(name, {{"enabled", false}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, command_not_found_text(name));
    // The wording is spelled out too, so a change inside command_not_found_text() cannot pass
    // unnoticed.
    EXPECT_EQ(reply.error, std::string("command ") + name + " not found");
  }
  EXPECT_TRUE(in_force());
  EXPECT_FALSE(fs::exists(sandbox().config_home()));
}

// The write fails (a full disk): the switch still changes for this run, the file keeps the old
// value, so a restart brings the old value back.
TEST_F(RealtimeSwitch, UnwritableFileStillSwitchesInMemory) {
  const std::string before = serialize_runtime_config({true, true});
  write_file(sandbox().settings_file(), before);
  CommandReply reply;
  {
    // The limit covers the set call alone and ends with this block, before the checks below. Ten
    // bytes are too few for the settings text, so the save fails.
    testing::ScopedFileSizeLimit full_disk(10);
    reply = call("set_realtime_enabled", {{"enabled", false}});
  }
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(call("get_realtime_enabled").value, false);
  EXPECT_EQ(read_file(sandbox().settings_file()), before);
  // Read afresh from the file, this gives true while the switch in memory is false.
  EXPECT_EQ(load_runtime_config().realtime_enabled, true);
  EXPECT_EQ(logs().out(), std::vector<std::string>{"Realtime protection set to: false"});
}

}  // namespace
}  // namespace halvorn
