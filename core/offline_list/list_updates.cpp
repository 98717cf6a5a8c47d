#include "offline_list/list_updates.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <halvorn/known_list.h>

#include "detection/detection.h"
#include "halvorn/log.h"
#include "offline_list/local_list.h"
#include "record/record.h"
#include "state/app_state.h"
#include "threat_api/client.h"
#include "threat_api/list_fetch.h"
#include "threat_api/service_status.h"

namespace halvorn {

namespace {

// Feeds change a few times a day; a copy a few hours old is what a machine that goes offline
// keeps.
constexpr std::chrono::hours kUpdateEvery{4};
// The first update waits until start-up's own work (the watcher, the catch-up walk, the page)
// is under way and the start's lines are out; a copy already on disk serves meanwhile.
constexpr std::chrono::seconds kFirstUpdateAfter{30};

Status fetch_and_take(const AppHandle& app, LocalKnownList& list) {
  if (const auto held = list.current()) {
    const std::string path =
        std::string(known_list::kDeltaPath) + "?since=" + std::to_string(held->version());
    auto got = fetch_from_service(path, app.threat_api);
    if (!got) return make_error(got.error());
    if (got->status == 200) {
      Status applied = list.take_delta(got->body);
      if (applied) return applied;
      log_err("[LIST] the update was refused (" + applied.error() +
              "); fetching the whole list instead");
    } else if (got->status != 410) {
      return make_error("the service answered the update with status " +
                        std::to_string(got->status));
    }
  }
  auto got = fetch_from_service(known_list::kSnapshotPath, app.threat_api);
  if (!got) return make_error(got.error());
  if (got->status == 404) return make_error("the service publishes no known-bad list");
  if (got->status != 200) {
    return make_error("the service answered the list download with status " +
                      std::to_string(got->status));
  }
  return list.take_snapshot(std::move(got->body));
}

}  // namespace

Status update_known_list(const AppHandle& app) {
  const auto list = state_of(app).known_list(app.threat_api);
  if (!list->enabled()) return make_error("this build keeps no offline list");
  Status done = fetch_and_take(app, *list);
  if (done) {
    const auto now = list->current();
    log_out("[LIST] known-bad list version " + std::to_string(now->version()) + " of " +
            list_date(*now) + ", " + std::to_string(now->size()) + " digests");
  } else {
    list->note_failure(done.error());
    log_err("[LIST] the known-bad list was not updated: " + done.error());
  }
  state_of(app).service_status()->announce(app);
  return done;
}

Result<std::size_t> confirm_offline_matches(const AppHandle& app) {
  // The matches wait: asking about them would send their digests.
  if (app.settings->private_mode()) return std::size_t{0};
  const auto list = state_of(app).known_list(app.threat_api);
  const std::vector<std::string> pending = list->unconfirmed();
  if (pending.empty()) return std::size_t{0};
  std::vector<ThreatApiFile> files;
  files.reserve(pending.size());
  for (const auto& d : pending) files.push_back(ThreatApiFile{d, {}, {}});
  auto results = call_threat_api_batch(std::move(files), app.threat_api);
  if (!results) return make_error(results.error());
  std::size_t withdrawn = 0;
  const auto record = state_of(app).record();
  for (const auto& d : pending) {
    if (detection_for_digest(*results, d)) continue;
    const auto ids = record->withdraw_digest(d, kOfflineMatchMarker);
    withdrawn += ids.size();
    log_out("[LIST] the service no longer knows " + d +
            " as a threat: " + std::to_string(ids.size()) + " offline detection(s) withdrawn");
  }
  list->settle(pending);
  return withdrawn;
}

void start_known_list_updates(const AppHandle& app) {
  // The tray learns at once which list and mode back the checks, before any lookup is made: in
  // private mode none may ever be made.
  state_of(app).service_status()->announce(app);
  if (!state_of(app).known_list(app.threat_api)->enabled()) {
    log_err("[LIST] this build has no list key: no offline list is kept");
    return;
  }
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool recovered = false;
  };
  auto wake = std::make_shared<Wake>();
  state_of(app).service_status()->set_on_recovered([weak = std::weak_ptr<Wake>(wake)] {
    if (auto w = weak.lock()) {
      std::lock_guard lock(w->mu);
      w->recovered = true;
      w->cv.notify_one();
    }
  });
  std::thread([app, wake] {
    std::chrono::seconds pause = kFirstUpdateAfter;
    for (;;) {
      {
        std::unique_lock lock(wake->mu);
        wake->cv.wait_for(lock, pause, [&] { return wake->recovered; });
        wake->recovered = false;
      }
      pause = kUpdateEvery;
      (void)update_known_list(app);
      if (auto confirmed = confirm_offline_matches(app); !confirmed) {
        log_err("[LIST] offline matches wait for the next try: " + confirmed.error());
      }
    }
  }).detach();
}

}  // namespace halvorn
