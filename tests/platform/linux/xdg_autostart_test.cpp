// Start at login on Linux: the XDG autostart entry's name, text and file.
#include "platform/linux/xdg_autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "halvorn/login_item.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::read_file;
using halvorn::testing::write_file;

TEST(LoginItem, ExecArgumentsAreQuotedForDesktopEntries) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/usr/bin/halvorn-antivirus", R"("/usr/bin/halvorn-antivirus")"},
      {"/opt/Halvorn Antivirus/app", R"("/opt/Halvorn Antivirus/app")"},
      {"/home/a/$HOME/`x`/\"q\"", R"("/home/a/\\$HOME/\\`x\\`/\\"q\\"")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/app", R"("/100%%/app")"},
      {"/a;rm -rf ~|&<>*?#()'", R"("/a;rm -rf ~|&<>*?#()'")"},
  };
  for (const Case& c : cases) {
    auto quoted = desktop_exec_arg(c.in);
    ASSERT_TRUE(quoted) << c.in;
    EXPECT_EQ(*quoted, c.out) << c.in;
  }
  for (const char* bad : {"/a\nb", "/a\rb", "/a\xff"}) EXPECT_FALSE(desktop_exec_arg(bad)) << bad;
  EXPECT_FALSE(desktop_exec_arg(std::string("/a\0b", 4)));
}

class LoginItemFile : public halvorn::testing::SandboxTest {};

TEST_F(LoginItemFile, EnableWritesTheEntryThatStartsTheProgramWithAutostart) {
  const fs::path program = "/opt/halvorn/bin/halvorn-antivirus";
  // The identifier ends in ".desktop" already: the file name must not double it.
  const fs::path entry =
      sandbox().config_home() / "autostart" / "org.zararazazivevez.antivirus.desktop";
  ASSERT_EQ(autostart_entry_path(), entry);
  EXPECT_FALSE(autostart_is_enabled(program));

  ASSERT_TRUE(autostart_enable(program));
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Halvorn Antivirus\n"
            "Exec=\"/opt/halvorn/bin/halvorn-antivirus\" --autostart\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(autostart_is_enabled(program));
  // An entry for a moved program, or one the user switched off, is enabled afresh.
  EXPECT_FALSE(autostart_is_enabled("/elsewhere/halvorn-antivirus"));
  write_file(entry, read_file(entry) + "Hidden=true\n");
  EXPECT_FALSE(autostart_is_enabled(program));
  ASSERT_TRUE(autostart_enable(program));
  EXPECT_TRUE(autostart_is_enabled(program));
  EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
}

TEST(LoginItemName, AddsTheDesktopSuffixOnlyWhenItIsMissing) {
  EXPECT_EQ(autostart_entry_name("org.example.app"), "org.example.app.desktop");
  EXPECT_EQ(autostart_entry_name("org.example.app.desktop"), "org.example.app.desktop");
  EXPECT_EQ(autostart_entry_name(".desktop"), ".desktop.desktop");
}

TEST_F(LoginItemFile, DisableRemovesTheEntryAndAnOlderDoubledOneAndEnableReplacesThatOne) {
  const fs::path program = "/opt/halvorn/bin/halvorn-antivirus";
  const fs::path folder = sandbox().config_home() / "autostart";
  const fs::path entry = folder / "org.zararazazivevez.antivirus.desktop";
  const fs::path legacy = folder / "org.zararazazivevez.antivirus.desktop.desktop";

  // Nothing there yet: switching off is not an error.
  EXPECT_TRUE(autostart_disable());

  // An entry left by an older version goes when the current one is written...
  fs::create_directories(folder);
  write_file(legacy, "[Desktop Entry]\n");
  ASSERT_TRUE(autostart_enable(program));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(legacy));

  // ...and both go when the user switches the login item off; other entries stay.
  write_file(legacy, "[Desktop Entry]\n");
  write_file(folder / "other.desktop", "[Desktop Entry]\n");
  ASSERT_TRUE(autostart_disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(folder / "other.desktop"));
  EXPECT_FALSE(autostart_is_enabled(program));
}

TEST_F(LoginItemFile, EnableReportsWhyItCannotWrite) {
  fs::create_directories(sandbox().config_home());
  write_file(sandbox().config_home() / "autostart", "a file, not a folder");
  auto status = autostart_enable("/usr/bin/halvorn-antivirus");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("(os error"), std::string::npos) << status.error();
  EXPECT_FALSE(autostart_is_enabled("/usr/bin/halvorn-antivirus"));

  EXPECT_FALSE(autostart_enable("/bad\npath"));
}

}  // namespace
}  // namespace halvorn
