// The per-change procedure, driven with a fake clock and fake collaborators: every call it makes
// is written to one trace, so the tests read the order of steps directly.

#include "realtime/checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realtime/fake_world.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeWorld;
using testing::kDigest;
using testing::kQuarantine;
using testing::result_with;

class CheckerTest : public ::testing::Test {
 protected:
  // The functions from deps() hold a pointer to this world, so it is declared before the checker
  // and destroyed after it.
  FakeWorld world;
  testing::LogRecorder logs;
  RealtimeChecker checker{kQuarantine, world.deps()};

  // Sends an event with a single path, the usual case in these tests.
  void handle(ChangeKind kind, const fs::path& path) { checker.handle({kind, {path}}); }
};

// The page hears of the change first, then comes the 20 ms sleep, and after it the hash and the
// lookup. The lookup line shows the first four characters of the digest, hence "aaaa".
TEST_F(CheckerTest, DetectionGoesThroughEveryStepInOrder) {
  world.digests["/home/ann/Downloads/setup.run"] = kDigest;
  world.lookup_answer = std::optional<ThreatApiResult>(result_with("malicious", "Trojan.Gen"));

  handle(ChangeKind::kCreate, "/home/ann/Downloads/setup.run");

  EXPECT_EQ(
      world.trace,
      (std::vector<std::string>{
          R"(emit realtime_file_event {"file":"/home/ann/Downloads/setup.run","event":"create"})",
          "sleep 20",
          "hash /home/ann/Downloads/setup.run",
          "lookup aaaa",
          R"(emit realtime_threat_detected {"threats":[["Trojan.Gen","/home/ann/Downloads/setup.run"]]})",
          "notify Halvorn Antivirus | Threat found by real-time protection: "
          "/home/ann/Downloads/setup.run",
      }));
  EXPECT_TRUE(logs.lines().empty());
}

// A change that arrives while protection is off must leave no entry in the repeat table, or it
// would hold off the first change after switching on.
TEST_F(CheckerTest, SwitchedOffDoesNothingAndRemembersNothing) {
  world.enabled = false;
  world.digests["/home/ann/Desktop/a.exe"] = kDigest;
  handle(ChangeKind::kCreate, "/home/ann/Desktop/a.exe");
  EXPECT_TRUE(world.trace.empty());
  EXPECT_EQ(checker.recent_table_size(), 0u);

  // Switched back on: the earlier change is not looked at again, the next one is checked.
  world.enabled = true;
  // The clock has not moved since the ignored change. Had that one been remembered, this change
  // would fall in its window and make no lookup.
  handle(ChangeKind::kModify, "/home/ann/Desktop/a.exe");
  EXPECT_EQ(world.lookups, 1);
}

