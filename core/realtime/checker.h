#pragma once
// The per-change procedure of real-time protection: tells the page about the change, lets
// create/modify/unspecified changes through at most once per path every two seconds, and
// reports a threat by event and notification. It never touches the file itself.
//
// Everything it calls that touches the world goes through CheckerDeps so tests can drive the
// order and timing rules with a fake clock instead of waiting; the verdict and test-file rules
// are the shared ones of detection/.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "halvorn/app.h"
#include "halvorn/result.h"
#include "realtime/change_event.h"
#include "threat_api/wire.h"

namespace halvorn {

using CheckerClock = std::chrono::steady_clock;

struct CheckerDeps {
  std::function<bool()> enabled;  // the real-time switch, read once per event
  std::function<CheckerClock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Digest text, or nothing when the file cannot be read whole.
  std::function<std::optional<std::string>(const std::filesystem::path&)> hash;
  std::function<Result<std::optional<ThreatApiResult>>(const std::string& sha256)> lookup;
  // The user's allow-list; unset means nothing is allowed.
  std::function<bool(const std::string& sha256)> is_allowed;
  std::function<void(const std::string& name, const OrderedJson& payload)> emit;
  std::function<void(const std::string& title, const std::string& body)> notify;
};

inline constexpr std::chrono::milliseconds kRealtimeSettleDelay{20};
inline constexpr std::chrono::seconds kRealtimeRepeatWindow{2};
inline constexpr std::size_t kRecentTablePruneAbove = 256;

class RealtimeChecker {
 public:
  RealtimeChecker(std::filesystem::path quarantine_folder, CheckerDeps deps);

  // Handles one change; never fails towards the caller.
  void handle(const ChangeEvent& event);

  std::size_t recent_table_size() const { return recent_.size(); }

 private:
  std::filesystem::path quarantine_folder_;
  CheckerDeps deps_;
  // Path text -> when it was last let through to a check.
  std::unordered_map<std::string, CheckerClock::time_point> recent_;
};

// True when `path` is `folder` or lies below it, comparing whole components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace halvorn
