// halvorn-scan as a user or a script runs it: exit statuses, plain and JSON lines output,
// exclusions, limits, unreadable paths, links, the allow-list, an unreachable service and
// Ctrl+C. The program runs as a child process against a hash-check service on loopback.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "allowlist/allowlist.h"
#include "archive/member_cache.h"
#include "detection/digest_cache.h"
#include "offline_list/local_list.h"
#include "support/archives.h"
#include "support/list_key.h"
#include "support/sandbox.h"
#include "support/threat_server.h"

namespace halvorn::testing {
namespace {

using halvorn::testing::ArchiveKind;
using halvorn::testing::make_archive;
using ::testing::HasSubstr;

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

struct Finished {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

class ScanProgram {
 public:
  // Starts the program with stdout and stderr in files; `uid` drops root first.
  ScanProgram(const fs::path& dir, std::vector<std::string> args,
              std::optional<unsigned> uid = std::nullopt)
      : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
    std::vector<char*> argv;
    args.insert(args.begin(), HALVORN_SCAN_PROGRAM);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      // Opened while still root: the build folder may sit where the other user cannot enter (a
      // checkout in a home folder of mode 0700), and the program is then started by its open file.
      const int program = ::open(argv[0], O_RDONLY | O_CLOEXEC);
      if (program < 0) ::_exit(127);
      if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0))
        ::_exit(126);
      ::fexecve(program, argv.data(), environ);
      ::_exit(127);
    }
  }
  ~ScanProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  Finished wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    Finished f;
    f.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    f.out = read_file(out_);
    f.err = read_file(err_);
    return f;
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
};

// The bytes of standard base64 text (OpenSSL's decoder keeps the padding as zero bytes).
std::string from_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "(not base64)";
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

constexpr const char* kThreat = "pretend malware body\n";

class HalvornScanTest : public SandboxTest {
 protected:
  void SetUp() override {
    tree_ = sandbox().root() / "tree";
    fs::create_directories(tree_ / "sub");
    write_file(tree_ / "a.txt", "harmless a\n");
    write_file(tree_ / "sub" / "b.txt", "harmless b\n");
    server_.set_verdict(sha256_hex(kThreat), "malicious", "Test.Pretend");
    server_.set_verdict(sha256_hex("harmless a\n"), "clean");
  }

  Finished run(std::vector<std::string> args, std::optional<unsigned> uid = std::nullopt) {
    args.insert(args.begin(), {"--url", server_.base_url()});
    ScanProgram program(sandbox().root(), std::move(args), uid);
    return program.wait();
  }

  // Every digest the service was asked about, over all requests.
  std::vector<std::string> asked() const {
    std::vector<std::string> all;
    for (const auto& r : server_.requests()) {
      for (auto& d : r.digests()) all.push_back(d);
    }
    return all;
  }

  fs::path tree_;
  ThreatServer server_;
};

TEST_F(HalvornScanTest, ExitStatusAndOneLinePerDetection) {
  // Nothing found: 0, nothing on stdout.
  Finished clean = run({tree_.string()});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, "");
  EXPECT_EQ(server_.request_count(), 1u);  // one batch for the whole tree

  write_file(tree_ / "sub" / "evil.bin", kThreat);
  write_file(tree_ / "evil copy", kThreat);
  Finished found = run({tree_.string()});
  EXPECT_EQ(found.status, 1) << found.err;
  EXPECT_THAT(found.out, HasSubstr((tree_ / "sub" / "evil.bin").string() + ": Test.Pretend\n"));
  EXPECT_THAT(found.out, HasSubstr((tree_ / "evil copy").string() + ": Test.Pretend\n"));
  EXPECT_THAT(found.err, HasSubstr("2 threat(s)"));

  // A relative path is reported in full.
  Finished relative = run({"--quiet", fs::relative(tree_ / "evil copy").string()});
  EXPECT_EQ(relative.status, 1);
  EXPECT_EQ(relative.out, (tree_ / "evil copy").string() + ": Test.Pretend\n");
  EXPECT_EQ(relative.err, "");
}