// Comparing text by prefix would also catch "QuarantineOld", and comparing raw text would miss a
// doubled slash or a dot component. An ignored path leaves the trace empty, without even the file
// event.
TEST_F(CheckerTest, QuarantineFolderIsComparedByWholeComponents) {
  struct Case {
    fs::path path;
    bool ignored;
  };
  // The cases are appended as text so that trailing and doubled slashes reach the checker as
  // written.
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

// Every kind is shown to the page, but three go on to the sleep and the hash. Access has no name
// of its own there and is shown as "other".
TEST_F(CheckerTest, OnlyAnyCreateAndModifyAreChecked) {
  struct Case {
    ChangeKind kind;
    const char* name;
    bool checked;
  };
  const std::vector<Case> cases = {
      {ChangeKind::kAny, "any", true},        {ChangeKind::kCreate, "create", true},
      {ChangeKind::kModify, "modify", true},  {ChangeKind::kAccess, "other", false},
      {ChangeKind::kRemove, "remove", false}, {ChangeKind::kOther, "other", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    world.trace.clear();
    // A new path per case keeps the repeat rule out of the way.
    const std::string path = "/home/ann/Desktop/f" + std::to_string(n++);
    handle(c.kind, path);
    ASSERT_FALSE(world.trace.empty());
    EXPECT_EQ(world.trace[0],
              "emit realtime_file_event {\"file\":\"" + path + "\",\"event\":\"" + c.name + "\"}");
    if (c.checked) {
      // The path has no digest, so the trace ends at the hash and no lookup follows.
      EXPECT_EQ(world.trace,
                (std::vector<std::string>{world.trace[0], "sleep 20", "hash " + path}));
    } else {
      EXPECT_EQ(world.trace.size(), 1u) << c.name;
    }
  }
  // Kinds that are not checked must not enter the table, or a remove could hold off the check of a
  // file created right after it.
  EXPECT_EQ(checker.recent_table_size(), 3u);
}

// One round is 20 ms of sleep and 180 ms of waiting, so the five changes come 200 ms apart, well
// inside the two seconds after the first.
TEST_F(CheckerTest, RepeatsWithinTwoSecondsAreSkippedAfterTheSleep) {
  const std::string path = "/home/ann/Documents/report.doc";
  world.digests[path] = kDigest;

  // Five writes within one second: five notices and five sleeps, one lookup.
  for (int i = 0; i < 5; ++i) {
    handle(ChangeKind::kModify, path);
    world.advance(180ms);
  }
  EXPECT_EQ(world.lookups, 1);
  // The repeat test comes after the sleep, so a skipped change still sleeps.
  EXPECT_EQ(std::count(world.trace.begin(), world.trace.end(), "sleep 20"), 5);

  world.advance(3s);
  handle(ChangeKind::kModify, path);
  EXPECT_EQ(world.lookups, 2);
}

// The first change is let through at 20 ms. The second arrives at 2000 ms and reads 2020 ms after
// its sleep; exactly two seconds is no longer a repeat. The third reads 4019 ms, 1999 ms after the
// second, and is held. Measuring before the sleep would move these limits.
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

// The window belongs to the path, whatever the kind of change.
TEST_F(CheckerTest, CreateThenModifyWithinTheWindowIsOneCheck) {
  const std::string path = "/home/ann/Downloads/new.bin";
  world.digests[path] = kDigest;
  handle(ChangeKind::kCreate, path);
  world.advance(500ms);
  handle(ChangeKind::kModify, path);
  EXPECT_EQ(world.lookups, 1);
}

// A file that cannot be hashed makes no log line, yet it takes up its window as a checked one
// does. This differs from a failed lookup, which does not hold off the next change.
TEST_F(CheckerTest, UnreadableFileIsSilentAndHeldOffForTheWindow) {
  const std::string gone = "/home/ann/Downloads/gone.bin";
  handle(ChangeKind::kCreate, gone);
  world.advance(1s);
  handle(ChangeKind::kModify, gone);
  EXPECT_EQ(std::count(world.trace.begin(), world.trace.end(), "hash " + gone), 1);
  EXPECT_TRUE(logs.err().empty());
}

// The thread's side of the timers: wake when the checker says, then run what is due.
class TimedCheckerTest : public CheckerTest {
 protected:
  // Plays the timers up to a moment and leaves the clock there. next_due() is asked anew in each
  // round because run_due() may set a further timer, and the loop ends only if run_due() removes
  // or moves what was due.
  void run_until(CheckerClock::time_point until) {
    while (auto due = checker.next_due()) {
      if (*due > until) break;
      // A timer may already be overdue; max keeps the fake clock from going back.
      world.now = std::max(world.now, *due);
      checker.run_due();
    }
    world.now = std::max(world.now, until);
  }
  void run_for(std::chrono::milliseconds d) { run_until(world.now + d); }

  // The trace holds four characters of a digest, so the digests told apart here must differ within
  // those, as "1111" and "2222" do.
  int lookups_of(const std::string& digest) const {
    return static_cast<int>(
        std::count(world.trace.begin(), world.trace.end(), "lookup " + digest.substr(0, 4)));
  }
};

// A change inside the window is not dropped but put off. At the window's end the file is looked at
// as it is then, and a lookup follows only when its content is new.
TEST_F(TimedCheckerTest, ChangeInsideTheWindowIsCheckedWhenTheWindowEnds) {
  const std::string path = "/home/ann/Downloads/setup.run";
  const std::string first(64, '1'), second(64, '2');
  struct Case {
    const char* what;
    std::string content_at_end;  // empty: removed before the window ends
    int second_lookups;
  };
  const std::vector<Case> cases = {
      {"finished with new content", second, 1},
      {"rewritten with the same content", first, 0},
      {"removed again", "", 0},
  };
  for (const Case& c : cases) {
    // A new checker per case, so that no table entry or timer of the case before takes part. The
    // world and its clock are shared.
    RealtimeChecker fresh(kQuarantine, world.deps());
    world.trace.clear();
    world.write(path, first);
    fresh.handle({ChangeKind::kCreate, {path}});
    // Read after handle(), so it includes the 20 ms sleep and is the moment the window starts
    // from.
    const auto first_check = world.now;
    world.advance(400ms);
    if (c.content_at_end.empty()) {
      world.remove(path);
    } else {
      world.write(path, c.content_at_end);
    }
    fresh.handle({ChangeKind::kModify, {path}});
    EXPECT_EQ(lookups_of(first), 1) << c.what;

    // Nothing before the window's end, then one more check of what the file holds then.
    const auto due = fresh.next_due();
    ASSERT_TRUE(due.has_value()) << c.what;
    EXPECT_EQ(*due, first_check + 2s) << c.what;
    // One millisecond early, run_due() must do nothing, even though a timer is set.
    world.now = *due - 1ms;
    fresh.run_due();
    EXPECT_EQ(lookups_of(second) + lookups_of(first), 1) << c.what;
    world.now = *due;
    fresh.run_due();
    // For unchanged content the first lookup is subtracted, so that just a further one would
    // count: 1 - 1 = 0. In the other cases a lookup of the second digest is what counts.
    EXPECT_EQ(c.content_at_end == first ? lookups_of(first) - 1 : lookups_of(second),
              c.second_lookups)
        << c.what;
    // The check at the window's end must not set another timer when nothing has changed since.
    EXPECT_FALSE(fresh.next_due().has_value()) << c.what;
    world.advance(3s);
  }
}

// An early check sees half a file and finds it clean. The change that completes the file falls in
// the window, so the threat is found only if the put-off check reads the file again.
TEST_F(TimedCheckerTest, FinishedContentOfAThreatIsReportedAfterAnEarlyCleanCheck) {
  const std::string path = "/home/ann/Downloads/installer.bin";
  const std::string partial(64, 'b'), finished(64, 'c');
  world.write(path, partial);
  CheckerDeps deps = world.deps();
  // Answers by digest, since the world's single lookup_answer could not give different verdicts
  // for the two contents.
  deps.lookup = [&](const std::string& sha) -> Result<std::optional<ThreatApiResult>> {
    world.trace.push_back("lookup " + sha.substr(0, 4));
    if (sha != finished) return std::optional<ThreatApiResult>(result_with("clean", std::nullopt));
    ThreatApiResult r = result_with("malicious", "Dropper.X");
    r.sha256 = sha;
    return std::optional<ThreatApiResult>(r);
  };
  RealtimeChecker own(kQuarantine, deps);
  own.handle({ChangeKind::kCreate, {path}});  // reported while the writer pauses
  world.advance(1500ms);
  world.write(path, finished);
  own.handle({ChangeKind::kModify, {path}});  // its close
  // Jumps from timer to timer until none is left; no real time passes.
  while (auto due = own.next_due()) {
    world.now = *due;
    own.run_due();
  }
  EXPECT_EQ(world.trace.back(),
            "notify Halvorn Antivirus | Threat found by real-time protection: " + path);
}

// Steady writing must neither cause a lookup per write nor put the check off without end, and the
// content left at the end must be the one looked up last.
TEST_F(TimedCheckerTest, BurstOfWritesMakesOneCheckPerWindowAndEndsOnTheLastContent) {
  const std::string path = "/home/ann/Documents/growing.log";
  std::vector<CheckerClock::time_point> checks;
  CheckerDeps deps = world.deps();
  deps.lookup = [&](const std::string& sha) -> Result<std::optional<ThreatApiResult>> {
    checks.push_back(world.now);
    world.trace.push_back("lookup " + sha);
    return std::optional<ThreatApiResult>{};
  };
  RealtimeChecker own(kQuarantine, deps);
  std::string last;
  for (int i = 0; i < 100; ++i) {  // one write every 80 ms for eight seconds
    // Sixty letters and four digits make 64 characters, from 1000 to 1099, so each write has a
    // digest of its own.
    last = std::string(60, 'd') + std::to_string(1000 + i);
    world.write(path, last);
    own.handle({ChangeKind::kModify, {path}});
    // With the 20 ms sleep inside handle() this makes the 80 ms between writes.
    world.advance(60ms);
    // Runs timers between writes, as the thread would. Without it the checks put off would wait
    // until the writing had ended.
    if (auto due = own.next_due(); due && *due <= world.now) own.run_due();
  }
  while (auto due = own.next_due()) {
    world.now = *due;
    own.run_due();
  }
  ASSERT_FALSE(checks.empty());
  // The last write falls inside a window, so this lookup can come only from a check that was put
  // off.
  EXPECT_EQ(world.trace.back(), "lookup " + last);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const auto window_end = checks[i] + 2s;
    // Counts from check i itself, so the result is at least 1 and the limit of 2 leaves room for
    // one more within two seconds.
    const auto in_window =
        std::count_if(checks.begin() + static_cast<long>(i), checks.end(),
                      [&](CheckerClock::time_point t) { return t < window_end; });
    EXPECT_LE(in_window, 2) << "check " << i;
  }
  // Eight seconds hold four windows of two; the limit of 6 leaves room for the checks at both
  // ends.
  EXPECT_LE(checks.size(), 6u);  // eight seconds of writing: about one check per window
}

TEST_F(TimedCheckerTest, FailedLookupIsRetriedWithGrowingPausesUntilTheServiceAnswers) {
  const std::string path = "/home/ann/Downloads/a.bin";
  world.write(path, kDigest);
  const std::string outage = "API request error: Could not connect to server";
  world.lookup_answer = make_error(outage);
  CheckerDeps deps = world.deps();
  // The last delay is repeated once the list is used up, which the fifth gap below shows.
  deps.retry_delays = {5s, 30s, 120s, 600s};
  RealtimeChecker own(kQuarantine, deps);

  own.handle({ChangeKind::kCreate, {path}});
  // Taken after the sleep, at the moment of the failed lookup, because the first pause counts from
  // there.
  const auto failed_at = world.now;
  const std::string line = "[Realtime] API error for " + path + ": " + outage;
  EXPECT_EQ(logs.err(), std::vector<std::string>{line});

  // Retries 5 s, 30 s, 2 min and then every 10 min after each failure; each failure logs.
  std::vector<std::chrono::seconds> gaps;
  auto last = failed_at;
  for (int i = 0; i < 5; ++i) {
    const auto due = own.next_due();
    ASSERT_TRUE(due.has_value());
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(*due - last));
    world.now = *due;
    own.run_due();
    // Each pause counts from the latest failure, not from the first one.
    last = world.now;
  }
  EXPECT_EQ(gaps, (std::vector<std::chrono::seconds>{5s, 30s, 120s, 600s, 600s}));
  // One line for the first check and one for each of the five retries.
  EXPECT_EQ(logs.err(), std::vector<std::string>(6, line));

  // The service is back: the next retry makes the check.
  world.lookup_answer = std::optional<ThreatApiResult>(result_with("malicious", "Late.Find"));
  // Relies on a retry still waiting after five failures; the checker does not give up on the file.
  world.now = *own.next_due();
  own.run_due();
  EXPECT_EQ(world.trace.back(),
            "notify Halvorn Antivirus | Threat found by real-time protection: " + path);
  EXPECT_FALSE(own.next_due().has_value());
  EXPECT_EQ(own.pending_retries(), 0u);
}

