/*
 * Pins down how the settings file is read, written and kept in step with the switches in force.
 * Parsing and serialising are first checked on strings alone; then a real file in a sandbox folder
 * is driven through the free load and save functions and through SettingsFile. Along the way the
 * file is damaged, replaced by a folder, or made impossible to write. A file that cannot be read
 * as a whole gives the defaults, a failed save leaves the old one as it was, and a damaged
 * optional member costs the others nothing. Several tests compare the text byte for byte, so a
 * change of layout has to be made here too.
 */
#include "halvorn/runtime_config.h"
#include "settings/runtime_config_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/sandbox.h"

namespace halvorn {
namespace {

using namespace std::string_literals;
using testing::read_file;
using testing::SandboxTest;
using testing::write_file;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The order is realtime_enabled, then shown_background_hint. Both values differ from the
// false/true pair that most tests save, so falling back to the defaults cannot pass for a
// successful read.
constexpr RuntimeConfig kDefaults{true, false};
const std::string kFalseTrue =
    "{\n  \"realtime_enabled\": false,\n  \"shown_background_hint\": true\n}";

// ---- Reading: what the file may hold ----

struct ParseCase {
  // Also becomes the test's name, so it has to be unique and hold only letters, digits and
  // underscores.
  const char* label;
  // A std::string and not a char pointer, because some cases contain a NUL byte.
  std::string bytes;
  // Empty when the text must be refused.
  std::optional<RuntimeConfig> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the label on a failure instead of
// the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.label;
}

class ParseRuntimeConfig : public ::testing::TestWithParam<ParseCase> {};

// Accepted are an object with both keys as booleans, in either order and with others beside them,
// and an array of exactly two booleans in the order of the struct. A refusal yields no partial
// result.
TEST_P(ParseRuntimeConfig, AcceptsOnlyTheTwoForms) {
  EXPECT_EQ(parse_runtime_config(GetParam().bytes), GetParam().expected);
}

// The refusals go beyond plain JSON syntax: a repeated top-level key is refused even when its
// values agree or the key is otherwise ignored, while a repeat nested inside an ignored value
// passes, as in the theme member. The s suffix on the NUL cases keeps the bytes from the NUL on; a
// plain literal would end there and append nothing to the good text.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRuntimeConfig,
    ::testing::Values(
        ParseCase{"as_written", kFalseTrue, RuntimeConfig{false, true}},
        ParseCase{"keys_in_other_order",
                  R"({"shown_background_hint": false, "realtime_enabled": false})",
                  RuntimeConfig{false, false}},
        ParseCase{"extra_keys_of_any_value",
                  R"({"theme": {"a": 1, "a": [null]}, "realtime_enabled": true,
                      "x": "y", "shown_background_hint": true})",
                  RuntimeConfig{true, true}},
        ParseCase{"surrounding_whitespace",
                  " \t\r\n{\"realtime_enabled\":false,"
                  "\"shown_background_hint\":false}\n\r\t ",
                  RuntimeConfig{false, false}},
        ParseCase{"array_form", "[false, true]", RuntimeConfig{false, true}},
        ParseCase{"only_realtime_key", R"({"realtime_enabled": false})", std::nullopt},
        ParseCase{"only_hint_key", R"({"shown_background_hint": true})", std::nullopt},
        ParseCase{"empty_object", "{}", std::nullopt},
        ParseCase{"duplicate_key_same_value",
                  R"({"realtime_enabled": false, "realtime_enabled": false,
                      "shown_background_hint": true})",
                  std::nullopt},
        ParseCase{"duplicate_key_other_value",
                  R"({"realtime_enabled": true, "shown_background_hint": true,
                      "realtime_enabled": false})",
                  std::nullopt},
        ParseCase{"duplicate_ignored_key",
                  R"({"x": 1, "realtime_enabled": true, "shown_background_hint": true, "x": 2})",
                  std::nullopt},
        ParseCase{"boolean_as_text",
                  R"({"realtime_enabled": "false", "shown_background_hint": true})", std::nullopt},
        ParseCase{"boolean_as_number", R"({"realtime_enabled": 0, "shown_background_hint": true})",
                  std::nullopt},
        ParseCase{"null_value", R"({"realtime_enabled": null, "shown_background_hint": true})",
                  std::nullopt},
        ParseCase{"array_too_short", "[false]", std::nullopt},
        ParseCase{"array_too_long", "[false, true, true]", std::nullopt},
        ParseCase{"array_wrong_type", "[false, 1]", std::nullopt},
        ParseCase{"second_value", kFalseTrue + "{}", std::nullopt},
        ParseCase{"stray_text", kFalseTrue + "\nx", std::nullopt},
        ParseCase{"trailing_nul", kFalseTrue + "\0"s, std::nullopt},
        ParseCase{"nul_then_garbage", kFalseTrue + "\0garbage"s, std::nullopt},
        ParseCase{"form_feed_is_not_whitespace", kFalseTrue + "\f", std::nullopt},
        ParseCase{"byte_order_mark", "\xEF\xBB\xBF" + kFalseTrue, std::nullopt},
        ParseCase{"comment", "// saved\n" + kFalseTrue, std::nullopt},
        ParseCase{"truncated", kFalseTrue.substr(0, 30), std::nullopt},
        ParseCase{"empty", "", std::nullopt}, ParseCase{"bare_boolean", "true", std::nullopt},
        ParseCase{"invalid_utf8_in_ignored_key",
                  "{\"\xFF\": 1, \"realtime_enabled\": true, \"shown_background_hint\": true}",
                  std::nullopt}),
    [](const auto& p) { return std::string(p.param.label); });

