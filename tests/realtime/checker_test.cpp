// The per-change procedure, driven with a fake clock and fake collaborators: every call it makes
// is written to one trace, so the tests read the order of steps directly.

#include "realtime/checker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kQuarantine = "/home/ann/.config/HalvornAntivirus/Quarantine";
const std::string kDigest(64, 'a');

ThreatApiResult result_with(std::string verdict, std::optional<std::string> signature_name) {
  ThreatApiResult r;
  r.sha256 = kDigest;
  r.verdict = std::move(verdict);
  if (signature_name) r.signature = ThreatApiSignature{"id-1", *signature_name, "fam", "cat", "high"};
  return r;
}

class FakeWorld {
 public:
  bool enabled = true;
  CheckerClock::time_point now = CheckerClock::time_point{} + 1h;
  std::vector<std::string> trace;
  // Digest per path; paths not listed cannot be read.
  std::map<std::string, std::string> digests;
  Result<std::optional<ThreatApiResult>> lookup_answer = std::optional<ThreatApiResult>{};
  int lookups = 0;
  bool sleep_moves_clock = true;

  void advance(std::chrono::milliseconds d) { now += d; }

  CheckerDeps deps() {
    CheckerDeps d;
    d.enabled = [this] { return enabled; };
    d.now = [this] { return now; };
    d.sleep = [this](std::chrono::milliseconds ms) {
      trace.push_back("sleep " + std::to_string(ms.count()));
      if (sleep_moves_clock) now += ms;
    };
    d.hash = [this](const fs::path& p) -> std::optional<std::string> {
      trace.push_back("hash " + p.native());
      auto it = digests.find(p.native());
      if (it == digests.end()) return std::nullopt;
      return it->second;
    };
    d.lookup = [this](const std::string& sha) {
      ++lookups;
      trace.push_back("lookup " + sha.substr(0, 4));
      return lookup_answer;
    };
    d.emit = [this](const std::string& name, const OrderedJson& payload) {
      trace.push_back("emit " + name + " " + payload.dump());
    };
    d.notify = [this](const std::string& title, const std::string& body) {
      trace.push_back("notify " + title + " | " + body);
    };
    return d;
  }
};

class CheckerTest : public ::testing::Test {
 protected:
  FakeWorld world;
  testing::LogRecorder logs;
  RealtimeChecker checker{kQuarantine, world.deps()};

  void handle(ChangeKind kind, const fs::path& path) { checker.handle({kind, {path}}); }
};

