// Where the quarantine folder lies and which names may be joined to it.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quarantine/quarantine.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

using testing::Sandbox;

TEST(QuarantineRoot, UnderConfigDirAndNeverCreated) {
  Sandbox sandbox;
  sandbox.env().set("XDG_CONFIG_HOME", (sandbox.root() / "cfg").string());
  EXPECT_EQ(quarantine_root(), sandbox.root() / "cfg" / "HalvornAntivirus" / "Quarantine");

  // Without an explicit config dir the home's .config is the base; it is recomputed per call.
  sandbox.env().set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(quarantine_root(), sandbox.home() / ".config" / "HalvornAntivirus" / "Quarantine");

  EXPECT_FALSE(std::filesystem::exists(sandbox.root() / "cfg"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.home() / ".config"));
}

// With no configuration directory and no home at all the folder is relative to the working
// directory. Only a process without HOME and without a user-database entry gets there, so the
// check runs in a child that switches to an unknown user id.
TEST(QuarantineRoot, RelativeWithoutHomeOrConfigDir) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user id with no passwd entry";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(126);
    ::_exit(quarantine_root() == std::filesystem::path("HalvornAntivirus/Quarantine") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 126) GTEST_SKIP() << "could not switch to an unknown user id";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "quarantine_root() was not HalvornAntivirus/Quarantine";
}

TEST(ValidateQuarantineName, AcceptsOneNamePiece) {
  for (const std::string name :
       {"report.pdf", "Invoice.PDF", "...", "a b.txt", "a\\b", ".hidden", "-rf", "\xff\xfe.bin"}) {
    EXPECT_TRUE(validate_quarantine_name(name).ok()) << name;
  }
}

TEST(ValidateQuarantineName, RejectsAnythingThatIsNotOneNameWithTheExactText) {
  for (const std::string& name : std::vector<std::string>{
           "", ".", "..", "/x", "/Invoice.PDF", "a/b", "Downloads/Invoice.PDF", "./a", "a/..",
           "../a", "../Invoice.PDF", "/", "//", "./", "a/../b",
           // Even as one name piece, a "/" would resolve through a link in the folder.
           "a/", "a/.", "a//",
           // A NUL would cut the name at the system call and reach another file.
           std::string("a\0b", 3)}) {
    const Status status = validate_quarantine_name(name);
    ASSERT_FALSE(status.ok()) << name;
    EXPECT_EQ(status.error(), "Invalid quarantine file name") << name;
  }
}

TEST(QuarantineNameOf, FinalComponentOrUnknown) {
  const struct {
    std::string former_path;
    std::string name;
  } cases[] = {
      {"/Users/ann/Downloads/Invoice.PDF", "Invoice.PDF"},
      {"/home/ann/Desktop/setup.pkg", "setup.pkg"},
      {"relative/file", "file"},
      {"file", "file"},
      {"/a/b/", "b"},
      {"/a/b/.", "b"},
      {"/home/ann/.profile", ".profile"},
      {"/", "unknown"},
      {".", "unknown"},
      {"./", "unknown"},
      {"..", "unknown"},
      {"/a/..", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quarantine_name_of(c.former_path), c.name) << c.former_path;
    // Every name it makes must pass the check, or a restore could never find the file.
    EXPECT_TRUE(validate_quarantine_name(c.name).ok()) << c.name;
  }
}

}  // namespace
}  // namespace halvorn