// ---- Writing ----

TEST(SerializeRuntimeConfig, FourLinesWithoutFinalLineFeed) {
  // The exact text is fixed for one pair; the loops then send all four combinations through writer
  // and reader, so the two cannot drift apart.
  EXPECT_EQ(serialize_runtime_config({false, true}), kFalseTrue);
  for (bool realtime : {false, true}) {
    for (bool hint : {false, true}) {
      const RuntimeConfig config{realtime, hint};
      EXPECT_EQ(parse_runtime_config(serialize_runtime_config(config)), config);
    }
  }
}

// ---- The file on disk ----

class RuntimeConfigFile : public SandboxTest {
 protected:
  // Lists the settings folder, so that a test can show no temporary file was left beside the
  // settings. The folder must exist, since directory_iterator throws otherwise. The order of
  // entries is unspecified, which does not matter to callers that expect a single name.
  std::vector<std::string> folder_entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sandbox().app_dir())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

TEST_F(RuntimeConfigFile, NoFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(load_runtime_config(), kDefaults);
  // Looks at the outer folder, so a load that created only directories would fail as well.
  EXPECT_FALSE(fs::exists(sandbox().config_home()));
}

TEST_F(RuntimeConfigFile, FirstSaveCreatesFoldersAndExactFile) {
  save_runtime_config(false, true);
  EXPECT_EQ(read_file(sandbox().settings_file()), kFalseTrue);
  EXPECT_EQ(load_runtime_config(), (RuntimeConfig{false, true}));
  // Nothing but the settings file is left behind in the folder.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"runtime_config.json"});
}

TEST_F(RuntimeConfigFile, SaveReplacesOtherFormsWithTheObjectForm) {
  struct Case {
    const char* label;
    std::string before;
    RuntimeConfig loaded;
  };
  // An unknown key is not carried over by a save, unlike the schedule and the drive choice, which
  // SettingsFile keeps when another setting changes.
  const Case cases[] = {
      {"extra key dropped",
       R"({"realtime_enabled": true, "shown_background_hint": true, "extra": 1})",
       {true, true}},
      {"array form", "[false, true]", {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(sandbox().settings_file(), c.before);
    const RuntimeConfig loaded = load_runtime_config();
    EXPECT_EQ(loaded, c.loaded);
    save_runtime_config(loaded.realtime_enabled, loaded.shown_background_hint);
    EXPECT_EQ(read_file(sandbox().settings_file()), serialize_runtime_config(c.loaded));
  }
}

TEST_F(RuntimeConfigFile, DamagedFileGivesDefaultsAndStaysUntouched) {
  // Cut off before its closing brace. The value it does hold differs from the default, so using
  // the readable part would be noticed.
  const std::string damaged = R"({"realtime_enabled": false)";
  write_file(sandbox().settings_file(), damaged);
  EXPECT_EQ(load_runtime_config(), kDefaults);
  EXPECT_EQ(read_file(sandbox().settings_file()), damaged);
}

TEST_F(RuntimeConfigFile, FolderInPlaceOfFileGivesDefaults) {
  // Makes the settings path itself a folder, so the file can be neither opened for reading nor
  // replaced.
  fs::create_directories(sandbox().settings_file());
  EXPECT_EQ(load_runtime_config(), kDefaults);
  save_runtime_config(false, true);  // cannot replace a folder; must not throw or crash
  EXPECT_TRUE(fs::is_directory(sandbox().settings_file()));
  // The one entry is the folder itself: the failed save must also remove whatever it wrote beside
  // it.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"runtime_config.json"});
}

TEST_F(RuntimeConfigFile, ConfigDirThatIsAFileMakesSaveDoNothing) {
  // A plain file sits where the configuration folder belongs, so the settings folder cannot be
  // created below it.
  write_file(sandbox().config_home(), "not a folder");
  save_runtime_config(false, true);
  EXPECT_EQ(read_file(sandbox().config_home()), "not a folder");
  EXPECT_EQ(load_runtime_config(), kDefaults);
}

// A disk that fills up during the write must not cost the old settings: an in-place rewrite
// would leave a truncated file here.
TEST_F(RuntimeConfigFile, FullDiskLeavesOldFileIntact) {
  save_runtime_config(false, true);
  {
    // The new text is longer than 10 bytes, so the save cannot finish. The limit ends with the
    // block, before the checks read the file back.
    testing::ScopedFileSizeLimit full_disk(10);
    save_runtime_config(true, false);
  }
  EXPECT_EQ(read_file(sandbox().settings_file()), kFalseTrue);
  EXPECT_EQ(load_runtime_config(), (RuntimeConfig{false, true}));
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"runtime_config.json"});
}

