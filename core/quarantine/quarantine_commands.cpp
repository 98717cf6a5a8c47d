#include <string>

#include "halvorn/commands.h"
#include "quarantine/folder.h"
#include "quarantine/quarantine.h"

namespace halvorn {

namespace {

CommandReply reply_of(const Status& status) {
  return status ? CommandReply::success() : CommandReply::failure(status.error());
}

// Whether the page named its files by record id (`ids`) or by the command's own key (when
// neither is there, the key's reader says it is missing).
Result<bool> by_ids(const Json& args, const std::string& key, const std::string& command) {
  const bool ids = has_arg(args, "ids");
  if (ids && has_arg(args, key)) {
    return invalid_arg(key, command, "give exactly one of `" + key + "` and `ids`");
  }
  return ids;
}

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

using Act = Result<std::vector<QuarantineOutcome>> (*)(const std::vector<FileRef>&);

void add_file_command(CommandTable& table, const std::string& name, Act act) {
  table.add(
      name, CommandMode::kAsync,
      [name, act](const Json& args) -> Result<Job> {
        // `detectionNames` of older pages is read for its type only: the record has the names.
        if (has_arg(args, "detectionNames")) {
          if (auto names = arg_string_list(args, "detectionNames", name); !names) {
            return make_error(names.error());
          }
        }
        auto refs = arg_file_refs(args, name);
        if (!refs) return make_error(refs.error());
        return Job([act, refs = std::move(refs).value()] {
          auto outcomes = act(refs);
          if (!outcomes) return CommandReply::failure(outcomes.error());
          return CommandReply::success(to_json(*outcomes));
        });
      },
      "command " + name + " failed: ");
}

// A command that names quarantined files by record ids or by its own list under `key`.
template <class Names>
PrepareFn by_ids_or(const std::string& command, const std::string& key,
                    Result<Names> (*read)(const Json&, const std::string&, const std::string&),
                    Status (*by_id)(const std::vector<std::int64_t>&),
                    Status (*by_name)(const Names&)) {
  return [=](const Json& args) -> Result<Job> {
    auto ids = by_ids(args, key, command);
    if (!ids) return make_error(ids.error());
    if (*ids) {
      auto list = arg_id_list(args, "ids", command);
      if (!list) return make_error(list.error());
      return Job([by_id, list = std::move(list).value()] { return reply_of(by_id(list)); });
    }
    auto names = read(args, key, command);
    if (!names) return make_error(names.error());
    return Job([by_name, names = std::move(names).value()] { return reply_of(by_name(names)); });
  };
}

}  // namespace

void register_quarantine_commands(CommandTable& table) {
  quarantine_record();  // an earlier version's index is taken in when the app starts
  add_file_command(table, "quarantine_files", &quarantine_files);
  add_file_command(table, "delete_files", &delete_files);
  Status (*restore_ids)(const std::vector<std::int64_t>&) = &restore_from_quarantine;
  Status (*restore_items)(const std::vector<RestoreItem>&) = &restore_from_quarantine;
  Status (*delete_ids)(const std::vector<std::int64_t>&) = &delete_quarantine_files;
  Status (*delete_names)(const std::vector<std::string>&) = &delete_quarantine_files;
  table.add(
      "restore_from_quarantine", CommandMode::kAsync,
      by_ids_or("restore_from_quarantine", "items", &arg_restore_items, restore_ids, restore_items),
      "command restore_from_quarantine failed: ");
  table.add(
      "delete_quarantine_files", CommandMode::kAsync,
      by_ids_or("delete_quarantine_files", "fileNames", &arg_string_list, delete_ids, delete_names),
      "command delete_quarantine_files failed: ");
  table.add(
      "list_quarantine", CommandMode::kAsync,
      [](const Json&) -> Result<Job> {
        return Job([] { return CommandReply::success(to_json(list_quarantine())); });
      },
      "command list_quarantine failed: ");
}

}  // namespace halvorn
