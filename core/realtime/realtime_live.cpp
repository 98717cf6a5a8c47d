// The real-time thread as the application runs it: real switch, clock, hashing, hash-check
// service, quarantine folder and platform watcher.

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "allowlist/allowlist.h"
#include "detection/hashing.h"
#include "halvorn/flags.h"
#include "halvorn/realtime.h"
#include "quarantine/quarantine.h"
#include "realtime/realtime_thread.h"
#include "threat_api/client.h"

namespace halvorn {

namespace fs = std::filesystem;

CheckerDeps live_checker_deps(const AppHandle& app) {
  CheckerDeps deps;
  deps.enabled = [] { return REALTIME_ENABLED.load(); };
  deps.now = [] { return CheckerClock::now(); };
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // sha256_of_file reads regular files only, so a FIFO dropped into Downloads cannot block.
  deps.hash = [](const fs::path& path) { return sha256_of_file(path); };
  deps.is_allowed = [](const std::string& sha256) { return allowlist_contains(sha256); };
  deps.lookup = [settings = app.threat_api](const std::string& sha256) {
    return call_threat_api_single(sha256, settings);
  };
  deps.emit = [app](const std::string& name, const OrderedJson& payload) {
    app.emit(name, payload);
  };
  deps.notify = [app](const std::string& title, const std::string& body) {
    app.notify(title, body);
  };
  return deps;
}

RealtimeSetup live_realtime_setup(const AppHandle& app) {
  RealtimeSetup setup;
  setup.folders = realtime_watched_folders();
  setup.quarantine_folder = quarantine_root();
  setup.make_watcher = create_platform_watcher;
  // The test-file rule goes by name alone, so an empty test file still counts.
  setup.wants_empty_file = [](const fs::path& path) { return is_test_filename(path); };
  setup.deps = live_checker_deps(app);
  return setup;
}

bool start_realtime_watcher(AppHandle app) {
  try {
    std::thread([app = std::move(app)] { run_realtime_thread(live_realtime_setup(app)); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace halvorn
