#pragma once
// The contract of realtime/watcher.h as a suite every backend runs: each platform's test file
// instantiates WatcherContractTest with a factory for its backend (see linux/ for inotify), so
// a second backend is held to the same events as the first.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "realtime/watcher.h"
#include "support/sandbox.h"

namespace halvorn::testing {

// Events and errors as the watcher's thread delivers them.
class WatchRecorder {
 public:
  WatcherCallbacks callbacks(
      std::function<bool(const std::filesystem::path&)> wants_empty = nullptr) {
    WatcherCallbacks cb;
    cb.on_event = [this](ChangeEvent e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
    cb.on_error = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      errors_.push_back(text);
      cv_.notify_all();
    };
    cb.on_lost = [this](LostChanges lost) {
      std::lock_guard<std::mutex> lock(mu_);
      lost_.push_back(std::move(lost));
      cv_.notify_all();
    };
    cb.wants_empty_file = std::move(wants_empty);
    return cb;
  }

  std::vector<ChangeEvent> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }
  // Hang guard only.
  std::vector<LostChanges> wait_for_lost(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !lost_.empty(); });
    return lost_;
  }

  // Hang guard only: the condition is normally met within milliseconds.
  bool wait_for_event(ChangeKind kind, const std::filesystem::path& path,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return has(kind, path); });
  }
  bool wait_until(const std::function<bool(const std::vector<ChangeEvent>&)>& pred,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }

  // Events for `path`, as "kind" names in order.
  std::vector<std::string> kinds_for(const std::filesystem::path& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.paths.size() == 1 && e.paths[0] == path) out.emplace_back(change_kind_name(e.kind));
    }
    return out;
  }

 private:
  bool has(ChangeKind kind, const std::filesystem::path& path) const {
    return std::any_of(events_.begin(), events_.end(), [&](const ChangeEvent& e) {
      return e.kind == kind && e.paths.size() == 1 && e.paths[0] == path;
    });
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ChangeEvent> events_;
  std::vector<std::string> errors_;
  std::vector<LostChanges> lost_;
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The last change of each test: once its event is in, everything before it has been delivered.
inline void fence(WatchRecorder& rec, const std::filesystem::path& dir) {
  const std::filesystem::path marker = dir / "zz-fence";
  write_bytes(marker, "x");
  ASSERT_TRUE(rec.wait_for_event(ChangeKind::kCreate, marker));
}

// One backend under test: its name (the instantiation's label) and how to make one.
struct WatcherBackend {
  std::string name;
  WatcherFactory make;
};

inline std::ostream& operator<<(std::ostream& out, const WatcherBackend& backend) {
  return out << backend.name;
}

class WatcherContractTest : public ::testing::TestWithParam<WatcherBackend> {
 protected:
  void SetUp() override {
    root = tmp.path() / "Downloads";
    std::filesystem::create_directories(root);
  }

  std::unique_ptr<Watcher> make(
      std::function<bool(const std::filesystem::path&)> wants_empty = nullptr) {
    auto made = GetParam().make(rec.callbacks(std::move(wants_empty)));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    return made.ok() ? std::move(made).value() : nullptr;
  }

  // A watcher on `root`.
  std::unique_ptr<Watcher> start(
      std::function<bool(const std::filesystem::path&)> wants_empty = nullptr) {
    auto w = make(std::move(wants_empty));
    if (w == nullptr) return w;
    Status st = w->watch_recursive(root);
    EXPECT_TRUE(st.ok()) << st.error();
    return w;
  }

  TempDir tmp;
  std::filesystem::path root;
  WatchRecorder rec;
};

}  // namespace halvorn::testing