// The settings folder belongs to someone else and is read-only for us. Runs as an unprivileged
// child so the permission check applies even when the suite runs as root.
TEST_F(RuntimeConfigFile, UnwritableFolderLeavesOldFile) {
  save_runtime_config(false, true);
  // Mode 0555 takes write permission on the folder from everyone, so no entry can be created,
  // renamed or removed in it, while files inside stay reachable.
  ASSERT_EQ(::chmod(sandbox().app_dir().c_str(), 0555), 0);
  // The child runs as another user and still has to reach and read the file, since it loads the
  // settings after its failed save.
  testing::open_up_to(sandbox().root(), sandbox().settings_file());

  // The child answers through its exit code, 0 when the old pair is still loaded, because an
  // expectation failing in another process would not be counted here.
  const int code = testing::run_as_unprivileged_child([] {
    save_runtime_config(true, false);
    return load_runtime_config() == RuntimeConfig{false, true} ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(sandbox().settings_file()), kFalseTrue);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"runtime_config.json"});
}

// The real-time switch in force is the settings file's: on until the file is read at start, then
// what the file says, and each change is the new value in force and in the file.
TEST_F(RuntimeConfigFile, TheSwitchInForceIsTheFilesOnceRestored) {
  save_runtime_config(false, true);
  SettingsFile settings;
  EXPECT_TRUE(settings.realtime_enabled());
  // restore() does two things: it returns the pair in the file and puts its switch in force, which
  // the next line sees.
  EXPECT_EQ(settings.restore(), (RuntimeConfig{false, true}));
  EXPECT_FALSE(settings.realtime_enabled());

  settings.set_realtime_enabled(true);
  EXPECT_TRUE(settings.realtime_enabled());
  // The setter writes the switch alone; the hint keeps the true it had in the file.
  EXPECT_EQ(load_runtime_config(), (RuntimeConfig{true, true}));
  // Reading the file again changes nothing in force.
  (void)settings.load();
  EXPECT_TRUE(settings.realtime_enabled());
}

// ---- The scan schedule in the file ----

ScanSchedule weekly_full() {
  ScanSchedule s;
  s.frequency = ScheduleFrequency::kWeekly;
  // Days count from sunday as 0, so 3 is written as wednesday. Hour 21 and minute 5 become 21:05,
  // which also shows the padding.
  s.weekday = 3;
  s.hour = 21;
  s.minute = 5;
  s.kind = ScheduledScanKind::kFull;
  s.pause_on_battery = false;
  s.notify_clean = true;
  return s;
}