// While the service cannot be reached, a file the copy of the known-bad list names is reported
// with the name the copy gives, and not retried; one it does not name waits for a retry.
TEST_F(TimedCheckerTest, FailedLookupFallsBackOnTheOfflineList) {
  const std::string listed = "/home/ann/Downloads/listed.bin";
  const std::string other = "/home/ann/Downloads/other.bin";
  world.write(listed, kDigest);
  world.write(other, std::string(64, 'b'));
  world.lookup_answer = make_error("API request error: Could not connect to server");
  CheckerDeps deps = world.deps();
  // Asked with the digest, so the list can help only after the file has been hashed.
  deps.offline_match = [](const std::string& sha256) -> std::optional<std::string> {
    if (sha256 != kDigest) return std::nullopt;
    return std::string("Trojan.Listed (matched offline, list of 2026-12-17)");
  };
  RealtimeChecker own(kQuarantine, deps);

  own.handle({ChangeKind::kCreate, {listed}});
  EXPECT_EQ(world.trace.back(),
            "notify Halvorn Antivirus | Threat found by real-time protection: " + listed);
  EXPECT_EQ(own.pending_retries(), 0u);
  own.handle({ChangeKind::kCreate, {other}});
  EXPECT_EQ(own.pending_retries(), 1u);
}

