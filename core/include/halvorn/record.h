#pragma once
// The core's record of what it found: every detection of a scan, of real-time protection and of
// its catch-up at start, with its state (waiting for the user, in quarantine, restored, deleted,
// allowed, gone from disk). A front-end reads how things stand and hears when they change, for
// example to show whether threats wait in the tray:
//
//   auto id = halvorn::add_record_listener(app, [](const halvorn::RecordSummary& s) {
//     post_to_main([n = s.open_detections] { set_tray_state(n > 0); });
//   });
//   set_tray_state(halvorn::record_summary(app).open_detections > 0);  // the state before any
//   change

#include <cstddef>
#include <functional>

#include "halvorn/app.h"

namespace halvorn {

struct RecordSummary {
  std::size_t open_detections = 0;  // found and not yet acted on: quarantine, delete or allow
  std::size_t quarantined = 0;      // recorded files in the quarantine folder
  bool operator==(const RecordSummary&) const = default;
};

// How the record of the handle's user stands now (opens it on first use).
RecordSummary record_summary(const AppHandle& app);

// Called after every change of the record, on the thread that made it (a scan's, the real-time
// thread, a command's), never while the record is locked. Returns the listener's id.
using RecordListener = std::function<void(const RecordSummary&)>;
int add_record_listener(const AppHandle& app, RecordListener listener);
void remove_record_listener(const AppHandle& app, int id);

}  // namespace halvorn
