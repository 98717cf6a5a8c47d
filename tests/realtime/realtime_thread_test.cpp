// The real-time thread end to end: a sandboxed home folder watched through real inotify,
// real hashing, and a loopback hash-check service.

#include "realtime/realtime_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "realtime/realtime_fixture.h"
#include "state/app_state.h"
#include "support/archives.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_event;
using testing::LogLine;
using testing::RealtimeThreadTest;
using testing::threat_event;
using testing::write_file;

TEST_F(RealtimeThreadTest, StartupLineListsEveryFolderAlsoOneThatCannotBeWatched) {
  fs::create_directories(home() / "Downloads");
  fs::create_directories(home() / "Desktop");
  start();

  const std::string q = quoted_path(home() / "Documents");
  EXPECT_EQ(logs().err(), std::vector<std::string>{"failed to watch " + q +
                                                   ": No such file or directory (os error 2)"});
  EXPECT_EQ(logs().out(), std::vector<std::string>{"Realtime watcher started on [" +
                                                   quoted_path(home() / "Downloads") + ", " + q +
                                                   ", " + quoted_path(home() / "Desktop") + "]"});

  // The other two are watched; a clean file gets its notice and one lookup, nothing more.
  server.set_verdict(digest_of("harmless"), "clean");
  write_file(home() / "Desktop" / "note.txt", "harmless");
  ASSERT_TRUE(outbox->wait_for(file_event(home() / "Desktop" / "note.txt", "create")));
  stop();
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(outbox->notes().empty());
}

TEST_F(RealtimeThreadTest, AFolderMadeOrMadeAgainAfterStartIsWatchedAndItsFilesChecked) {
  // A new account's Downloads does not exist yet when protection starts; the first download
  // makes it. Folders appear here whole (made aside, then renamed in), so what counts as
  // "already in it" does not depend on when the thread looks.
  const auto appear = [&](const fs::path& folder, const std::string& name) {
    const fs::path aside = sandbox().root() / "aside";
    fs::create_directories(aside);
    write_file(aside / name, "evil payload");
    fs::rename(aside, folder);
    return folder / name;
  };
  server.set_verdict(digest_of("evil payload"), "Malicious", "EICAR-Like.Test");
  start();
  const fs::path downloads = home() / "Downloads";
  const std::string missing = "failed to watch " + quoted_path(downloads);

  const fs::path early = appear(downloads, "early.exe");
  ASSERT_TRUE(outbox->wait_for(threat_event("EICAR-Like.Test", early)));
  const fs::path later = downloads / "later.exe";
  write_file(later, "evil payload");
  ASSERT_TRUE(outbox->wait_for(threat_event("EICAR-Like.Test", later)));

  fs::remove_all(downloads);
  ASSERT_TRUE(logs().wait_until([&](const std::vector<LogLine>& lines) {
    return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) {
      return l.text.find("was removed or replaced") != std::string::npos;
    });
  }));
  const fs::path again = appear(downloads, "again.exe");
  ASSERT_TRUE(outbox->wait_for(threat_event("EICAR-Like.Test", again)));
  stop();

  const auto out = logs().out();
  EXPECT_EQ(std::count(out.begin(), out.end(),
                       "[Realtime] now watching " + quoted_path(downloads) +
                           "; checked 1 file(s) already in it"),
            2);
  // Each folder that cannot be watched is logged once, not at every look.
  const auto err = logs().err();
  EXPECT_EQ(std::count_if(err.begin(), err.end(),
                          [&](const std::string& l) { return l.starts_with(missing); }),
            1);
  EXPECT_EQ(
      std::count_if(err.begin(), err.end(),
                    [&](const std::string& l) {
                      return l.starts_with("failed to watch " + quoted_path(home() / "Documents"));
                    }),
      1);
}

TEST_F(RealtimeThreadTest, WatcherThatCannotBeCreatedEndsTheThreadWithAMessage) {
  RealtimeSetup setup = live_realtime_setup(app);
  setup.make_watcher = [](WatcherCallbacks) -> Result<std::unique_ptr<Watcher>> {
    return make_error("Too many open files (os error 24)");
  };
  run_realtime_thread(std::move(setup));  // returns at once
  EXPECT_EQ(logs().err(), std::vector<std::string>{
                              "failed to create file watcher: Too many open files (os error 24)"});
  EXPECT_TRUE(logs().out().empty());
}

TEST_F(RealtimeThreadTest, ThreatThreeFoldersDeepIsReportedAndLeftInPlace) {
  sandbox().make_user_folders();
  const fs::path dir = home() / "Downloads" / "a" / "b" / "c";
  fs::create_directories(dir);
  start();

  server.set_verdict(digest_of("evil payload"), "Malicious", "EICAR-Like.Test");
  const fs::path file = dir / "invoice.exe";
  write_file(file, "evil payload");
  ASSERT_TRUE(outbox->wait_for(threat_event("EICAR-Like.Test", file)));
  stop();
  EXPECT_EQ(outbox->events().front(), file_event(file, "create"));
  EXPECT_EQ(outbox->notes(),
            std::vector<std::string>{"Halvorn Antivirus | Threat found by real-time protection: " +
                                     path_text(file)});
  EXPECT_TRUE(fs::exists(file));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].digests(), std::vector<std::string>{digest_of("evil payload")});
}

