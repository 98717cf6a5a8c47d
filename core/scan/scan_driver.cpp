/*
 * Runs one scan from start to end for the app and tells the page and the user how it went.
 * report_scan puts the scan on the board, has either a walk or a collected list checked, and
 * passes the progress to the board and the page at a limited rate. After the check the order is
 * fixed: record the threats, leave the board, send the finished event with the record's ids, call
 * the run's own hook, then notify where due and return a status. The functions before it build the
 * payloads and texts it sends.
 */
#include "scan/scan_driver.h"

#include <chrono>
#include <limits>
#include <utility>

#include "common/store_file.h"
#include "detection/detection.h"
#include "halvorn/contracts/bridge.h"
#include "halvorn/log.h"
#include "halvorn/text.h"
#include "scan/scan_board.h"
#include "scan/scan_engine.h"
#include "state/app_state.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEnDash = "\xE2\x80\x93";  // U+2013, between blanks in notification bodies
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

void emit_quietly(const AppHandle& app, const std::string& name, const OrderedJson& payload) {
  report_quietly([&] { app.emit(name, payload); });
}

void notify_quietly(const AppHandle& app, const std::string& body,
                    NotifyTarget target = NotifyTarget::dashboard) {
  report_quietly([&] { app.notify(kNotificationTitle, body, target); });
}

const char* scan_kind(DetectionSource source) {
  switch (source) {
    case DetectionSource::kQuickScan:
      return "quick";
    case DetectionSource::kFolderScan:
      return "folder";
    // Sources other than the two above, kFullScan among them, are shown as "full".
    default:
      return "full";
  }
}

OrderedJson board_entry(const ScanRun& run) {
  OrderedJson entry = OrderedJson::object();
  entry["kind"] = scan_kind(run.source);
  entry["label"] = run.label;
  if (run.scan_id) entry["scanId"] = *run.scan_id;
  if (run.folder) entry["folder"] = *run.folder;
  entry["startedAt"] = rfc3339_utc(std::chrono::system_clock::now());
  // Placeholders until the first progress, whose members of the same names replace them; startedAt
  // stays, since progress carries none.
  entry["current"] = 0;
  entry["total"] = 0;
  entry["file"] = "";
  return entry;
}

const char* outcome_text(ScanOutcome outcome) {
  switch (outcome) {
    case ScanOutcome::kCompleted:
      return "completed";
    case ScanOutcome::kFailed:
      return "failed";
    case ScanOutcome::kCancelled:
      return "cancelled";
  }
  // Reached just for a value outside the enumerators, which then reads as a failure and not as a
  // completed scan.
  return "failed";
}

// The record's ids of the threats, in their order; nothing when the record could not keep them
// (the event still names every threat).
std::optional<std::vector<std::int64_t>> record_threats(DetectionRecord& record,
                                                        const ScanReport& report,
                                                        DetectionSource source) {
  if (report.detections.empty()) return std::vector<std::int64_t>{};
  std::vector<NewDetection> found;
  found.reserve(report.detections.size());
  for (const Detection& d : report.detections) {
    found.push_back({d.path.native(), d.sha256, d.name, source, d.member});
  }
  auto ids = record.add(found);
  // A failing record is logged and does not stop the scan's report: the caller goes on without
  // ids.
  if (!ids) {
    log_err("[SCAN] " + ids.error());
    return std::nullopt;
  }
  return std::move(ids).value();
}