// The schedule and the other settings keep each other through every change, and a file that
// never had a schedule keeps its four lines.
TEST_F(RuntimeConfigFile, TheScheduleAndTheOtherSettingsKeepEachOther) {
  SettingsFile settings;
  save_runtime_config(false, true);
  // A file without a schedule reads as a default-made one, so the two cases look alike to callers.
  EXPECT_EQ(settings.schedule(), ScanSchedule{});
  ASSERT_TRUE(settings.set_schedule(weekly_full()));
  EXPECT_EQ(read_file(sandbox().settings_file()),
            "{\n  \"realtime_enabled\": false,\n  \"shown_background_hint\": true,\n"
            "  \"scheduled_scan\": {\"frequency\":\"weekly\",\"day\":\"wednesday\","
            "\"time\":\"21:05\",\"kind\":\"full\",\"pauseOnBattery\":false,"
            "\"notifyClean\":true}\n}");
  settings.set_realtime_enabled(true);
  // The saved file already has the hint as shown, so the call gives false, and it must not undo
  // the switch set just before.
  EXPECT_FALSE(settings.mark_background_hint_shown());
  EXPECT_EQ(settings.schedule(), weekly_full());
  EXPECT_EQ(load_runtime_config(), (RuntimeConfig{true, true}));
  // Setting the default schedule takes the member out again, and the text returns to the plain
  // four lines.
  ASSERT_TRUE(settings.set_schedule(ScanSchedule{}));
  EXPECT_EQ(read_file(sandbox().settings_file()),
            "{\n  \"realtime_enabled\": true,\n  \"shown_background_hint\": true\n}");
}

// A schedule damaged by hand is off, and costs the other settings nothing.
TEST_F(RuntimeConfigFile, ADamagedScheduleIsOffAndTheRestStillCounts) {
  // The two switches are valid; only the schedule is bad, with an unknown frequency and several
  // members left out.
  write_file(sandbox().settings_file(),
             R"({"realtime_enabled": false, "shown_background_hint": true,
                 "scheduled_scan": {"frequency": "hourly", "time": "03:00"}})");
  SettingsFile settings;
  EXPECT_EQ(settings.schedule(), ScanSchedule{});
  EXPECT_EQ(settings.restore(), (RuntimeConfig{false, true}));
  // Falling back is not enough: the damage must also have been reported on the error output.
  EXPECT_FALSE(logs().err().empty());
}

// The removable drives choice is kept beside the schedule and the switches, written only when it
// is not the default; a damaged one offers (reads nothing unasked) and costs the rest nothing.
TEST_F(RuntimeConfigFile, TheDriveChoiceKeepsTheOtherSettingsAndADamagedOneOffers) {
  SettingsFile settings;
  save_runtime_config(false, true);
  ASSERT_TRUE(settings.set_schedule(weekly_full()));
  EXPECT_EQ(settings.drive_scan(), DriveScanMode::kOffer);
  ASSERT_TRUE(settings.set_drive_scan(DriveScanMode::kOff));
  const std::string text = read_file(sandbox().settings_file());
  // The drive choice is written after the schedule, hence the closing brace and comma in front of
  // it.
  EXPECT_TRUE(text.ends_with("},\n  \"removable_drives\": \"off\"\n}")) << text;
  settings.set_realtime_enabled(true);
  EXPECT_EQ(settings.drive_scan(), DriveScanMode::kOff);
  EXPECT_EQ(settings.schedule(), weekly_full());
  ASSERT_TRUE(settings.set_drive_scan(DriveScanMode::kOffer));
  // Going back to the default removes the member instead of writing the default's name.
  EXPECT_EQ(read_file(sandbox().settings_file()).find("removable_drives"), std::string::npos);

  // An unknown word, a wrong type, a wrong case and a null. Each is pasted into the JSON as it
  // stands, so the words bring their own quotes.
  for (const char* damaged : {R"("always")", "true", R"("OFF")", "null"}) {
    SCOPED_TRACE(damaged);
    write_file(sandbox().settings_file(),
               std::string(R"({"realtime_enabled": false, "shown_background_hint": true, )") +
                   R"("removable_drives": )" + damaged + "}");
    EXPECT_EQ(settings.drive_scan(), DriveScanMode::kOffer);
    EXPECT_EQ(settings.restore(), (RuntimeConfig{false, true}));
  }
  EXPECT_FALSE(logs().err().empty());
}

