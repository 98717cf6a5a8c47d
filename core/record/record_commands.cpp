/*
 * Answers the page's two queries about detections and passes changes of the record on to it as an
 * event. Each command hands back a job that shares ownership of the record and reads it only when
 * the job runs. Listing first closes detections whose file has vanished, so a plain listing can
 * itself change the record and set off the event.
 */
#include "record/record_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "halvorn/contracts/bridge.h"
#include "halvorn/text.h"
#include "state/app_state.h"

namespace halvorn {

namespace {

// Cuts the exact bytes first and converts afterwards: "/a/b.txt" gives "b.txt", and a path without
// a slash is kept whole.
std::string file_name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return lossy_utf8(slash == std::string::npos ? path : path.substr(slash + 1));
}

OrderedJson summary_json(const RecordSummary& s) {
  OrderedJson payload = OrderedJson::object();
  payload["openDetections"] = s.open_detections;
  payload["quarantined"] = s.quarantined;
  return payload;
}

// Removes the record's listener when the command table that registered it goes.
class Subscription {
 public:
  // The listener is added through record_, not the parameter, which is already moved from; this
  // relies on record_ being declared before id_.
  Subscription(std::shared_ptr<DetectionRecord> record, RecordListener listener)
      : record_(std::move(record)), id_(record_->add_listener(std::move(listener))) {}
  ~Subscription() { record_->remove_listener(id_); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  std::shared_ptr<DetectionRecord> record_;
  int id_;
};

}  // namespace

OrderedJson to_json(const DetectionEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["id"] = e.id;
  j["path"] = e.path_text;
  j["fileName"] = file_name_of(e.path);
  j["detectionName"] = e.name;
  if (!e.member.empty()) j["member"] = e.member;
  j["sha256"] = e.sha256;
  j["source"] = source_name(e.source);
  j["detectedAt"] = e.detected_at;
  j["state"] = state_name(e.state);
  j["changedAt"] = e.changed_at;
  if (e.quarantine) j["quarantineName"] = e.quarantine->name;
  return j;
}

void close_vanished_detections(DetectionRecord& record) {
  for (const DetectionEntry& e : record.list_in(DetectionState::kOpen)) {
    struct stat st {};
    // c_str() would end at the NUL, so lstat would test a shorter, different path; such a
    // detection stays open.
    if (e.path.find('\0') != std::string::npos) continue;
    // lstat does not follow links, so a dangling symlink still counts as present. Other errors,
    // such as a denied folder, prove nothing about the file and leave the detection open.
    if (::lstat(e.path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      // A failed close is only logged, so one entry cannot stop the listing.
      log_record_failure(record.close_open(e.id, DetectionState::kGone));
    }
  }
}

void register_record_commands(CommandTable& table, const AppHandle& app) {
  const std::shared_ptr<DetectionRecord> record = state_of(app).record();
  table.add(
      "list_detections", CommandMode::kAsync,
      [record](const Json&) -> Result<Job> {
        return Job([record] {
          close_vanished_detections(*record);
          OrderedJson list = OrderedJson::array();
          for (const DetectionEntry& e : record->list(true)) list.push_back(to_json(e));
          return CommandReply::success(std::move(list));
        });
      },
      "command list_detections failed: ");
  table.add(
      "record_status", CommandMode::kAsync,
      [record](const Json&) -> Result<Job> {
        return Job([record] {
          OrderedJson status = summary_json(record->summary());
          if (auto notice = record->notice()) {
            status["notice"] = {{"text", notice->text}, {"at", notice->at}};
          }
          return CommandReply::success(std::move(status));
        });
      },
      "command record_status failed: ");
  table.keep_alive(std::make_shared<Subscription>(record, [app](const RecordSummary& s) {
    app.emit(bridge::event::kRecordChanged, summary_json(s));
  }));
}

}  // namespace halvorn