TEST_F(CheckerTest, DetectionGoesThroughEveryStepInOrder) {
  world.digests["/home/ann/Downloads/setup.run"] = kDigest;
  world.lookup_answer = std::optional<ThreatApiResult>(result_with("malicious", "Trojan.Gen"));

  handle(ChangeKind::kCreate, "/home/ann/Downloads/setup.run");

  EXPECT_EQ(world.trace, (std::vector<std::string>{
                             R"(emit realtime_file_event {"file":"/home/ann/Downloads/setup.run","event":"create"})",
                             "sleep 20",
                             "hash /home/ann/Downloads/setup.run",
                             "lookup aaaa",
                             R"(emit realtime_threat_detected {"threats":[["Trojan.Gen","/home/ann/Downloads/setup.run"]]})",
                             "notify Halvorn Antivirus | Real-time protection blocked: /home/ann/Downloads/setup.run",
                         }));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(CheckerTest, SwitchedOffDoesNothingAndRemembersNothing) {
  world.enabled = false;
  world.digests["/home/ann/Desktop/a.exe"] = kDigest;
  handle(ChangeKind::kCreate, "/home/ann/Desktop/a.exe");
  EXPECT_TRUE(world.trace.empty());
  EXPECT_EQ(checker.recent_table_size(), 0u);

  // Switched back on: the earlier change is not looked at again, the next one is checked.
  world.enabled = true;
  handle(ChangeKind::kModify, "/home/ann/Desktop/a.exe");
  EXPECT_EQ(world.lookups, 1);
}

TEST_F(CheckerTest, QuarantineFolderIsComparedByWholeComponents) {
  struct Case {
    fs::path path;
    bool ignored;
  };
  const std::string q = kQuarantine.native();
  const std::vector<Case> cases = {
      {kQuarantine, true},
      {q + "/", true},
      {q + "/invoice.pdf", true},
      {q + "/deep/er/x.bin", true},
      {q + "//./invoice.pdf", true},
      {q + "Old/invoice.pdf", false},  // a sibling whose name only starts the same
      {q + ".bak", false},
      {kQuarantine.parent_path(), false},
      {"/home/ann/Downloads/Quarantine/x", false},
  };
  for (const Case& c : cases) {
    world.trace.clear();
    handle(ChangeKind::kModify, c.path);
    EXPECT_EQ(world.trace.empty(), c.ignored) << c.path;
  }
}

TEST_F(CheckerTest, OnlyAnyCreateAndModifyAreChecked) {
  struct Case {
    ChangeKind kind;
    const char* name;
    bool checked;
  };
  const std::vector<Case> cases = {
      {ChangeKind::kAny, "any", true},         {ChangeKind::kCreate, "create", true},
      {ChangeKind::kModify, "modify", true},   {ChangeKind::kAccess, "other", false},
      {ChangeKind::kRemove, "remove", false},  {ChangeKind::kOther, "other", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    world.trace.clear();
    const std::string path = "/home/ann/Desktop/f" + std::to_string(n++);
    handle(c.kind, path);
    ASSERT_FALSE(world.trace.empty());
    EXPECT_EQ(world.trace[0], "emit realtime_file_event {\"file\":\"" + path + "\",\"event\":\"" +
                                  c.name + "\"}");
    if (c.checked) {
      EXPECT_EQ(world.trace, (std::vector<std::string>{world.trace[0], "sleep 20", "hash " + path}));
    } else {
      EXPECT_EQ(world.trace.size(), 1u) << c.name;
    }
  }
  EXPECT_EQ(checker.recent_table_size(), 3u);
}

TEST_F(CheckerTest, RepeatsWithinTwoSecondsAreSkippedAfterTheSleep) {
  const std::string path = "/home/ann/Documents/report.doc";
  world.digests[path] = kDigest;

  // Five writes within one second: five notices and five sleeps, one lookup.
  for (int i = 0; i < 5; ++i) {
    handle(ChangeKind::kModify, path);
    world.advance(180ms);
  }
  EXPECT_EQ(world.lookups, 1);
  EXPECT_EQ(std::count(world.trace.begin(), world.trace.end(), "sleep 20"), 5);

  world.advance(3s);
  handle(ChangeKind::kModify, path);
  EXPECT_EQ(world.lookups, 2);
}

TEST_F(CheckerTest, WindowIsMeasuredFromTheLastLetThroughAfterItsSleep) {
  const std::string path = "/home/ann/Downloads/x.zip";
  world.digests[path] = kDigest;
  handle(ChangeKind::kCreate, path);  // let through at +20 ms
  world.advance(1980ms);              // after its own sleep the next one reads exactly 2 s later
  handle(ChangeKind::kModify, path);
  EXPECT_EQ(world.lookups, 2);

  world.advance(1979ms);  // 1.999 s after the second: still a repeat
  handle(ChangeKind::kModify, path);
  EXPECT_EQ(world.lookups, 2);
}

TEST_F(CheckerTest, CreateThenModifyWithinTheWindowIsOneCheck) {
  const std::string path = "/home/ann/Downloads/new.bin";
  world.digests[path] = kDigest;
  handle(ChangeKind::kCreate, path);
  world.advance(500ms);
  handle(ChangeKind::kModify, path);
  EXPECT_EQ(world.lookups, 1);
}

TEST_F(CheckerTest, FailedChecksStillCountAsTheLastCheck) {
  const std::string path = "/home/ann/Downloads/a.bin";
  world.digests[path] = kDigest;
  world.lookup_answer = make_error("API request error: Could not connect to server");

  handle(ChangeKind::kCreate, path);
  EXPECT_EQ(logs.err(), (std::vector<std::string>{"[Realtime] API error for " + path +
                                                  ": API request error: Could not connect to server"}));
  world.advance(1s);
  handle(ChangeKind::kModify, path);
  EXPECT_EQ(world.lookups, 1);
  EXPECT_EQ(logs.err().size(), 1u);

  // A file that cannot be hashed is silent, and also held off for the window.
  const std::string gone = "/home/ann/Downloads/gone.bin";
  handle(ChangeKind::kCreate, gone);
  world.advance(1s);
  handle(ChangeKind::kModify, gone);
  EXPECT_EQ(std::count(world.trace.begin(), world.trace.end(), "hash " + gone), 1);
  EXPECT_EQ(logs.err().size(), 1u);
}

TEST_F(CheckerTest, VerdictsThatAreNoThreat) {
  const std::string path = "/home/ann/Downloads/a.bin";
  world.digests[path] = kDigest;
  struct Case {
    Result<std::optional<ThreatApiResult>> answer;
    const char* detection;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {std::optional<ThreatApiResult>{}, nullptr},  // the service does not know the digest
      {std::optional<ThreatApiResult>(result_with("clean", std::nullopt)), nullptr},
      {std::optional<ThreatApiResult>(result_with("malicious", std::nullopt)), "Unknown threat"},
      {std::optional<ThreatApiResult>(result_with("suspicious", "")), ""},
  };
  for (const Case& c : cases) {
    world.trace.clear();
    world.advance(3s);
    world.lookup_answer = c.answer;
    handle(ChangeKind::kModify, path);
    const bool detected = std::any_of(world.trace.begin(), world.trace.end(), [](const std::string& s) {
      return s.starts_with("emit realtime_threat_detected");
    });
    EXPECT_EQ(detected, c.detection != nullptr);
    if (c.detection) {
      EXPECT_EQ(world.trace[4], std::string(R"(emit realtime_threat_detected {"threats":[[")") +
                                    c.detection + "\",\"" + path + "\"]]}");
    }
  }
  EXPECT_TRUE(logs.err().empty());
}

TEST_F(CheckerTest, TestFileRuleNeedsNoHashNorService) {
  const std::string path = "/home/ann/Documents/halvorn-test.bin";
  handle(ChangeKind::kCreate, path);
  EXPECT_EQ(world.trace, (std::vector<std::string>{
                             R"(emit realtime_file_event {"file":")" + path + R"(","event":"create"})",
                             "sleep 20",
                             R"(emit realtime_threat_detected {"threats":[["Halvorn.Test.FileNameRule",")" +
                                 path + R"("]]})",
                             "notify Halvorn Antivirus | Real-time protection blocked: " + path,
                         }));
}