// After a failed lookup the file has no verdict, so a change 500 ms later is checked at once. If
// the failure took up the window, the threat would wait although the service answers again.
TEST_F(TimedCheckerTest, FailedCheckDoesNotHoldOffTheNextChange) {
  const std::string path = "/home/ann/Downloads/a.bin";
  world.write(path, kDigest);
  world.lookup_answer = make_error("API returned HTTP 503 Service Unavailable");
  handle(ChangeKind::kCreate, path);
  world.advance(500ms);
  world.lookup_answer = std::optional<ThreatApiResult>(result_with("malicious", "X"));
  handle(ChangeKind::kModify, path);  // checked at once, not at the end of a window
  EXPECT_EQ(world.lookups, 2);
  EXPECT_EQ(checker.pending_retries(), 0u);  // the check made the retry needless
}

// A retry is worth making only for the same file in the same state. The three files cover a
// changed status, a removed file and a path that has become a link.
TEST_F(TimedCheckerTest, RetryIsDroppedWhenTheFileChangesOrGoes) {
  world.lookup_answer = make_error("API request error: timeout");
  const std::string changed = "/home/ann/Downloads/changed.bin";
  const std::string gone = "/home/ann/Downloads/gone.bin";
  const std::string linked = "/home/ann/Downloads/now-a-link.bin";
  for (const std::string& p : {changed, gone, linked}) {
    world.write(p, kDigest);
    handle(ChangeKind::kCreate, p);
  }
  EXPECT_EQ(checker.pending_retries(), 3u);
  // Bumps the version without a new digest. The status takes its mtime from this number, so the
  // retry sees a change before any hashing.
  ++world.versions[changed];  // its change brings its own event and check
  world.remove(gone);
  // The digest stays listed, so the path could still be hashed; it is the missing regular-file
  // status that drops the retry.
  world.not_regular.insert(linked);
  run_for(1h);
  // Three lookups are the three first failures; not one retry reached the service.
  EXPECT_EQ(world.lookups, 3);
  EXPECT_EQ(checker.pending_retries(), 0u);
}

