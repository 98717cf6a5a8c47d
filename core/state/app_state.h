#pragma once
// The state the app handle owns (halvorn/app.h). Nothing in it is process-wide: two handles
// made apart (two tests) have two of each, and copies of one handle share one.

#include <memory>
#include <mutex>

#include "halvorn/app.h"

namespace halvorn {

class AllowList;
class DetectionRecord;
class DigestCache;
class LocalKnownList;
class ServiceStatus;

class AppState {
 public:
  // Each is opened on first use, where the data and cache folders are then, and kept.
  std::shared_ptr<AllowList> allowlist();
  std::shared_ptr<DigestCache> digest_cache();
  std::shared_ptr<DetectionRecord> record();
  std::shared_ptr<ServiceStatus> service_status();
  // Checked with the key these settings name (at first use).
  std::shared_ptr<LocalKnownList> known_list(const ThreatApiSettings& settings);

 private:
  std::mutex mu_;
  std::shared_ptr<AllowList> allowlist_;
  std::shared_ptr<DigestCache> digest_cache_;
  std::shared_ptr<DetectionRecord> record_;
  std::shared_ptr<ServiceStatus> service_status_;
  std::shared_ptr<LocalKnownList> known_list_;
};

// The handle's state (every handle is made with one).
AppState& state_of(const AppHandle& app);

}  // namespace halvorn