TEST_F(CheckerTest, NonUtf8PathIsShownWithReplacementButHashedByItsBytes) {
  const std::string raw = std::string("/home/ann/Downloads/bad\xff") + "name.bin";
  const std::string shown = "/home/ann/Downloads/bad\xEF\xBF\xBDname.bin";
  world.digests[raw] = kDigest;
  world.lookup_answer = make_error("API returned HTTP 503 Service Unavailable");
  handle(ChangeKind::kCreate, raw);

  ASSERT_GE(world.trace.size(), 3u);
  EXPECT_EQ(world.trace[0], R"(emit realtime_file_event {"file":")" + shown + R"(","event":"create"})");
  EXPECT_EQ(world.trace[2], "hash " + raw);
  EXPECT_EQ(logs.err(), (std::vector<std::string>{"[Realtime] API error for " + shown +
                                                  ": API returned HTTP 503 Service Unavailable"}));

  // The table is keyed by the shown text: another byte that also turns into U+FFFD is a repeat.
  const std::string other_raw = std::string("/home/ann/Downloads/bad\xfe") + "name.bin";
  world.advance(500ms);
  handle(ChangeKind::kModify, other_raw);
  EXPECT_EQ(world.lookups, 1);
}

TEST_F(CheckerTest, UsesTheLastPathAndIgnoresEventsWithoutOne) {
  checker.handle({ChangeKind::kModify, {}});
  EXPECT_TRUE(world.trace.empty());

  checker.handle({ChangeKind::kModify, {"/home/ann/Desktop/old.txt", "/home/ann/Desktop/new.txt"}});
  ASSERT_FALSE(world.trace.empty());
  EXPECT_EQ(world.trace[0],
            R"(emit realtime_file_event {"file":"/home/ann/Desktop/new.txt","event":"modify"})");

  // The last path decides about the quarantine folder too.
  world.trace.clear();
  checker.handle({ChangeKind::kModify, {"/home/ann/Desktop/x", kQuarantine / "x"}});
  EXPECT_TRUE(world.trace.empty());
}

TEST_F(CheckerTest, TableIsPrunedOnlyPastTwoHundredFiftySixEntries) {
  world.sleep_moves_clock = false;
  for (int i = 0; i < 256; ++i) handle(ChangeKind::kCreate, "/d/old" + std::to_string(i));
  EXPECT_EQ(checker.recent_table_size(), 256u);

  // Pruning removes entries older than two seconds only, and only once the table is past 256.
  world.advance(2s);
  handle(ChangeKind::kCreate, "/d/new0");
  EXPECT_EQ(checker.recent_table_size(), 257u);
  world.advance(1ms);
  handle(ChangeKind::kCreate, "/d/new1");
  EXPECT_EQ(checker.recent_table_size(), 2u);

  for (int i = 0; i < 300; ++i) handle(ChangeKind::kCreate, "/d/fresh" + std::to_string(i));
  EXPECT_EQ(checker.recent_table_size(), 302u);
}

TEST_F(CheckerTest, FailingSinksDoNotStopTheCheck) {
  CheckerDeps deps = world.deps();
  int notified = 0;
  deps.emit = [](const std::string&, const OrderedJson&) { throw std::runtime_error("page gone"); };
  deps.notify = [&](const std::string&, const std::string&) {
    ++notified;
    throw std::runtime_error("no notification daemon");
  };
  RealtimeChecker throwing(kQuarantine, deps);
  EXPECT_NO_THROW(throwing.handle({ChangeKind::kCreate, {"/home/ann/Desktop/halvorn-test.bin"}}));
  EXPECT_EQ(notified, 1);
}

}  // namespace
}  // namespace halvorn