// Five files more than the limit fail. They are checked and logged like the others but get no
// retry, and the limit itself is logged once, not five times.
TEST_F(TimedCheckerTest, PendingRetriesAreBoundedWithOneLogLine) {
  world.lookup_answer = make_error("API request error: timeout");
  // The clock stands still, so all the failures fall on one moment however large the limit is.
  world.sleep_moves_clock = false;
  for (std::size_t i = 0; i < kMaxPendingRetries + 5; ++i) {
    const std::string p = "/home/ann/Downloads/f" + std::to_string(i);
    world.write(p, kDigest);
    handle(ChangeKind::kCreate, p);
  }
  EXPECT_EQ(checker.pending_retries(), kMaxPendingRetries);
  const auto err = logs.err();
  // Whatever is not a lookup error is taken for the notice about the limit, so this test does not
  // depend on its wording.
  const auto bound_lines = std::count_if(err.begin(), err.end(), [](const std::string& l) {
    return !l.starts_with("[Realtime] API error for ");
  });
  EXPECT_EQ(bound_lines, 1);
  // One error line per file and the single notice.
  EXPECT_EQ(err.size(), kMaxPendingRetries + 5 + 1);
}

// The trace stops after the sleep, so the file type is tested before both the name rule and the
// hash. A link that carries the test file's name must not set off that rule.
TEST_F(CheckerTest, OnlyRegularFilesAreChecked) {
  // A link (also one named like the test file), a folder or a special file: noticed, not checked.
  for (const std::string p :
       {"/home/ann/Downloads/link.exe", "/home/ann/Downloads/halvorn-test.bin"}) {
    world.trace.clear();
    world.not_regular.insert(p);
    // Gives the path a digest so that a missing hash line is due to the file type and not to an
    // unreadable file.
    world.digests[p] = kDigest;
    handle(ChangeKind::kCreate, p);
    EXPECT_EQ(world.trace, (std::vector<std::string>{R"(emit realtime_file_event {"file":")" + p +
                                                         R"(","event":"create"})",
                                                     "sleep 20"}));
  }
  EXPECT_EQ(world.lookups, 0);
}

