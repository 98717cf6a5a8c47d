// The real-time thread end to end: a sandboxed home folder watched through real inotify,
// real hashing, and a loopback hash-check service.

#include "realtime/realtime_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvorn/text.h"
#include "halvorn/flags.h"
#include "realtime/inotify_watcher.h"
#include "detection/hashing.h"
#include "support/sandbox.h"
#include "support/threat_server.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

// What the page and the notification facility would have been given.
class Outbox : public EventSink, public Notifier {
 public:
  void emit(const std::string& name, const OrderedJson& payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(name + " " + payload.dump());
    cv_.notify_all();
  }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard<std::mutex> lock(mu_);
    notes_.push_back(title + " | " + body);
    cv_.notify_all();
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> notes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return notes_;
  }
  // Hang guard only.
  bool wait_for(const std::string& line, std::chrono::seconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::find(events_.begin(), events_.end(), line) != events_.end();
    });
  }
  std::size_t count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), line));
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> notes_;
};

std::string file_event(const fs::path& path, const char* kind) {
  OrderedJson j = OrderedJson::object();
  j["file"] = path_text(path);
  j["event"] = kind;
  return "realtime_file_event " + j.dump();
}

std::string threat_event(const std::string& name, const fs::path& path) {
  OrderedJson j = OrderedJson::object();
  j["threats"] = OrderedJson::array({OrderedJson::array({name, path_text(path)})});
  return "realtime_threat_detected " + j.dump();
}

// Lets a test end the thread the way the application never does: releasing the watcher closes
// the queue's producer side, after which the thread drains the queue and returns.
class StoppableWatcher : public Watcher {
 public:
  struct Shared {
    std::mutex mu;
    std::unique_ptr<Watcher> inner;
  };
  explicit StoppableWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Status watch_recursive(const fs::path& folder) override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (!shared_->inner) return make_error("stopped");
    return shared_->inner->watch_recursive(folder);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class RealtimeThreadTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    REALTIME_ENABLED.store(true);
    app.events = outbox;
    app.notifier = outbox;
    app.threat_api = server.settings();
  }
  void TearDown() override {
    stop();
    REALTIME_ENABLED.store(true);
  }

  // Runs the thread as the application would, except for the watcher's settle time and the
  // stop switch.
  void start(RealtimeSetup setup) {
    setup.make_watcher = [shared = shared_](WatcherCallbacks cb) -> Result<std::unique_ptr<Watcher>> {
      InotifyWatcher::Options options;
      options.settle_time = 200ms;
      options.sweep_interval = 20ms;
      auto made = InotifyWatcher::create(std::move(cb), options);
      if (!made.ok()) return make_error(made.error());
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->inner = std::move(made).value();
      return std::unique_ptr<Watcher>(std::make_unique<StoppableWatcher>(shared));
    };
    thread_ = std::thread([setup = std::move(setup)]() mutable { run_realtime_thread(std::move(setup)); });
    ASSERT_TRUE(logs().wait_until([](const std::vector<testing::LogLine>& lines) {
      return std::any_of(lines.begin(), lines.end(), [](const testing::LogLine& l) {
        return l.text.starts_with("Realtime watcher started on ");
      });
    }));
  }
  void start() { start(live_realtime_setup(app)); }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      shared_->inner.reset();
    }
    if (thread_.joinable()) thread_.join();
  }

  // The digest the service will be asked about for these bytes.
  std::string digest_of(const std::string& bytes) {
    const fs::path scratch = sandbox().root() / "scratch.bin";
    write_file(scratch, bytes);
    return sha256_of_file(scratch).value();
  }

  fs::path home() { return sandbox().home(); }

  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  testing::ThreatServer server;
  AppHandle app;

 private:
  std::shared_ptr<StoppableWatcher::Shared> shared_ = std::make_shared<StoppableWatcher::Shared>();
  std::thread thread_;
};