// An archive dropped into Downloads is looked into once written: the threat inside is named by
// the archive's path and the member's, and the archive stays where it is.
TEST_F(RealtimeThreadTest, AThreatInsideAnArchiveIsNamedByTheArchiveAndTheMember) {
  using halvorn::testing::ArchiveKind;
  using halvorn::testing::make_archive;
  sandbox().make_user_folders();
  start();

  server.set_verdict(digest_of("evil payload"), "Malicious", "EICAR-Like.Test");
  const fs::path clean = home() / "Downloads" / "photos.zip";
  write_file(clean, make_archive(ArchiveKind::kZip, {{"a.jpg", "not a threat"}}));
  const fs::path locked = home() / "Downloads" / "locked.zip";
  write_file(locked, halvorn::testing::make_encrypted_zip({{"a.exe", "x"}}, "aes256"));
  const fs::path zip = home() / "Downloads" / "bundle.zip";
  write_file(zip, make_archive(ArchiveKind::kZip, {{"tools/invoice.pdf", "evil payload"}}));
  ASSERT_TRUE(outbox->wait_for(threat_event("EICAR-Like.Test", zip, "tools/invoice.pdf")));
  stop();
  // What could not be unpacked is told too, never passed as clean.
  EXPECT_THAT(outbox->notes(), ::testing::UnorderedElementsAre(
                                   "Halvorn Antivirus | Threat found by real-time protection: " +
                                       path_text(zip) + " \xE2\x80\xBA tools/invoice.pdf",
                                   "Halvorn Antivirus | " + path_text(locked) +
                                       ": 1 archive member not checked: encrypted."));
  const auto events = outbox->events();
  EXPECT_EQ(std::count_if(
                events.begin(), events.end(),
                [](const std::string& e) { return e.starts_with("realtime_threat_detected "); }),
            1);
  EXPECT_TRUE(fs::exists(zip));
}

TEST_F(RealtimeThreadTest, EveryFileOfAFolderUnpackedAtOnceIsChecked) {
  sandbox().make_user_folders();
  start();
  const std::string digest = digest_of("same bytes");
  server.set_verdict(digest, "malicious");

  std::vector<fs::path> files;
  for (const char* sub : {"pkg", "pkg/bin", "pkg/bin/x", "pkg/share"}) {
    fs::create_directories(home() / "Downloads" / sub);
    for (int i = 0; i < 3; ++i) {
      files.push_back(home() / "Downloads" / sub / ("f" + std::to_string(i)));
      write_file(files.back(), "same bytes");
    }
  }
  for (const fs::path& f : files)
    EXPECT_TRUE(outbox->wait_for(threat_event("Unknown threat", f))) << f;
  stop();
  for (const fs::path& f : files) EXPECT_EQ(outbox->count(file_event(f, "create")), 1u) << f;
  // Files that queue up while one is checked are looked up together; copies of one file are
  // asked about once per request.
  for (const auto& r : server.requests()) EXPECT_EQ(r.digests(), std::vector<std::string>{digest});
  EXPECT_LE(server.request_count(), files.size());
}

TEST_F(RealtimeThreadTest, EmptyTestFileIsADetectionWithoutAnyLookup) {
  sandbox().make_user_folders();
  start();
  const fs::path file = home() / "Documents" / "Halvorn_Test.BIN";
  write_file(file, "");
  ASSERT_TRUE(outbox->wait_for(threat_event("Halvorn.Test.FileNameRule", file)));
  stop();
  EXPECT_EQ(server.request_count(), 0u);
  // Recorded with what the file held, so the quarantine can check it is still that file.
  ASSERT_EQ(outbox->ids().size(), 1u);
  const auto found = state_of(app).record()->find(outbox->ids().front());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->source, DetectionSource::kRealtime);
  EXPECT_EQ(found->sha256, *sha256_of_file(file));
  EXPECT_EQ(outbox->notes(),
            std::vector<std::string>{"Halvorn Antivirus | Threat found by real-time protection: " +
                                     path_text(file)});
}

TEST_F(RealtimeThreadTest, NonUtf8NameIsShownWithReplacementButHashedUnderItsBytes) {
  sandbox().make_user_folders();
  start();
  server.set_verdict(digest_of("bytes behind a bad name"), "malicious", "Bad.Name");
  const fs::path file = home() / "Downloads" / std::string("caf\xe9.bin");  // Latin-1, not UTF-8
  write_file(file, "bytes behind a bad name");

  const std::string shown = path_text(home() / "Downloads") + "/caf\xEF\xBF\xBD.bin";
  OrderedJson expected = OrderedJson::object();
  expected["threats"] = OrderedJson::array({OrderedJson::array({"Bad.Name", shown})});
  ASSERT_TRUE(outbox->wait_for("realtime_threat_detected " + expected.dump()));
  stop();
  EXPECT_EQ(outbox->events().front(),
            "realtime_file_event {\"file\":\"" + shown + "\",\"event\":\"create\"}");
}