// check_existing() starts at the hash: there is no change to show to the page and no writer to
// sleep for. It does enter the path in the repeat table, so a change 520 ms later is held.
TEST_F(CheckerTest, FilesFoundChangedAreCheckedUnderTheSameRepeatRule) {
  const std::string path = "/home/ann/Downloads/while-off.exe";
  world.write(path, kDigest);
  world.lookup_answer = std::optional<ThreatApiResult>(result_with("malicious", "Off.Find"));
  EXPECT_TRUE(checker.check_existing(path));
  EXPECT_EQ(world.trace,
            (std::vector<std::string>{
                "hash " + path, "lookup aaaa",
                R"(emit realtime_threat_detected {"threats":[["Off.Find",")" + path + R"("]]})",
                "notify Halvorn Antivirus | Threat found by real-time protection: " + path}));
  world.advance(500ms);
  handle(ChangeKind::kModify, path);  // held for the window's end
  EXPECT_EQ(world.lookups, 1);

  world.not_regular.insert("/home/ann/Downloads/link");
  // False means the path was not taken up for a check, here for a link and below for the
  // quarantine folder.
  EXPECT_FALSE(checker.check_existing("/home/ann/Downloads/link"));
  EXPECT_FALSE(checker.check_existing(kQuarantine / "x.exe"));
}

// An unknown digest and a clean verdict give no detection; "malicious" and "suspicious" do. A
// result without a signature is named "Unknown threat", while a signature with an empty name keeps
// the empty name.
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
    // Longer than the window, so the same path is checked afresh for each answer.
    world.advance(3s);
    world.lookup_answer = c.answer;
    handle(ChangeKind::kModify, path);
    const bool detected = std::any_of(
        world.trace.begin(), world.trace.end(),
        [](const std::string& s) { return s.starts_with("emit realtime_threat_detected"); });
    EXPECT_EQ(detected, c.detection != nullptr);
    if (c.detection) {
      // The entries before it are the file event, the sleep, the hash and the lookup, so a
      // detection stands at index 4.
      EXPECT_EQ(world.trace[4], std::string(R"(emit realtime_threat_detected {"threats":[[")") +
                                    c.detection + "\",\"" + path + "\"]]}");
    }
  }
  EXPECT_TRUE(logs.err().empty());
}

// No digest is set for the path, so needing a hash would end the check silently. The name alone
// gives the detection, after the usual event and sleep.
TEST_F(CheckerTest, TestFileRuleNeedsNoHashNorService) {
  const std::string path = "/home/ann/Documents/halvorn-test.bin";
  handle(ChangeKind::kCreate, path);
  EXPECT_EQ(world.trace,
            (std::vector<std::string>{
                R"(emit realtime_file_event {"file":")" + path + R"(","event":"create"})",
                "sleep 20",
                R"(emit realtime_threat_detected {"threats":[["Halvorn.Test.FileNameRule",")" +
                    path + R"("]]})",
                "notify Halvorn Antivirus | Threat found by real-time protection: " + path,
            }));
}

