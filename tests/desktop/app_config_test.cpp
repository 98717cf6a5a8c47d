#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/app_config.h"
#include "halvorn/login_item.h"
#include "platform/linux/xdg_autostart.h"
#include "support/sandbox.h"

namespace halvorn::desktop {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::read_file;
using halvorn::testing::write_file;

std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += k[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += k[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string minisign_key_file(const std::string& key_bytes) {
  return "untrusted comment: minisign public key 0123456789ABCDEF\n" + base64(key_bytes) + "\n";
}

TEST(Autostart, OnlyTheExactArgumentAnywhereCounts) {
  struct Case {
    std::vector<const char*> argv;
    bool expected;
  };
  const Case cases[] = {
      {{"/usr/bin/halvorn-antivirus"}, false},
      {{"/usr/bin/halvorn-antivirus", "--autostart"}, true},
      {{"/usr/bin/halvorn-antivirus", "x", "y", "--autostart", "z"}, true},
      {{"--autostart"}, true},  // the walk starts at the program path
      {{"app", "--AUTOSTART"}, false},
      {{"app", "--autostart=1"}, false},
      {{"app", "--autostartx"}, false},
      {{"app", "autostart"}, false},
      {{"app", "-autostart"}, false},
      {{"app", " --autostart"}, false},
      {{"app", "\xff\xfe", "--autostart"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_autostart(static_cast<int>(c.argv.size()), c.argv.data()), c.expected)
        << (c.argv.size() > 1 ? c.argv[1] : c.argv[0]);
  }
}

TEST(ContentPolicy, OwnOriginOnlyWithBothServiceOriginsAndNoEasyExits) {
  auto csp = content_security_policy("https://releases.example.com/antivirus/latest.json",
                                     "https://Account.Example.com:443/api");
  ASSERT_TRUE(csp) << csp.error();
  EXPECT_EQ(*csp,
            "default-src 'self'; img-src 'self'; style-src 'self' 'unsafe-inline'; script-src "
            "'self' 'unsafe-eval'; connect-src 'self' https://releases.example.com "
            "https://account.example.com; base-uri 'none'; form-action 'none'; object-src "
            "'none'; frame-ancestors 'none';");
}

TEST(ContentPolicy, OriginsKeepPortsAndRejectWhatIsNoServiceAddress) {
  EXPECT_EQ(*url_origin("http://127.0.0.1:8765/antivirus/latest.json"), "http://127.0.0.1:8765");
  EXPECT_EQ(*url_origin("https://h.example:8443?x=1"), "https://h.example:8443");
  EXPECT_EQ(*url_origin("http://h.example:80/"), "http://h.example");
  EXPECT_EQ(*url_origin("https://[::1]:9000/x"), "https://[::1]:9000");
  for (const char* bad :
       {"", "releases.example.com/x", "ftp://h.example/", "https:///path",
        "https://user:pw@h.example/", "https://h.example:/x", "https://h.example:80a/",
        "https://h example/", "https://h.example;script-src */"}) {
    EXPECT_FALSE(url_origin(bad)) << bad;
  }
  EXPECT_FALSE(content_security_policy("https://ok.example/x", "https://bad host/"));
}

TEST(UpdateSettings, EndpointIsTheManifestAndTheKeyMustBeAMinisignKey) {
  const std::string key =
      base64(minisign_key_file("Ed" + std::string(8, '\1') + std::string(32, 'k')));
  ASSERT_EQ(key.size(), 152u);
  auto settings = make_update_settings("https://r.example/antivirus/latest.json", key);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->endpoints,
            std::vector<std::string>{"https://r.example/antivirus/latest.json"});
  EXPECT_EQ(settings->public_key, key);
  EXPECT_TRUE(make_update_settings("https://r.example/antivirus/latest.json", ""));

  const std::string bad_keys[] = {
      "not base64!",
      base64("just some text"),
      base64(minisign_key_file("Xy" + std::string(40, 'k'))),
      base64(minisign_key_file("Ed" + std::string(39, 'k'))),
      base64("comment\n" + base64("Ed" + std::string(40, 'k')) + "\n"),
  };
  for (const auto& bad : bad_keys) {
    EXPECT_FALSE(make_update_settings("https://r.example/antivirus/latest.json", bad)) << bad;
  }
  EXPECT_FALSE(make_update_settings("not a url", ""));
}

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
}  // namespace halvorn::desktop
