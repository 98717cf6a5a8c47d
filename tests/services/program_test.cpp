/*
 * Checks how the program reads its options and environment, first by calling the parsing functions
 * directly, then by running the program as a child process. The process tests get their settings
 * through arguments and a map of environment variables, and judge the outcome by exit code,
 * captured output and HTTP answers. An import and a later server run share data only through the
 * folder that XDG_DATA_HOME points to, so the import has to finish first.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "fixture.h"

namespace halvorn::services::testing {
namespace {

// A name missing from the map gives nullopt, while a name set to nothing gives an empty string, so
// lookups can tell unset from empty.
std::optional<std::string> env_of(const std::map<std::string, std::string>& m, const char* name) {
  const auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

TEST(Options, DataFolderFollowsXdgThenHome) {
  // Static storage lets the lambda read the map without a capture; each assignment below changes
  // what the same lookup answers.
  static std::map<std::string, std::string> env;
  auto lookup = [](const char* n) { return env_of(env, n); };
  env = {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}};
  EXPECT_EQ(*default_data_dir(lookup), "/x/data/halvorn-services");
  env = {{"XDG_DATA_HOME", "relative/not/allowed"}, {"HOME", "/home/u"}};
  EXPECT_EQ(*default_data_dir(lookup), "/home/u/.local/share/halvorn-services");
  // Set but empty counts as unset: the lookup returns "", and the path still comes from HOME.
  env = {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}};
  EXPECT_EQ(*default_data_dir(lookup), "/home/u/.local/share/halvorn-services");
}

TEST(Options, CommandLineIsReadOrRefusedWithAReason) {
  // Without a leading command word the options mean serve. A repeated --allow-origin adds to the
  // list in the order given.
  auto serve = parse_command_line({"--port", "0", "--allow-origin", "http://127.0.0.1:5173",
                                   "--allow-origin", "halvorn://app", "--data-dir", "/d"});
  ASSERT_TRUE(serve) << serve.error();
  const auto& s = std::get<ServeOptions>(*serve);
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.allowed_origins,
            (std::vector<std::string>{"http://127.0.0.1:5173", "halvorn://app"}));
  EXPECT_EQ(s.data_dir, "/d");

  // With no --allow-origin the list holds just kAppOrigin; the case above shows that given origins
  // replace it.
  auto defaults = parse_command_line({"serve", "--data-dir", "/d"});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(std::get<ServeOptions>(*defaults).port, kDefaultPort);
  EXPECT_EQ(std::get<ServeOptions>(*defaults).allowed_origins,
            std::vector<std::string>{kAppOrigin});

  // Options may follow the file names: --data-dir and its value are not counted among the two
  // files.
  auto import =
      parse_command_line({"import", "--format", "csv", "a.csv", "b.csv", "--data-dir", "/d"});
  ASSERT_TRUE(import) << import.error();
  EXPECT_EQ(std::get<ImportOptions>(*import).files.size(), 2u);
  EXPECT_EQ(std::get<ImportOptions>(*import).format, ListFormat::Csv);

  struct Bad {
    std::vector<std::string> args;
    const char* message;
  };
  // Each message is a fragment looked for inside the error, so the rest of the wording may change
  // freely. 70000 is refused because ports end at 65535.
  for (const Bad& b :
       std::vector<Bad>{{{"--port", "http"}, "--port wants"},
                        {{"--port", "70000"}, "--port wants"},
                        {{"--port"}, "needs a value"},
                        {{"--allow-origin", "*"}, "--allow-origin wants"},
                        {{"--allow-origin", "https://a.example/path"}, "--allow-origin wants"},
                        {{"--public-url", "ftp://x"}, "--public-url wants"},
                        // It trusted the header from any program on the proxy's machine.
                        {{"--trust-proxy-header"}, "--trusted-proxy ADDR"},
                        {{"--trusted-proxy", "proxy.example"}, "--trusted-proxy wants"},
                        {{"--trusted-proxy", "2001:db8::/64"}, "--trusted-proxy wants"},
                        {{"--bogus"}, "unknown option"},
                        {{"import", "--data-dir", "/d"}, "at least one file"},
                        {{"import", "--format", "xml", "a"}, "--format wants"}}) {
    auto r = parse_command_line(b.args);
    ASSERT_FALSE(r) << b.args[0];
    EXPECT_NE(r.error().find(b.message), std::string::npos) << r.error();
  }
}

TEST(Program, ImportsListsThenServesThemAndStopsOnSigterm) {
  TempDir dir;
  const auto list = dir.path() / "list.csv";
  const std::string digest = sha256_hex("imported");
  std::ofstream(list) << "sha256,name,family,category,severity\n"
                      << digest << ",Imported.Name,Fam,trojan,high\n"
                      << "nothex,x,f,c,s\n";
  const std::map<std::string, std::string> env{{"XDG_DATA_HOME", dir.path().string()}};

  // A refused line does not fail the import: the good one is kept and the exit code stays 0.
  auto imported = run_program({"import", list.string()}, env);
  EXPECT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_NE(imported.out.find("1 line taken, 1 refused"), std::string::npos) << imported.out;
  EXPECT_NE(imported.out.find("list.csv:3: refused: sha256 is not hexadecimal"), std::string::npos)
      << imported.out;

  const auto data = dir.path() / "halvorn-services";
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner alone may enter the
  // folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ChildProcess server({"--port", "0"}, env);
  auto line = server.wait_for_line("[SERVICES] listening on http://127.0.0.1:");
  ASSERT_TRUE(line) << server.stop(SIGKILL).err;
  EXPECT_NE(line->find(data.string()), std::string::npos) << *line;
  const int port = std::stoi(line->substr(line->find("127.0.0.1:") + 10));
  httplib::Client c("127.0.0.1", port);
  auto r = c.Post(kHashCheckPath, check_request({digest}).dump(), "application/json");
  ASSERT_TRUE(r);
  const Json j = body_json(r);
  ASSERT_EQ(j["results"].size(), 1u);
  EXPECT_EQ(j["results"][0]["signature"]["name"], "Imported.Name");

  // Exit code 0 shows the signal was handled, since a process killed by SIGTERM has no normal exit
  // status.
  auto ended = server.stop(SIGTERM);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(ended.out.find("[SERVICES] POST /api/av/v1/hash/check 200"), std::string::npos)
      << ended.out;
}

TEST(Program, RefusesWhatItCannotDoWithAMessageAndAnExitCode) {
  TempDir dir;
  const std::map<std::string, std::string> env{{"XDG_DATA_HOME", dir.path().string()}};
  // A command line that cannot be read exits with 2 and prints the usage; failures while carrying
  // out a valid command, below, exit with 1.
  auto usage = run_program({"--port", "x"}, env);
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.err.find("--port wants"), std::string::npos) << usage.err;
  EXPECT_NE(usage.err.find("Usage:"), std::string::npos);

  auto missing = run_program({"import", (dir.path() / "no-such.csv").string()}, env);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;

  // A second copy on a taken port says so instead of failing silently.
  RunningServices first;
  auto second = run_program({"--port", std::to_string(first.port())}, env);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
}

}  // namespace
}  // namespace halvorn::services::testing