TEST_F(RealtimeThreadTest, UnreachableServiceGivesOneErrorLinePerCheckedFile) {
  sandbox().make_user_folders();
  {
    testing::ThreatServer closed;
    app.threat_api = closed.settings();
  }  // nothing listens on its port any more
  start();
  const fs::path first = home() / "Downloads" / "one.bin";
  const fs::path second = home() / "Desktop" / "two.bin";
  write_file(first, "1");
  write_file(second, "2");
  ASSERT_TRUE(logs().wait_until([](const std::vector<testing::LogLine>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const testing::LogLine& l) {
             return l.text.starts_with("[Realtime] API error for ");
           }) == 2;
  }));
  stop();
  const auto err = logs().err();
  ASSERT_EQ(err.size(), 2u);
  EXPECT_TRUE(
      err[0].starts_with("[Realtime] API error for " + path_text(first) + ": API request error: "))
      << err[0];
  EXPECT_TRUE(
      err[1].starts_with("[Realtime] API error for " + path_text(second) + ": API request error: "))
      << err[1];
  for (const std::string& e : outbox->events())
    EXPECT_FALSE(e.starts_with("realtime_threat_detected"));
}

TEST_F(RealtimeThreadTest, SwitchedOffNothingIsSentAndWhatChangedIsCheckedWhenItComesBackOn) {
  sandbox().make_user_folders();
  // The quarantine folder lies inside a watched folder here, to show that it is left alone.
  sandbox().env().set("XDG_CONFIG_HOME", (home() / "Documents" / "cfg").native());
  const fs::path quarantined = home() / "Documents" / "cfg" / "HalvornAntivirus" / "Quarantine";
  fs::create_directories(quarantined);
  // The settings file, which keeps the switch, is kept out of the watched folders too: flipping
  // the switch makes no events of its own.
  app.settings = std::make_shared<SettingsFile>(sandbox().root() / "state" / "runtime_config.json");
  RealtimeSetup setup = live_realtime_setup(app);
  // The switch is read at start, once when the thread is told it changed, then twice per event
  // (by the checker, then to follow it); the thread never looks on a timer, so the count tells
  // what woke it.
  // Kept outside the watched folders, so that recording it makes no events of its own.
  setup.active_record = sandbox().root() / "state" / "realtime_active.json";
  auto reads = std::make_shared<std::atomic<int>>(0);
  setup.deps.enabled = [reads, read_switch = setup.deps.enabled] {
    ++*reads;
    return read_switch();
  };
  start(std::move(setup));
  for (int i = 0; i < 3000 && reads->load() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(reads->load(), 1);
  app.settings->set_realtime_enabled(false);
  for (int i = 0; i < 3000 && reads->load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(reads->load(), 2);

  const fs::path dropped = home() / "Downloads" / "while-off.bin";
  server.set_verdict(digest_of("x"), "malicious", "Dropped.While.Off");
  write_file(dropped, "x");
  for (int i = 0; i < 3000 && reads->load() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(reads->load(), 4);
  // Switched on again, the thread acts at once, with no change of a file to wake it.
  app.settings->set_realtime_enabled(true);
  ASSERT_TRUE(outbox->wait_for(threat_event("Dropped.While.Off", dropped)));
  write_file(quarantined / "moved.bin", "q");
  const fs::path fence = home() / "Desktop" / "after.bin";
  write_file(fence, "y");
  ASSERT_TRUE(outbox->wait_for(file_event(fence, "create")));
  // Whether the fence is among the files found depends on which event woke the thread first.
  ASSERT_TRUE(logs().wait_until([](const std::vector<testing::LogLine>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const testing::LogLine& l) {
      return l.text.starts_with("[Realtime] checked ") &&
             l.text.ends_with(" file(s) changed while protection was off");
    });
  }));
  // Found while still being written, the fence is checked once its window ends.
  const auto fence_looked_up = [&] {
    for (const auto& r : server.requests()) {
      const auto digests = r.digests();
      if (std::find(digests.begin(), digests.end(), digest_of("y")) != digests.end()) return true;
    }
    return false;
  };
  for (int i = 0; i < 3000 && !fence_looked_up(); ++i) std::this_thread::sleep_for(10ms);
  stop();
  // Nothing was sent while it was off, and the catch-up sends no change notices.
  for (const std::string& e : outbox->events()) {
    if (e.starts_with("realtime_threat_detected")) continue;
    EXPECT_EQ(e.find("while-off"), std::string::npos) << e;
    EXPECT_EQ(e.find("moved.bin"), std::string::npos) << e;
  }
  std::vector<std::string> looked_up;
  for (const auto& r : server.requests()) {
    for (const std::string& d : r.digests()) looked_up.push_back(d);
  }
  // The record of detections lives beside the quarantine folder, here inside a watched folder,
  // so its own writes may be looked up too; the quarantined file never is.
  EXPECT_THAT(looked_up, ::testing::IsSupersetOf({digest_of("x"), digest_of("y")}));
  EXPECT_THAT(looked_up, ::testing::Not(::testing::Contains(digest_of("q"))));
}

}  // namespace
}  // namespace halvorn
