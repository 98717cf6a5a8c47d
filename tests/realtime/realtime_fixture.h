#pragma once
// The real-time thread end to end, shared by its suites: a sandboxed home folder watched through
// real inotify, real hashing, and a loopback hash-check service.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "detection/hashing.h"
#include "halvorn/text.h"
#include "realtime/linux/inotify_watcher.h"
#include "realtime/realtime_thread.h"
#include "support/sandbox.h"
#include "support/threat_server.h"

namespace halvorn::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the page and the notification facility would have been given.
class Outbox : public EventSink, public Notifier {
 public:
  // A detection's record id is kept apart (ids()), so lines compare as the page reads them.
  void emit(const std::string& name, const OrderedJson& payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    OrderedJson shown = payload;
    if (shown.is_object() && shown.contains("ids")) {
      for (const auto& id : shown["ids"]) ids_.push_back(id.get<std::int64_t>());
      shown.erase("ids");
    }
    events_.push_back(name + " " + shown.dump());
    cv_.notify_all();
  }
  std::vector<std::int64_t> ids() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_;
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
  std::vector<std::int64_t> ids_;
};

inline std::string file_event(const fs::path& path, const char* kind) {
  OrderedJson j = OrderedJson::object();
  j["file"] = path_text(path);
  j["event"] = kind;
  return "realtime_file_event " + j.dump();
}

// `member`: the threat's place inside the archive at `path`.
inline std::string threat_event(const std::string& name, const fs::path& path,
                                const std::string& member = {}) {
  OrderedJson threat = OrderedJson::array({name, path_text(path)});
  if (!member.empty()) threat.push_back(member);
  OrderedJson j = OrderedJson::object();
  j["threats"] = OrderedJson::array({threat});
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
  void watch_place(const fs::path& folder) override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->inner) shared_->inner->watch_place(folder);
  }
  // Stopped, the thread is about to end: its folders are not lost.
  bool watching(const fs::path& folder) const override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return !shared_->inner || shared_->inner->watching(folder);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class RealtimeThreadTest : public SandboxTest {
 protected:
  void SetUp() override {
    app.events = outbox;
    app.notifier = outbox;
    app.threat_api = server.settings();
  }
  void TearDown() override { stop(); }

  // Runs the thread as the application would, except for the watcher's settle time and the
  // stop switch.
  void start(RealtimeSetup setup) {
    setup.make_watcher = [shared = shared_, tap = tap_callbacks](
                             WatcherCallbacks cb) -> Result<std::unique_ptr<Watcher>> {
      if (tap) cb = tap(std::move(cb));
      InotifyWatcher::Options options;
      options.settle_time = 200ms;
      options.sweep_interval = 20ms;
      auto made = InotifyWatcher::create(std::move(cb), options);
      if (!made.ok()) return make_error(made.error());
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->inner = std::move(made).value();
      return std::unique_ptr<Watcher>(std::make_unique<StoppableWatcher>(shared));
    };
    thread_ = std::thread(
        [setup = std::move(setup)]() mutable { run_realtime_thread(std::move(setup)); });
    ASSERT_TRUE(logs().wait_until([](const std::vector<LogLine>& lines) {
      return std::any_of(lines.begin(), lines.end(), [](const LogLine& l) {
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
  ThreatServer server;
  AppHandle app;
  // Sees (and may change) what the watcher is handed, before start().
  std::function<WatcherCallbacks(WatcherCallbacks)> tap_callbacks;

 private:
  std::shared_ptr<StoppableWatcher::Shared> shared_ = std::make_shared<StoppableWatcher::Shared>();
  std::thread thread_;
};

}  // namespace halvorn::testing
