/*
 * Connects the allow-list to the app's commands: listing, adding and removing. Adding takes a
 * reference to something the core already knows, never a digest from the caller: target_of turns a
 * detection id, quarantine name or path into the recorded content. Argument mistakes are refused
 * while the command is being prepared; lookups and disk writes happen in the returned job. A
 * successful add is also passed on to the detection record, so that both agree.
 */
#include <chrono>
#include <string>

#include "allowlist/allowlist.h"
#include "common/store_file.h"
#include "halvorn/text.h"
#include "quarantine/quarantine.h"
#include "record/record.h"
#include "state/app_state.h"

namespace halvorn {

namespace {

// Used for the replies of both allowlist_list and allowlist_add, so the page sees one shape for an
// entry.
OrderedJson entry_json(const AllowEntry& e) {
  return {{"sha256", e.sha256},
          {"detectionName", e.detection_name},
          {"path", e.path},
          {"allowedAt", e.allowed_at}};
}

// What the user allows: the content the core recorded for a detection or a quarantined file.
struct AllowTarget {
  // Becomes the key of the new entry, so it has to be the digest recorded for the file.
  std::string sha256;
  // May be empty; prepare_add then uses the name given in the arguments.
  std::string detection_name;
  std::string path;
};

// Open, quarantined and already allowed detections pass; allowing one again just replaces its
// entry. Any other state is refused by name.
Result<AllowTarget> detection_target(const DetectionEntry& e) {
  if (e.state != DetectionState::kOpen && e.state != DetectionState::kQuarantined &&
      e.state != DetectionState::kAllowed) {
    return make_error("Detection " + std::to_string(e.id) + " cannot be allowed: it is " +
                      state_name(e.state));
  }
  // Without a digest there is nothing to key the entry by.
  if (e.sha256.empty()) {
    return make_error("Detection " + std::to_string(e.id) +
                      " cannot be allowed: the file could not be read when it was found");
  }
  return AllowTarget{e.sha256, e.name, e.path_text};
}

// Counts the ways a target was named: an id together with a path gives 1 + 0 + 1 = 2 and is
// refused, as is 0 when none is given.
Status one_target(const Json& args, const std::string& command) {
  const int given = static_cast<int>(has_arg(args, "detectionId")) +
                    static_cast<int>(has_arg(args, "quarantineName")) +
                    static_cast<int>(has_arg(args, "path"));
  if (given != 1) {
    return invalid_arg("detectionId", command,
                       "give exactly one of `detectionId`, `quarantineName` and `path`");
  }
  // Only tests the id's form, so that a malformed one fails before a job exists; target_of reads
  // it again.
  if (has_arg(args, "detectionId")) {
    if (auto id = arg_id(args, "detectionId", command); !id) return make_error(id.error());
  }
  return Status::success();
}

// Relies on one_target having passed. With several arguments present it would silently take the
// first in the order id, quarantine name, path.
Result<AllowTarget> target_of(DetectionRecord& record, const Json& args,
                              const std::string& command) {
  if (has_arg(args, "detectionId")) {
    auto id = arg_id(args, "detectionId", command);
    if (!id) return make_error(id.error());
    auto e = record.find(*id);
    if (!e) return make_error("No detection has the id " + std::to_string(*id));
    return detection_target(*e);
  }
  if (has_arg(args, "quarantineName")) {
    auto name = arg_string(args, "quarantineName", command);
    if (!name) return make_error(name.error());
    auto file = quarantined_file(record, *name);
    if (!file) return make_error(file.error());
    return AllowTarget{file->sha256, file->detection_name, file->original_path};
  }
  // The path of a file the core reported stands for its detection; the file now at that path is
  // never read: whatever it holds is not what the user was shown.
  auto path = arg_string(args, "path", command);
  if (!path) return make_error(path.error());
  auto open = record.open_at(*path);
  if (open.empty()) {
    return make_error(
        "Halvorn Antivirus did not report a threat at this path; only a file it "
        "found can be allowed: " +
        *path);
  }
  // One path can have several open detections with different content, so choosing one here could
  // allow the wrong file.
  if (open.size() > 1) {
    return make_error(
        "Several threats are shown under this path; allow each by its detection "
        "id: " +
        *path);
  }
  return detection_target(open.front());
}

// Works in two steps: the arguments are checked at once, and the returned job does the lookup and
// the saving.
Result<Job> prepare_add(const AppHandle& app, const Json& args) {
  const std::string command = "allowlist_add";
  std::string given_name;
  if (has_arg(args, "detectionName")) {
    auto name = arg_string(args, "detectionName", command);
    if (!name) return make_error(name.error());
    given_name = *name;
  }
  // Checked before the job, so that these are argument errors like any other.
  if (Status one = one_target(args, command); !one) return make_error(one.error());
  // The job can run after this call has returned, so it holds its own copies of the arguments and
  // names.
  return Job([state = app.state, args, command, given_name] {
    auto record = state->record();
    auto target = target_of(*record, args, command);
    if (!target) return CommandReply::failure(target.error());
    // The recorded name wins; the caller's is only a fallback.
    const std::string name = target->detection_name.empty() ? given_name : target->detection_name;
    AllowEntry entry{target->sha256, name, target->path,
                     rfc3339_utc(std::chrono::system_clock::now())};
    // The list is saved before the record is touched. If saving fails, the job ends here and the
    // detections stay open.
    auto added = state->allowlist()->add(entry);
    if (!added) return CommandReply::failure(added.error());
    // Every open detection of this content is no longer a threat to the user.
    record->allow_digest(added->sha256);
    return CommandReply::success(entry_json(*added));
  });
}

}  // namespace

void register_allowlist_commands(CommandTable& table, const AppHandle& app) {
  std::shared_ptr<AllowList> allowlist = state_of(app).allowlist();  // read when the app starts
  table.add("allowlist_list", CommandMode::kSync, [allowlist](const Json&) -> Result<Job> {
    // The list is read when the job runs, so the reply includes changes made since registration.
    return Job([allowlist] {
      OrderedJson list = OrderedJson::array();
      for (const auto& e : allowlist->entries()) list.push_back(entry_json(e));
      return CommandReply::success(std::move(list));
    });
  });
  table.add(
      "allowlist_add", CommandMode::kAsync,
      [app](const Json& args) { return prepare_add(app, args); }, "command allowlist_add failed: ");
  table.add(
      "allowlist_remove", CommandMode::kAsync,
      [allowlist](const Json& args) -> Result<Job> {
        // Only checks that a string was given; its form as a digest is checked by remove, inside
        // the job.
        auto digest = arg_string(args, "sha256", "allowlist_remove");
        if (!digest) return make_error(digest.error());
        return Job([allowlist, digest = *digest] {
          auto removed = allowlist->remove(digest);
          if (!removed) return CommandReply::failure(removed.error());
          // A digest that is not in the list is still a success, with false as the reply.
          return CommandReply::success(*removed);
        });
      },
      "command allowlist_remove failed: ");
}

}  // namespace halvorn