TEST_F(RealtimeThreadTest, StartupLineListsEveryFolderAlsoOneThatCannotBeWatched) {
  fs::create_directories(home() / "Downloads");
  fs::create_directories(home() / "Desktop");
  start();

  const std::string q = quoted_path(home() / "Documents");
  EXPECT_EQ(logs().err(), std::vector<std::string>{"failed to watch " + q +
                                                   ": No such file or directory (os error 2)"});
  EXPECT_EQ(logs().out(), std::vector<std::string>{
                              "Realtime watcher started on [" + quoted_path(home() / "Downloads") +
                              ", " + q + ", " + quoted_path(home() / "Desktop") + "]"});

  // The other two are watched; a clean file gets its notice and one lookup, nothing more.
  server.set_verdict(digest_of("harmless"), "clean");
  write_file(home() / "Desktop" / "note.txt", "harmless");
  ASSERT_TRUE(outbox->wait_for(file_event(home() / "Desktop" / "note.txt", "create")));
  stop();
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(outbox->notes().empty());
}

TEST_F(RealtimeThreadTest, WatcherThatCannotBeCreatedEndsTheThreadWithAMessage) {
  RealtimeSetup setup = live_realtime_setup(app);
  setup.make_watcher = [](WatcherCallbacks) -> Result<std::unique_ptr<Watcher>> {
    return make_error("Too many open files (os error 24)");
  };
  run_realtime_thread(std::move(setup));  // returns at once
  EXPECT_EQ(logs().err(),
            std::vector<std::string>{"failed to create file watcher: Too many open files (os error 24)"});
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
  EXPECT_EQ(outbox->notes(), std::vector<std::string>{"Halvorn Antivirus | Real-time protection blocked: " +
                                                      path_text(file)});
  EXPECT_TRUE(fs::exists(file));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].digests(), std::vector<std::string>{digest_of("evil payload")});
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
  for (const fs::path& f : files) EXPECT_TRUE(outbox->wait_for(threat_event("Unknown threat", f))) << f;
  stop();
  for (const fs::path& f : files) EXPECT_EQ(outbox->count(file_event(f, "create")), 1u) << f;
  EXPECT_EQ(server.request_count(), files.size());
}

TEST_F(RealtimeThreadTest, EmptyTestFileIsADetectionWithoutAnyLookup) {
  sandbox().make_user_folders();
  start();
  const fs::path file = home() / "Documents" / "Halvorn_Test.BIN";
  write_file(file, "");
  ASSERT_TRUE(outbox->wait_for(threat_event("Halvorn.Test.FileNameRule", file)));
  stop();
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(outbox->notes(), std::vector<std::string>{"Halvorn Antivirus | Real-time protection blocked: " +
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
  EXPECT_TRUE(err[0].starts_with("[Realtime] API error for " + path_text(first) + ": API request error: "))
      << err[0];
  EXPECT_TRUE(err[1].starts_with("[Realtime] API error for " + path_text(second) + ": API request error: "))
      << err[1];
  for (const std::string& e : outbox->events()) EXPECT_FALSE(e.starts_with("realtime_threat_detected"));
}

TEST_F(RealtimeThreadTest, SwitchedOffNothingIsSentAndNothingComesBackLater) {
  sandbox().make_user_folders();
  // The quarantine folder lies inside a watched folder here, to show that it is left alone.
  sandbox().env().set("XDG_CONFIG_HOME", (home() / "Documents" / "cfg").native());
  fs::create_directories(home() / "Documents" / "cfg" / "HalvornAntivirus" / "Quarantine");
  REALTIME_ENABLED.store(false);
  RealtimeSetup setup = live_realtime_setup(app);
  auto reads = std::make_shared<std::atomic<int>>(0);
  setup.deps.enabled = [reads, read_switch = setup.deps.enabled] {
    ++*reads;
    return read_switch();
  };
  start(std::move(setup));
  write_file(home() / "Downloads" / "while-off.bin", "x");
  // Flip the switch only once the checker has taken that event.
  for (int i = 0; i < 3000 && reads->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(reads->load(), 1);
  REALTIME_ENABLED.store(true);
  write_file(home() / "Documents" / "cfg" / "HalvornAntivirus" / "Quarantine" / "moved.bin", "q");
  const fs::path fence = home() / "Desktop" / "after.bin";
  write_file(fence, "y");
  ASSERT_TRUE(outbox->wait_for(file_event(fence, "create")));
  stop();
  for (const std::string& e : outbox->events()) {
    EXPECT_EQ(e.find("while-off"), std::string::npos) << e;
    EXPECT_EQ(e.find("moved.bin"), std::string::npos) << e;
  }
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace halvorn