// A threat inside an archive is printed as the archive's path with the member's; the JSON line
// keeps the path a script acts on (the archive) and the member apart.
TEST_F(HalvornScanTest, ArchivesAreLookedIntoUnlessTurnedOff) {
  const std::string inner = make_archive(ArchiveKind::kZip, {{"setup.exe", kThreat}});
  const fs::path zip = tree_ / "bundle.zip";
  write_file(zip, make_archive(ArchiveKind::kZip, {{"tools/inner.zip", inner}}));
  const std::string arrow = " \xE2\x80\xBA ";

  Finished plain = run({tree_.string()});
  EXPECT_EQ(plain.status, 1) << plain.err;
  EXPECT_EQ(plain.out,
            zip.string() + arrow + "tools/inner.zip" + arrow + "setup.exe: Test.Pretend\n");

  Finished json = run({"--json", tree_.string()});
  auto lines = json_lines(json.out);
  ASSERT_EQ(lines.size(), 2u) << json.out;
  EXPECT_EQ(lines[0]["path"], zip.string());
  EXPECT_EQ(lines[0]["member"], "tools/inner.zip" + arrow + "setup.exe");
  EXPECT_EQ(lines[0]["sha256"], sha256_hex(read_file(zip)));
  EXPECT_EQ(lines[1]["archives"], 1);
  EXPECT_EQ(lines[1]["archive_members"], 2);

  Finished off = run({"--no-archives", tree_.string()});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "");

  // What a limit leaves out is never a clean result.
  Finished shallow = run({"--archive-depth", "1", tree_.string()});
  EXPECT_EQ(shallow.status, 2) << shallow.err;
  EXPECT_EQ(shallow.out, "");
  EXPECT_THAT(shallow.err, HasSubstr("1 archive member not checked: archives nested too deeply\n"));

  Finished bad_depth = run({"--archive-depth", "0", tree_.string()});
  EXPECT_EQ(bad_depth.status, 2);
}

// A repeat scan takes what unchanged archives hold from the digest cache and unpacks none of
// them, yet reports exactly what the first scan did: the threat inside, and every member it
// could not check. An entry that fails its seal is never used.
TEST_F(HalvornScanTest, ARepeatScanDoesNotUnpackUnchangedArchives) {
  const fs::path bundle = tree_ / "bundle.zip";
  write_file(bundle, make_archive(ArchiveKind::kZip, {{"tools/setup.exe", kThreat}, {"r", "hi"}}));
  write_file(tree_ / "locked.zip",
             halvorn::testing::make_encrypted_zip({{"a", "1"}, {"b", "2"}}, "aes256"));
  const std::string zip = make_archive(ArchiveKind::kZip, {{"a.exe", std::string(5000, 'a')}});
  write_file(tree_ / "cut.zip", zip.substr(0, zip.size() / 2));
  // The cache keeps nothing of a file changed in its last clock ticks.
  for (const auto& e : fs::recursive_directory_iterator(tree_)) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    while (std::chrono::system_clock::now() <
           std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                 std::chrono::milliseconds(1100))) {
      std::this_thread::yield();
    }
  }
  const auto scan = [&] {
    Finished done = run({"--json", tree_.string()});
    EXPECT_EQ(done.status, 1) << done.err;
    auto lines = json_lines(done.out);
    EXPECT_EQ(lines.size(), 2u) << done.out;
    return lines;
  };
  const auto first = scan();
  const auto repeat = scan();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(repeat.size(), 2u);
  EXPECT_EQ(first[1]["archives"], 3);
  EXPECT_EQ(first[1]["archives_from_cache"], 0);
  EXPECT_EQ(repeat[1]["archives_from_cache"], 3) << "none unpacked again";
  EXPECT_EQ(repeat[0], first[0]) << "the same threat, named by archive and member";
  for (const char* same : {"archives", "archive_members", "archive_members_not_checked"}) {
    EXPECT_EQ(repeat[1][same], first[1][same]) << same;
  }
  EXPECT_EQ(first[1]["archive_members_not_checked"]["encrypted"], 2);
  EXPECT_GE(first[1]["archive_members_not_checked"]["damaged"], 1);

  // A changed archive is unpacked again.
  write_file(bundle, make_archive(ArchiveKind::kZip, {{"tools/other.exe", kThreat}}));
  const auto changed = scan();
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0]["member"], "tools/other.exe");
  EXPECT_EQ(changed[1]["archives_from_cache"], 2);

  // Sealed under another key, an entry claims the bundle holds nothing: it fails its seal, the
  // cache is discarded and the bundle unpacked again.
  {
    halvorn::DigestCache forger(halvorn::default_digest_cache_file(),
                                sandbox().root() / "forger.key");
    halvorn::ArchiveContents clean;
    clean.opened = true;
    halvorn::store_archive_contents(forger, sha256_hex(read_file(bundle)), halvorn::ArchiveLimits{},
                                    clean);
    ASSERT_TRUE(forger.save().ok());
  }
  const auto forged = scan();
  ASSERT_EQ(forged.size(), 2u);
  EXPECT_EQ(forged[0], changed[0]);
  EXPECT_EQ(forged[1]["archive_members_not_checked"], changed[1]["archive_members_not_checked"]);
}

