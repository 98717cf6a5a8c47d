/*
 * Connects the page's quarantine commands to the functions that do the work. Arguments are read
 * and checked first, and only valid ones yield a Job, which does the disk work when it runs. Files
 * are named either by `ids` or by the command's own key, not both. The jobs share one
 * DetectionRecord from the app's state. The functions they call take quarantine_lock() themselves,
 * so a job must not hold it when calling them.
 */
#include <string>

#include "halvorn/commands.h"
#include "quarantine/folder.h"
#include "quarantine/quarantine.h"
#include "state/app_state.h"

namespace halvorn {

namespace {

CommandReply reply_of(const Status& status) {
  return status ? CommandReply::success() : CommandReply::failure(status.error());
}

// Whether the page named its files by record id (`ids`) or by the command's own key (when
// neither is there, the key's reader says it is missing).
Result<bool> by_ids(const Json& args, const std::string& key, const std::string& command) {
  const bool ids = has_arg(args, "ids");
  // Both keys together are an error, since the two lists could name different files and neither
  // has precedence.
  if (ids && has_arg(args, key)) {
    return invalid_arg(key, command, "give exactly one of `" + key + "` and `ids`");
  }
  return ids;
}

// Keeps the page's order. A ref made from an id has an empty path, which the mover fills in from
// the record once it finds the detection.
Result<std::vector<FileRef>> arg_file_refs(const Json& args, const std::string& command) {
  auto ids = by_ids(args, "paths", command);
  if (!ids) return make_error(ids.error());
  std::vector<FileRef> refs;
  if (*ids) {
    auto list = arg_id_list(args, "ids", command);
    if (!list) return make_error(list.error());
    for (const std::int64_t id : *list) refs.push_back({id, {}});
  } else {
    auto list = arg_string_list(args, "paths", command);
    if (!list) return make_error(list.error());
    for (auto& path : *list) refs.push_back({std::nullopt, std::move(path)});
  }
  return refs;
}

using Act = Result<std::vector<QuarantineOutcome>> (*)(DetectionRecord&,
                                                       const std::vector<FileRef>&);
using Record = std::shared_ptr<DetectionRecord>;

void add_file_command(CommandTable& table, const Record& record, const std::string& name, Act act) {
  table.add(
      name, CommandMode::kAsync,
      [record, name, act](const Json& args) -> Result<Job> {
        // `detectionNames` of older pages is read for its type only: the record has the names.
        if (has_arg(args, "detectionNames")) {
          if (auto names = arg_string_list(args, "detectionNames", name); !names) {
            return make_error(names.error());
          }
        }
        auto refs = arg_file_refs(args, name);
        if (!refs) return make_error(refs.error());
        return Job([record, act, refs = std::move(refs).value()] {
          auto outcomes = act(*record, refs);
          // Fails only when the call as a whole gave an error. A file that was refused, skipped or
          // failed still arrives in a successful reply, with its own status in the JSON.
          if (!outcomes) return CommandReply::failure(outcomes.error());
          return CommandReply::success(to_json(*outcomes));
        });
      },
      "command " + name + " failed: ");
}

// A command that names quarantined files by record ids or by its own list under `key`.
template <class Names>
PrepareFn by_ids_or(const Record& record, const std::string& command, const std::string& key,
                    Result<Names> (*read)(const Json&, const std::string&, const std::string&),
                    Status (*by_id)(DetectionRecord&, const std::vector<std::int64_t>&),
                    Status (*by_name)(DetectionRecord&, const Names&)) {
  // The copies are needed: the references given to by_ids_or() may end before the command is first
  // called.
  return [=](const Json& args) -> Result<Job> {
    auto ids = by_ids(args, key, command);
    if (!ids) return make_error(ids.error());
    if (*ids) {
      auto list = arg_id_list(args, "ids", command);
      if (!list) return make_error(list.error());
      return Job([record, by_id, list = std::move(list).value()] {
        return reply_of(by_id(*record, list));
      });
    }
    // Also reached when neither key was given; `read` then reports `key` as missing.
    auto names = read(args, key, command);
    if (!names) return make_error(names.error());
    return Job([record, by_name, names = std::move(names).value()] {
      return reply_of(by_name(*record, names));
    });
  };
}

}  // namespace

void register_quarantine_commands(CommandTable& table, const AppHandle& app) {
  const Record record = state_of(app).record();
  {
    // An earlier version's index is taken in when the app starts.
    std::lock_guard lock(quarantine_lock());
    // Runs with the lock held, as in the commands; the block releases it as soon as the index is
    // in.
    take_in_earlier_quarantine_index(*record);
  }
  add_file_command(table, record, "quarantine_files", &quarantine_files);
  add_file_command(table, record, "delete_files", &delete_files);
  // Restore and delete are each overloaded on ids and on names, so typed pointers pick the
  // overload before by_ids_or() is instantiated.
  Status (*restore_ids)(DetectionRecord&, const std::vector<std::int64_t>&) =
      &restore_from_quarantine;
  Status (*restore_items)(DetectionRecord&, const std::vector<RestoreItem>&) =
      &restore_from_quarantine;
  Status (*delete_ids)(DetectionRecord&, const std::vector<std::int64_t>&) =
      &delete_quarantine_files;
  Status (*delete_names)(DetectionRecord&, const std::vector<std::string>&) =
      &delete_quarantine_files;
  table.add("restore_from_quarantine", CommandMode::kAsync,
            by_ids_or(record, "restore_from_quarantine", "items", &arg_restore_items, restore_ids,
                      restore_items),
            "command restore_from_quarantine failed: ");
  table.add("delete_quarantine_files", CommandMode::kAsync,
            by_ids_or(record, "delete_quarantine_files", "fileNames", &arg_string_list, delete_ids,
                      delete_names),
            "command delete_quarantine_files failed: ");
  table.add(
      "list_quarantine", CommandMode::kAsync,
      [record](const Json&) -> Result<Job> {
        // Has no arguments to check, so preparing it cannot fail; reading the folder waits for the
        // job.
        return Job([record] { return CommandReply::success(to_json(list_quarantine(*record))); });
      },
      "command list_quarantine failed: ");
}

}  // namespace halvorn
