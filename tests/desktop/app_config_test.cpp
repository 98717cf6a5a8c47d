/*
 * Checks how the desktop app derives its start-up settings from plain inputs: the autostart flag
 * from argv, the content policy from two service addresses, and the updater settings from a
 * manifest address and a public key. Each test calls one free function and compares the whole
 * result, so any change in wording or order shows. The two helpers build key text in the nested
 * form that the updater settings take, so that a test can spoil one layer at a time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/app_config.h"
#include "support/sandbox.h"

namespace halvorn::desktop {
namespace {

namespace fs = std::filesystem;
using halvorn::testing::read_file;
using halvorn::testing::write_file;

// Three bytes become four characters, and a remainder is padded with '='. For "Ed" (0x45 0x64) the
// second branch gives indexes 17, 22 and 16, so the result is "RWQ=".
std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because size_t would wrap round for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended, which would set the higher bits
    // of n.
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

// The key bytes are encoded here for the file's second line; callers encode the whole file once
// more to get the setting's value.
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
    // The vector holds no closing null pointer, so the scan has to stop at the given count.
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
            "'self'; connect-src 'self' https://releases.example.com "
            "https://account.example.com; base-uri 'none'; form-action 'none'; object-src "
            "'none'; frame-src 'none'; frame-ancestors 'none';");
}

TEST(ContentPolicy, OriginsKeepPortsAndRejectWhatIsNoServiceAddress) {
  EXPECT_EQ(*url_origin("http://127.0.0.1:8765/antivirus/latest.json"), "http://127.0.0.1:8765");
  EXPECT_EQ(*url_origin("https://h.example:8443?x=1"), "https://h.example:8443");
  EXPECT_EQ(*url_origin("http://h.example:80/"), "http://h.example");
  EXPECT_EQ(*url_origin("https://[::1]:9000/x"), "https://[::1]:9000");
  // The last entry would add a directive of its own to the policy if its host were copied through
  // unchecked.
  for (const char* bad :
       {"", "releases.example.com/x", "ftp://h.example/", "https:///path",
        "https://user:pw@h.example/", "https://h.example:/x", "https://h.example:80a/",
        "https://h example/", "https://h.example;script-src */"}) {
    EXPECT_FALSE(url_origin(bad)) << bad;
  }
  EXPECT_FALSE(content_security_policy("https://ok.example/x", "https://bad host/"));
}

TEST(UpdateSettings, EndpointIsTheManifestAndTheKeyMustBeAMinisignKey) {
  // The key is 2 + 8 + 32 = 42 bytes, or 56 characters encoded. With the 56-byte comment line and
  // the final newline the file has 113 bytes, which encode to 38 groups of four: 152.
  const std::string key =
      base64(minisign_key_file("Ed" + std::string(8, '\1') + std::string(32, 'k')));
  ASSERT_EQ(key.size(), 152u);
  auto settings = make_update_settings("https://r.example/antivirus/latest.json", key);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->endpoints,
            std::vector<std::string>{"https://r.example/antivirus/latest.json"});
  EXPECT_EQ(settings->public_key, key);
  EXPECT_TRUE(make_update_settings("https://r.example/antivirus/latest.json", ""));

  // Each entry fails at a different layer: the outer encoding, the file's shape, the two leading
  // bytes, the length (41 bytes instead of 42), and a first line that lacks the expected comment
  // prefix.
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

}  // namespace
}  // namespace halvorn::desktop