TEST_F(HalvornScanTest, JsonLinesAndTheDigestCache) {
  write_file(tree_ / "evil.bin", kThreat);
  Finished first = run({"--json", "-j", "2", tree_.string()});
  ASSERT_EQ(first.status, 1) << first.err;
  auto lines = json_lines(first.out);
  ASSERT_EQ(lines.size(), 2u) << first.out;
  EXPECT_EQ(lines[0]["type"], "detection");
  EXPECT_EQ(lines[0]["path"], (tree_ / "evil.bin").string());
  EXPECT_EQ(lines[0]["name"], "Test.Pretend");
  EXPECT_EQ(lines[0]["sha256"], sha256_hex(kThreat));
  const auto& summary = lines[1];
  EXPECT_EQ(summary["type"], "summary");
  EXPECT_EQ(summary["outcome"], "completed");
  EXPECT_EQ(summary["files"], 3);
  EXPECT_EQ(summary["threats"], 1);
  EXPECT_EQ(summary["exit_status"], 1);
  EXPECT_EQ(summary["cache_hits"], 0);

  // Unchanged files come from the cache; the verdicts are asked again.
  Finished repeat = run({"--json", tree_.string()});
  auto again = json_lines(repeat.out);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["cache_hits"], 3);
  EXPECT_EQ(server_.request_count(), 2u);

  Finished uncached = run({"--json", "--no-cache", tree_.string()});
  EXPECT_EQ(json_lines(uncached.out).back()["cache_hits"], 0);
}

TEST_F(HalvornScanTest, HostileNamesCannotForgeTheOutput) {
  fs::remove_all(tree_);
  fs::create_directories(tree_);
  struct Name {
    std::string name;
    std::string shown;  // as the line shows it after the tree's path
  };
  const std::vector<Name> names{
      {"hide\x1b[8m.bin", R"(/hide\u{1b}[8m.bin")"},                    // hides the rest
      {"erase\x1b[2K\x1b[1A.bin", R"(/erase\u{1b}[2K\u{1b}[1A.bin")"},  // erases the line above
      {"evil\nclean.txt: Clean", R"(/evil\nclean.txt: Clean")"},        // a line of its own
      {"\xFF.bin", R"(/\xFF.bin")"},                                    // two names that read
      {"\xFE.bin", R"(/\xFE.bin")"},                                    // the same as text
  };
  for (const auto& n : names) write_file(tree_ / n.name, kThreat);
  const fs::path gone = tree_ / "gone\x1b[2K";

  Finished plain = run({tree_.string(), gone.string()});
  EXPECT_EQ(plain.status, 1) << plain.err;
  const std::string lines_out = "\n" + plain.out;
  for (const auto& n : names) {
    EXPECT_THAT(lines_out, HasSubstr("\n\"" + tree_.string() + n.shown + ": Test.Pretend\n"));
  }
  // One line per detection, and no control byte but their ends.
  EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 5);
  for (char c : plain.out + plain.err) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
  }
  EXPECT_THAT(plain.err, HasSubstr("cannot read: \"" + tree_.string() + R"(/gone\u{1b}[2K")"));

  Finished json = run({"--json", tree_.string(), gone.string()});
  const auto lines = json_lines(json.out);
  ASSERT_EQ(lines.size(), 6u) << json.out;
  std::set<std::string> exact;
  std::map<std::string, std::set<std::string>> by_text;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string bytes = from_base64(lines[i]["path_bytes"]);
    exact.insert(bytes);
    by_text[lines[i]["path"]].insert(bytes);
  }
  std::set<std::string> expected;
  for (const auto& n : names) expected.insert((tree_ / n.name).string());
  EXPECT_EQ(exact, expected);
  // The two names that are not UTF-8 share their text and keep their bytes apart.
  EXPECT_EQ(by_text.size(), 4u);
  const auto& summary = lines[5];
  ASSERT_EQ(summary["unreadable_path_bytes"].size(), 1u);
  EXPECT_EQ(from_base64(summary["unreadable_path_bytes"][0]), gone.string());
}