OrderedJson finished_payload(const ScanReport& report, const ScanRun& run,
                             const std::optional<std::vector<std::int64_t>>& ids) {
  OrderedJson payload = threats_payload(report.detections);
  // Left out both when there are no threats and when the record failed, so a reader of the event
  // must cope without them.
  if (ids && !ids->empty()) payload["ids"] = *ids;
  payload["outcome"] = outcome_text(report.outcome);
  if (report.outcome == ScanOutcome::kFailed) payload["error"] = report.error;
  if (run.scan_id) payload["scanId"] = *run.scan_id;
  if (report.outcome != ScanOutcome::kFailed) payload["filesScanned"] = report.files_hashed;
  if (report.allowed > 0) payload["allowed"] = report.allowed;
  // Missing rather than zero when nothing was left out; the same holds for the unreadable and
  // archive members below.
  if (report.not_checked.total() > 0) {
    OrderedJson left = OrderedJson::object();
    left["count"] = report.not_checked.total();
    left["pastCount"] = report.not_checked.past_count;
    left["pastDepth"] = report.not_checked.past_depth;
    left["overSize"] = report.not_checked.over_size;
    payload["notChecked"] = std::move(left);
  }
  if (!report.unreadable.empty()) payload["unreadable"] = report.unreadable.size();
  if (const ArchiveNotChecked& a = report.archive_not_checked; a.total() > 0) {
    OrderedJson left = OrderedJson::object();
    left["count"] = a.total();
    left["encrypted"] = a.encrypted;
    left["damaged"] = a.damaged;
    left["tooLarge"] = a.too_large;
    left["tooMany"] = a.too_many;
    left["tooDeep"] = a.too_deep;
    payload["archiveNotChecked"] = std::move(left);
  }
  return payload;
}

}  // namespace