// Private mode is kept beside the other settings, written only when on; it is read from the file
// on first use even before the start's restore (a lookup then must not leak a digest), and a
// damaged value is off and told.
TEST_F(RuntimeConfigFile, PrivateModeKeepsTheOtherSettingsAndIsReadBeforeTheRestore) {
  save_runtime_config(false, true);
  {
    // Private mode is read on first use, so each block makes its own SettingsFile; a fresh object
    // plays the part of a new program start.
    SettingsFile settings;
    EXPECT_FALSE(settings.private_mode());
    ASSERT_TRUE(settings.set_drive_scan(DriveScanMode::kScan));
    ASSERT_TRUE(settings.set_private_mode(true));
    EXPECT_TRUE(settings.private_mode());
    const std::string text = read_file(sandbox().settings_file());
    // The member comes last, after the drive choice, whose quoted value ends the line before it.
    EXPECT_TRUE(text.ends_with("\"scan\",\n  \"private_mode\": true\n}")) << text;
    settings.set_realtime_enabled(true);
    EXPECT_EQ(settings.drive_scan(), DriveScanMode::kScan);
  }
  // Neither restore() nor a setter has been called on this temporary, so the true can only come
  // from the file.
  EXPECT_TRUE(SettingsFile().private_mode());  // a new start, before restore()
  {
    SettingsFile settings;
    // Switched off on an object that has read nothing yet: the value in the file must go all the
    // same.
    ASSERT_TRUE(settings.set_private_mode(false));
    EXPECT_EQ(read_file(sandbox().settings_file()).find("private_mode"), std::string::npos);
    EXPECT_FALSE(settings.private_mode());
  }
  for (const char* damaged : {R"("true")", "1", "null"}) {
    SCOPED_TRACE(damaged);
    write_file(sandbox().settings_file(),
               std::string(R"({"realtime_enabled": false, "shown_background_hint": true, )") +
                   R"("private_mode": )" + damaged + "}");
    // Made after the file is written, once for each value, so that the first use reads this
    // damaged text.
    SettingsFile settings;
    EXPECT_FALSE(settings.private_mode());
    EXPECT_EQ(settings.restore(), (RuntimeConfig{false, true}));
  }
  EXPECT_FALSE(logs().err().empty());
}

// Every member is checked, and the refusal names the member and what it takes.
TEST(ReadScanSchedule, RefusesBadValuesNamingTheMember) {
  // The base for the cases below. Each replaces or drops one member, so a refusal can be put down
  // to that member alone.
  const Json good = {{"frequency", "weekly"}, {"day", "sunday"},        {"time", "00:00"},
                     {"kind", "quick"},       {"pauseOnBattery", true}, {"notifyClean", false}};
  // The caller decides how a refusal is worded: the reader passes the member's name and the
  // reason, and gets back the error to return. Here the name goes first so that the checks can
  // look for it.
  auto refuse = [](const std::string& key, const std::string& why) {
    return make_error(key + ": " + why);
  };
  ASSERT_TRUE(read_scan_schedule(good, refuse));
  EXPECT_EQ(read_scan_schedule(good, refuse)->weekday, 0);
  struct Case {
    const char* key;
    Json value;           // null: left out
    const char* refused;  // nullptr: accepted
  };
  // Times are two digits, a colon and two digits, from 00:00 to 23:59: 3:00 and 03:00:00 have the
  // wrong shape, 24:00 and 12:60 are out of range. Day names must be lower case, and a number is
  // not taken for a day or a time.
  const Case cases[] = {
      {"frequency", "hourly", "frequency"},
      {"frequency", nullptr, "frequency"},
      {"frequency", true, "frequency"},
      {"day", "Sunday", "day"},
      {"day", 0, "day"},
      {"day", nullptr, "day"},
      {"time", "24:00", "time"},
      {"time", "12:60", "time"},
      {"time", "3:00", "time"},
      {"time", "03:00:00", "time"},
      {"time", "0a:00", "time"},
      {"time", 300, "time"},
      {"kind", "deep", "kind"},
      {"kind", nullptr, "kind"},
      {"pauseOnBattery", "true", "pauseOnBattery"},
      {"notifyClean", nullptr, "notifyClean"},
      {"time", "23:59", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
    // A fresh copy for each case, so that one change does not carry over into the next.
    Json args = good;
    if (c.value.is_null()) {
      args.erase(c.key);
    } else {
      args[c.key] = c.value;
    }
    const auto got = read_scan_schedule(args, refuse);
    if (c.refused == nullptr) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      // With a start position of 0, rfind can match only at the very beginning, so 0 means the
      // message opens with the member's name and a colon.
      EXPECT_EQ(got.error().rfind(std::string(c.refused) + ": ", 0), 0u) << got.error();
    }
  }
  // A daily scan needs no day.
  Json daily = good;
  daily["frequency"] = "daily";
  // Leaving out the day was refused above for a weekly scan; here the frequency alone makes it
  // acceptable.
  daily.erase("day");
  EXPECT_TRUE(read_scan_schedule(daily, refuse));
}

}  // namespace
}  // namespace halvorn