TEST_F(HalvornScanTest, ExclusionsAndSizeLimitLeaveFilesUnread) {
  fs::create_directories(tree_ / "skip");
  write_file(tree_ / "skip" / "evil.bin", kThreat);
  write_file(tree_ / "evil.tmp", kThreat);
  write_file(tree_ / "sub" / "big.bin", std::string(64 * 1024, 'x'));
  Finished r =
      run({"--json", "--exclude", "*.tmp", "-x", "skip", "--max-size", "1K", tree_.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto summary = json_lines(r.out).back();
  EXPECT_EQ(summary["excluded"], 2);
  EXPECT_EQ(summary["over_size"], 1);
  EXPECT_EQ(summary["files"], 2);
  EXPECT_THAT(asked(), ::testing::Not(::testing::Contains(sha256_hex(kThreat))));

  Finished bad = run({"--max-size", "lots", tree_.string()});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("--max-size"));
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(HalvornScanTest, UnreadablePathsAreNamedAndGiveStatusTwo) {
  write_file(tree_ / "locked.bin", kThreat);
  fs::permissions(tree_ / "locked.bin", fs::perms::none);
  fs::create_directories(tree_ / "closed");
  write_file(tree_ / "closed" / "inside.bin", kThreat);
  fs::permissions(tree_ / "closed", fs::perms::owner_all);
  // The unprivileged user may walk the rest of the tree.
  fs::permissions(sandbox().root(), fs::perms::all);
  fs::permissions(tree_, fs::perms::all);
  fs::permissions(tree_ / "sub", fs::perms::all);
  const std::string missing = (tree_ / "no such file").string();

  Finished r = run({"--no-cache", tree_.string(), missing}, 65534);
  ASSERT_NE(r.status, 126) << "could not drop root";
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("cannot read: " + (tree_ / "locked.bin").string()));
  EXPECT_THAT(r.err, HasSubstr("cannot read: " + (tree_ / "closed").string()));
  EXPECT_THAT(r.err, HasSubstr("cannot read: " + missing));

  // A threat found among unreadable files still says "threats found".
  write_file(tree_ / "sub" / "evil.bin", kThreat);
  fs::permissions(tree_ / "sub" / "evil.bin", fs::perms::all);
  Finished both = run({"--no-cache", "--json", tree_.string()}, 65534);
  EXPECT_EQ(both.status, 1) << both.err;
  EXPECT_EQ(json_lines(both.out).back()["unreadable"].size(), 2u);
}

TEST_F(HalvornScanTest, LinksAndSpecialFilesInsideFoldersAreNotFollowed) {
  const fs::path outside = sandbox().root() / "outside";
  fs::create_directories(outside);
  write_file(outside / "evil.bin", kThreat);
  fs::create_symlink(outside / "evil.bin", tree_ / "link-to-evil");
  fs::create_directory_symlink(outside, tree_ / "link-to-folder");
  ASSERT_EQ(::mkfifo((tree_ / "pipe").c_str(), 0600), 0);  // would block a reader forever

  Finished r = run({"--json", tree_.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json_lines(r.out).back()["files"], 2);

  // A link the user names is followed.
  Finished named = run({"--quiet", (tree_ / "link-to-evil").string()});
  EXPECT_EQ(named.status, 1);
}

TEST_F(HalvornScanTest, AllowedFilesArePassedOverUnlessAsked) {
  write_file(tree_ / "evil.bin", kThreat);
  AllowList list(allowlist_path());
  ASSERT_TRUE(
      list.add(AllowEntry{sha256_hex(kThreat), "Test.Pretend", "x", "2026-01-01T00:00:00Z"}));

  Finished allowed = run({"--json", tree_.string()});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(json_lines(allowed.out).back()["allowed"], 1);

  Finished all = run({"--quiet", "--ignore-allowlist", tree_.string()});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.out, (tree_ / "evil.bin").string() + ": Test.Pretend\n");
}

TEST_F(HalvornScanTest, ServiceTroubleGivesStatusTwo) {
  std::string closed_url;
  {
    ThreatServer gone;
    closed_url = gone.base_url();
  }
  write_file(tree_ / "evil.bin", kThreat);
  ScanProgram unreachable(sandbox().root(), {"--url", closed_url, "--json", tree_.string()});
  Finished r = unreachable.wait();
  EXPECT_EQ(r.status, 2);
  const auto summary = json_lines(r.out).back();
  EXPECT_EQ(summary["outcome"], "failed");
  EXPECT_FALSE(summary["error"].get<std::string>().empty());

  server_.set_handler([](const RecordedRequest&) { return Reply::status_only(500); });
  Finished broken = run({tree_.string()});
  EXPECT_EQ(broken.status, 2);
  EXPECT_THAT(broken.err, HasSubstr("could not be checked"));
}

// --offline asks the service nothing: the app's copy of the list names the threat and its date;
// without a copy nothing was checked.
TEST_F(HalvornScanTest, OfflineChecksAgainstTheAppsCopyOfTheListOnly) {
  write_file(tree_ / "evil.bin", kThreat);
  const TestListKey key;
  write_file(sandbox().root() / "list.pub", key.public_file());
  const std::vector<std::string> args{"--offline", "--json", "--list-key",
                                      (sandbox().root() / "list.pub").string(), tree_.string()};
  const auto prefix = std::stoull(sha256_hex(kThreat).substr(0, 16), nullptr, 16);
  LocalKnownList copy(default_known_list_file(), key.pub);
  ASSERT_TRUE(copy.take_snapshot(
      known_list::Publisher(known_list::make_contents({{prefix, "Test.Offline"}}), 3)
          .snapshot(1'765'000'000, known_list::kComplete, key.sign())));

  Finished found = run(args);
  EXPECT_EQ(found.status, 1) << found.err;
  const auto lines = json_lines(found.out);
  ASSERT_EQ(lines.size(), 2u) << found.out;
  EXPECT_EQ(lines[0]["name"], "Test.Offline (matched offline, list of 2025-12-06)");
  EXPECT_EQ(lines[1]["offline_list"], "2025-12-06");
  EXPECT_EQ(lines[1]["files"], 3);
  EXPECT_EQ(server_.request_count(), 0u);

  fs::remove(default_known_list_file());
  Finished none = run(args);
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(json_lines(none.out).back()["error"].get<std::string>(), HasSubstr("no copy"));
  EXPECT_EQ(server_.request_count(), 0u);
}

// Private mode set in the app holds for the command line too: the service hears nothing; a list
// the service declared complete calls the other files clean, one not declared complete leaves
// them unchecked.
TEST_F(HalvornScanTest, PrivateModeFromTheSettingsSendsNoDigest) {
  write_file(tree_ / "evil.bin", kThreat);
  const TestListKey key;
  write_file(sandbox().root() / "list.pub", key.public_file());
  ASSERT_TRUE(SettingsFile().set_private_mode(true));
  const std::vector<std::string> args{"--json", "--list-key",
                                      (sandbox().root() / "list.pub").string(), tree_.string()};
  // A threat found sets the status either way; the summary tells whether the rest was checked.
  struct Case {
    const char* what;
    std::uint32_t flags;
    const char* outcome;
  };
  for (const Case c :
       {Case{"complete", known_list::kComplete, "completed"}, Case{"not complete", 0, "failed"}}) {
    SCOPED_TRACE(c.what);
    LocalKnownList copy(default_known_list_file(), key.pub);
    ASSERT_TRUE(copy.take_snapshot(key.snapshot({{sha256_hex(kThreat), "Test.Listed"}}, c.flags)));
    Finished r = run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    const auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["name"], "Test.Listed (matched by the local list of 2025-12-06)");
    EXPECT_EQ(lines[1]["outcome"], c.outcome);
    if (lines[1].contains("error")) {
      EXPECT_THAT(lines[1]["error"].get<std::string>(), HasSubstr("no complete known-bad list"));
    }
    EXPECT_EQ(server_.request_count(), 0u);
  }
}

TEST_F(HalvornScanTest, InterruptStopsAtOnceWithASummary) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "plain");
    Reply hold;
    hold.never_answer = true;
    server_.enqueue(hold);
    const std::size_t before = server_.request_count();
    std::vector<std::string> args{"--url", server_.base_url(), tree_.string()};
    if (json) args.push_back("--json");
    ScanProgram program(sandbox().root(), args);
    // Interrupt while it waits for the service, the part that cannot be stopped from inside.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server_.request_count() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(server_.request_count(), before);
    program.signal(SIGINT);
    Finished r = program.wait();
    EXPECT_EQ(r.status, 2) << r.err;
    if (json) {
      const auto summary = json_lines(r.out).back();
      EXPECT_EQ(summary["outcome"], "interrupted");
      EXPECT_EQ(summary["files"], 2);
    } else {
      EXPECT_THAT(r.err, HasSubstr("interrupted after"));
    }
  }
}

}  // namespace
}  // namespace halvorn::testing