std::string count_text(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Commas go in from the right, so an insert does not shift the places still to come: 1234567
  // becomes 1234,567 at i = 7, then 1,234,567 at i = 4. At 3 or less the loop stops, so 100 gets
  // no leading comma.
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

std::string scan_completed_text(const std::string& label, const CompletedCounts& counts) {
  // For 3000 files, no threats and 2 unreadable, the text after the label and dash is "3,000 files
  // checked, no threats found. 2 files or folders could not be read.", then the archive sentences,
  // if there are some.
  std::string body = label + " completed " + kEnDash + " " + count_text(counts.files_checked) +
                     (counts.files_checked == 1 ? " file" : " files") + " checked, ";
  body += counts.threats == 0 ? std::string("no threats found.")
                              : std::to_string(counts.threats) + " threat(s) found.";
  if (counts.not_checked == 1) {
    body += " 1 file was not checked because of this scan's limits.";
  } else if (counts.not_checked > 1) {
    body += " " + count_text(counts.not_checked) +
            " files were not checked because of this scan's limits.";
  }
  if (counts.unreadable == 1) {
    body += " 1 file or folder could not be read.";
  } else if (counts.unreadable > 1) {
    body += " " + count_text(counts.unreadable) + " files or folders could not be read.";
  }
  for (const std::string& sentence :
       archive_not_checked_sentences(counts.archive_members_not_checked)) {
    body += " " + sentence + ".";
  }
  return body;
}

Status report_scan(const AppHandle& app, ScanInput input, const ScanRun& run) {
  ScanOptions options;
  options.workers = run.workers;
  options.use_cache = run.use_cache;
  options.label = run.label;

  ScanCallbacks callbacks;
  // The page draws every event it gets, and a scan of cached files goes faster than it can draw:
  // one event per file once left it seconds behind the scan (still at a third when the hashing
  // was over). It gets one event per whole percent, the last file's, and one a quarter second
  // at most while a large file keeps the percent where it is.
  // On the board from its start to just before its end is told, so a page that reads the board
  // and then hears the end never keeps showing the scan.
  struct OnBoard {
    std::uint64_t place;
    bool on = true;
    // Takes effect once: the call before the finished event clears the flag, and the destructor
    // then does nothing. If an exception skips that call, the destructor takes the scan off the
    // board.
    void off() {
      if (on) scan_board().remove(place);
      on = false;
    }
    ~OnBoard() { off(); }
  } board{scan_board().add(board_entry(run))};
  // No percentage has this value, so the first progress gets through the rate test below.
  std::uint64_t shown_percent = std::numeric_limits<std::uint64_t>::max();
  auto shown_at = std::chrono::steady_clock::now();
  // Holds references to locals of report_scan and changes them without a lock, so calls must not
  // overlap or come after the check has returned.
  callbacks.progress = [&](const ScanProgress& p) {
    // Comes before the rate test, since it may have to hold the scan at a file whose progress is
    // not shown.
    if (run.between_files) run.between_files();
    // A total of 0 would divide by zero. Of 1,000 files, 10 to 19 share percent 1: the tenth is
    // sent, and the next nine are dropped unless 250 ms have passed since the last event. The last
    // file passes whatever its percent.
    const std::uint64_t percent = p.total == 0 ? 0 : p.current * 100 / p.total;
    const auto now = std::chrono::steady_clock::now();
    if (percent == shown_percent && p.current < p.total && now - shown_at < kProgressEvery) return;
    shown_percent = percent;
    shown_at = now;
    OrderedJson progress = OrderedJson::object();
    progress["file"] = path_text(p.file);
    progress["current"] = p.current;
    progress["total"] = p.total;
    if (run.scan_id) progress["scanId"] = *run.scan_id;
    if (run.progress_bytes) {
      progress["bytesDone"] = p.bytes_done;
      progress["bytesTotal"] = p.bytes_total;
    }
    // The board comes first, so a page that reads it on hearing this event does not find older
    // progress.
    scan_board().update(board.place, progress);
    emit_quietly(app, bridge::event::kScanProgress, progress);
  };

  const ScanReport report =
      std::holds_alternative<WalkPlan>(input)
          ? check_walk(app, std::get<WalkPlan>(input), options, callbacks, run.cancel)
          : check_collection(app, std::get<Collection>(std::move(input)), options, callbacks,
                             run.cancel);
  const bool nothing_collected = report.files_collected == 0;
  const NotChecked& left = report.not_checked;
  if (left.total() > 0) {
    log_out("[SCAN] " + run.label + " not_checked=" + std::to_string(left.total()) +
            " (past_count=" + std::to_string(left.past_count) + " past_depth=" +
            std::to_string(left.past_depth) + " over_size=" + std::to_string(left.over_size) + ")");
  }
  for (const std::string& sentence : archive_not_checked_sentences(report.archive_not_checked)) {
    log_out("[SCAN] " + run.label + " " + sentence);
  }

  // Done for failed and cancelled scans too, and before the finished event, which carries the ids
  // the record gave.
  const auto ids = record_threats(*state_of(app).record(), report, run.source);
  board.off();
  emit_quietly(app, bridge::event::kScanFinished, finished_payload(report, run, ids));
  // Called for each outcome, a cancelled one included, and after the page was told.
  if (run.finished) run.finished(report);
  switch (report.outcome) {
    case ScanOutcome::kCancelled:
      return Status::success();
    case ScanOutcome::kFailed: {
      // What the local list matched while the service was out of reach is found all the same,
      // and must not read as a scan that found nothing.
      std::string body = run.label + " failed " + kEnDash + " could not verify results.";
      if (!report.detections.empty()) {
        body += " " + std::to_string(report.detections.size()) + " threat(s) found.";
      }
      notify_quietly(app, body,
                     report.detections.empty() ? NotifyTarget::dashboard : NotifyTarget::review);
      return make_error(report.error);
    }
    case ScanOutcome::kCompleted:
      // A scan that collected no files stays silent even with notify_clean set; without
      // notify_clean, a completed scan is notified just when it found something.
      if (!nothing_collected && (run.notify_clean || !report.detections.empty())) {
        // A click on it opens the threat review when the scan found something.
        const CompletedCounts counts{report.files_hashed, report.detections.size(), left.total(),
                                     report.unreadable.size(), report.archive_not_checked};
        notify_quietly(app, scan_completed_text(run.label, counts),
                       report.detections.empty() ? NotifyTarget::dashboard : NotifyTarget::review);
      }
      return Status::success();
  }
  return Status::success();
}

Status run_hash_lookup_scan(const AppHandle& app, const std::vector<fs::path>& paths,
                            const std::string& label) {
  // The run keeps its other defaults: threats are recorded as a full scan's, the events have no
  // scanId, and the caller gets no token to cancel it with.
  Collection collection;
  collection.files = PathList(paths);
  ScanRun run;
  run.label = label;
  return report_scan(app, std::move(collection), run);
}

}  // namespace halvorn
