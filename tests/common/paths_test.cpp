/*
 * Checks how the home, user and config folders are derived from the environment. HOME comes first
 * and the user database second; XDG_CONFIG_HOME replaces the ".config" folder under home only when
 * it is absolute. The fixture's sandbox supplies the environment, which the tests change before
 * each lookup.
 */
#include "common/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "halvorn/runtime_config.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

using testing::SandboxTest;
namespace fs = std::filesystem;

// The expected fallback, read from the real user database; empty when this uid has no entry.
fs::path passwd_home() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? fs::path(pw->pw_dir) : fs::path();
}

class PathsTest : public SandboxTest {};

TEST_F(PathsTest, HomeComesFromHomeVariable) {
  EXPECT_EQ(home_dir(), sandbox().home());
  EXPECT_EQ(user_folder(UserFolder::kDownloads), sandbox().home() / "Downloads");
  EXPECT_EQ(user_folder(UserFolder::kDocuments), sandbox().home() / "Documents");
  EXPECT_EQ(user_folder(UserFolder::kDesktop), sandbox().home() / "Desktop");
}

TEST_F(PathsTest, EmptyOrMissingHomeFallsBackToUserDatabase) {
  // Without a passwd entry the comparisons below would have no folder to expect.
  ASSERT_FALSE(passwd_home().empty());
  for (std::optional<std::string> value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    // An empty string sets HOME to nothing, while nullopt removes it; both must count as having no
    // home.
    sandbox().env().set("HOME", value);
    EXPECT_EQ(home_dir(), passwd_home()) << "HOME=" << value.value_or("<unset>");
    EXPECT_EQ(user_folder(UserFolder::kDesktop), passwd_home() / "Desktop");
  }
}

TEST_F(PathsTest, ConfigDirHonoursOnlyAbsoluteXdgConfigHome) {
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const fs::path fallback = sandbox().home() / ".config";
  const Case cases[] = {
      {"/srv/cfg", "/srv/cfg"},
      {"relative/cfg", fallback},  // relative values are invalid and ignored
      {"", fallback},
      {std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    sandbox().env().set("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(config_dir(), c.expected) << "XDG_CONFIG_HOME=" << c.xdg.value_or("<unset>");
    EXPECT_EQ(halvorn_dir(), c.expected / "HalvornAntivirus");
    EXPECT_EQ(config_path(), c.expected / "HalvornAntivirus" / "runtime_config.json");
  }
}

TEST_F(PathsTest, ConfigPathCreatesNothing) {
  EXPECT_EQ(config_path(), sandbox().settings_file());
  // Working out the path must leave the disk untouched, so the config folder still does not exist.
  EXPECT_FALSE(fs::exists(sandbox().config_home()));
}

// A user with no home anywhere (no HOME, no passwd entry) gets paths relative to the current
// folder. Runs in a child whose uid has no passwd entry.
TEST_F(PathsTest, NoHomeAtAllFallsBackToCurrentFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a uid without a passwd entry";
  // Counts upwards from an arbitrary uid until one has no entry, so the test does not depend on
  // the machine's users.
  uid_t orphan = 54321;
  while (::getpwuid(orphan) != nullptr) ++orphan;
  sandbox().env().set("HOME", std::nullopt);
  sandbox().env().set("XDG_CONFIG_HOME", std::nullopt);

  // Each lookup has its own exit code, so the parent's failure message shows which one still found
  // a folder.
  const int code = testing::run_as_unprivileged_child(
      [] {
        if (home_dir().has_value()) return 11;
        if (config_dir().has_value()) return 12;
        if (user_folder(UserFolder::kDownloads).has_value()) return 13;
        // Normalised first, so a leading "./" does not matter.
        if (config_path().lexically_normal() != fs::path("HalvornAntivirus/runtime_config.json")) {
          return 14;
        }
        return 0;
      },
      orphan);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace halvorn
