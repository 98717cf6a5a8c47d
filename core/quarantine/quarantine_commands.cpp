#include <string>

#include "halvorn/commands.h"
#include "quarantine/quarantine.h"

namespace halvorn {

namespace {

CommandReply reply_of(const Status& status) {
  return status ? CommandReply::success() : CommandReply::failure(status.error());
}

void add_list_command(CommandTable& table, const std::string& name, const std::string& key,
                      Status (*run)(const std::vector<std::string>&)) {
  table.add(
      name, CommandMode::kAsync,
      [name, key, run](const Json& args) -> Result<Job> {
        auto list = arg_string_list(args, key, name);
        if (!list) return make_error(list.error());
        return Job([run, list = std::move(list).value()] { return reply_of(run(list)); });
      },
      "command " + name + " failed: ");
}

Result<Job> prepare_quarantine(const Json& args) {
  const std::string command = "quarantine_files";
  auto paths = arg_string_list(args, "paths", command);
  if (!paths) return make_error(paths.error());
  std::vector<std::string> names;
  if (args.is_object() && args.contains("detectionNames") && !args["detectionNames"].is_null()) {
    auto given = arg_string_list(args, "detectionNames", command);
    if (!given) return make_error(given.error());
    if (given->size() != paths->size()) {
      return make_error("invalid args `detectionNames` for command `quarantine_files`: " +
                        std::to_string(given->size()) + " names for " +
                        std::to_string(paths->size()) + " paths");
    }
    names = std::move(given).value();
  }
  return Job([paths = std::move(paths).value(), names = std::move(names)] {
    auto outcomes = quarantine_files(paths, names);
    if (!outcomes) return CommandReply::failure(outcomes.error());
    return CommandReply::success(to_json(*outcomes));
  });
}

}  // namespace

void register_quarantine_commands(CommandTable& table) {
  table.add("quarantine_files", CommandMode::kAsync, &prepare_quarantine,
            "command quarantine_files failed: ");
  add_list_command(table, "delete_quarantine_files", "fileNames", &delete_quarantine_files);
  add_list_command(table, "delete_files", "paths", &delete_files);
  table.add(
      "restore_from_quarantine", CommandMode::kAsync,
      [](const Json& args) -> Result<Job> {
        auto items = arg_restore_items(args, "items", "restore_from_quarantine");
        if (!items) return make_error(items.error());
        return Job([items = std::move(items).value()] {
          return reply_of(restore_from_quarantine(items));
        });
      },
      "command restore_from_quarantine failed: ");
}

}  // namespace halvorn