// JSON and log text must be valid UTF-8, so the byte 0xFF is shown as U+FFFD. The hash has to get
// the original bytes, since the shown path names a different file.
TEST_F(CheckerTest, NonUtf8PathIsShownWithReplacementButHashedByItsBytes) {
  const std::string raw = std::string("/home/ann/Downloads/bad\xff") + "name.bin";
  const std::string shown = "/home/ann/Downloads/bad\xEF\xBF\xBDname.bin";
  world.digests[raw] = kDigest;
  world.lookup_answer = make_error("API returned HTTP 503 Service Unavailable");
  handle(ChangeKind::kCreate, raw);

  // Stops the test here when the trace is too short for the indexes used below.
  ASSERT_GE(world.trace.size(), 3u);
  EXPECT_EQ(world.trace[0],
            R"(emit realtime_file_event {"file":")" + shown + R"(","event":"create"})");
  EXPECT_EQ(world.trace[2], "hash " + raw);
  EXPECT_EQ(logs.err(), (std::vector<std::string>{"[Realtime] API error for " + shown +
                                                  ": API returned HTTP 503 Service Unavailable"}));

  // The table is keyed by the shown text: another byte that also turns into U+FFFD is a repeat.
  const std::string other_raw = std::string("/home/ann/Downloads/bad\xfe") + "name.bin";
  world.advance(500ms);
  handle(ChangeKind::kModify, other_raw);
  EXPECT_EQ(world.lookups, 1);
}

// An event may carry an old and a new path, as for a rename; the last one is where the file is
// now. Without a path there is nothing to show or check.
TEST_F(CheckerTest, UsesTheLastPathAndIgnoresEventsWithoutOne) {
  checker.handle({ChangeKind::kModify, {}});
  EXPECT_TRUE(world.trace.empty());

  checker.handle({ChangeKind::kModify, {"/home/ann/Desktop/old.txt", "/home/ann/Desktop/new.txt"}});
  ASSERT_FALSE(world.trace.empty());
  EXPECT_EQ(world.trace[0],
            R"(emit realtime_file_event {"file":"/home/ann/Desktop/new.txt","event":"modify"})");

  // The last path decides about the quarantine folder too.
  world.trace.clear();
  // The first path lies outside the quarantine folder and would be checked if it were the one that
  // counted.
  checker.handle({ChangeKind::kModify, {"/home/ann/Desktop/x", kQuarantine / "x"}});
  EXPECT_TRUE(world.trace.empty());
}

// The number 256 is when pruning starts, not a cap. At exactly 2 s the old entries still stay,
// giving 257. One millisecond later the 256 old ones go, and new0 and new1 remain.
TEST_F(CheckerTest, TableIsPrunedOnlyPastTwoHundredFiftySixEntries) {
  // Keeps the first 256 entries at one moment, so they all pass the age limit together. With the
  // sleep moving the clock, they would age one after another.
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

  // These entries are all young, so pruning removes none and the table grows to 2 + 300 = 302.
  for (int i = 0; i < 300; ++i) handle(ChangeKind::kCreate, "/d/fresh" + std::to_string(i));
  EXPECT_EQ(checker.recent_table_size(), 302u);
}

// The test file's name gives a detection without a hash. Both the file event and the threat event
// throw, yet the notification is still tried, and its own exception does not leave handle().
TEST_F(CheckerTest, FailingSinksDoNotStopTheCheck) {
  CheckerDeps deps = world.deps();
  int notified = 0;
  deps.emit = [](const std::string&, const OrderedJson&) { throw std::runtime_error("page gone"); };
  deps.notify = [&](const std::string&, const std::string&) {
    // Counted before the throw, so the attempt shows even though it fails.
    ++notified;
    throw std::runtime_error("no notification daemon");
  };
  RealtimeChecker throwing(kQuarantine, deps);
  EXPECT_NO_THROW(throwing.handle({ChangeKind::kCreate, {"/home/ann/Desktop/halvorn-test.bin"}}));
  EXPECT_EQ(notified, 1);
}

}  // namespace
}  // namespace halvorn
