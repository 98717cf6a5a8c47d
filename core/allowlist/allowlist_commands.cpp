#include <chrono>
#include <string>

#include "allowlist/allowlist.h"
#include "common/store_file.h"
#include "detection/hashing.h"
#include "halvorn/text.h"
#include "quarantine/quarantine.h"

namespace halvorn {

namespace {

const Json* find_arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

OrderedJson entry_json(const AllowEntry& e) {
  return {{"sha256", e.sha256},
          {"detectionName", e.detection_name},
          {"path", e.path},
          {"allowedAt", e.allowed_at}};
}

std::shared_ptr<AllowList> list_or_load() {
  auto list = app_allowlist();
  return list != nullptr ? list : load_app_allowlist();
}

Result<Job> prepare_add(const Json& args) {
  const std::string command = "allowlist_add";
  auto detection = arg_string(args, "detectionName", command);
  if (!detection) return make_error(detection.error());
  const bool by_path = find_arg(args, "path") != nullptr;
  const bool by_name = find_arg(args, "quarantineName") != nullptr;
  if (by_path == by_name) {
    return make_error(
        "invalid args `path` for command `allowlist_add`: give exactly one of "
        "`path` and `quarantineName`");
  }
  auto target = arg_string(args, by_path ? "path" : "quarantineName", command);
  if (!target) return make_error(target.error());
  return Job([detection = *detection, target = *target, by_path] {
    AllowEntry entry{{}, detection, target, rfc3339_utc(std::chrono::system_clock::now())};
    if (by_path) {
      auto digest = sha256_of_file(target);
      if (!digest) return CommandReply::failure("Failed to read file " + target);
      entry.sha256 = *digest;
    } else {
      auto file = quarantined_file(target);
      if (!file) return CommandReply::failure(file.error());
      entry.sha256 = file->sha256;
      if (!file->original_path.empty()) entry.path = file->original_path;
    }
    auto added = list_or_load()->add(entry);
    if (!added) return CommandReply::failure(added.error());
    return CommandReply::success(entry_json(*added));
  });
}

}  // namespace

void register_allowlist_commands(CommandTable& table) {
  load_app_allowlist();  // read once, when the process starts
  table.add("allowlist_list", CommandMode::kSync, [](const Json&) -> Result<Job> {
    return Job([] {
      OrderedJson list = OrderedJson::array();
      for (const auto& e : list_or_load()->entries()) list.push_back(entry_json(e));
      return CommandReply::success(std::move(list));
    });
  });
  table.add("allowlist_add", CommandMode::kAsync, &prepare_add, "command allowlist_add failed: ");
  table.add(
      "allowlist_remove", CommandMode::kAsync,
      [](const Json& args) -> Result<Job> {
        auto digest = arg_string(args, "sha256", "allowlist_remove");
        if (!digest) return make_error(digest.error());
        return Job([digest = *digest] {
          auto removed = list_or_load()->remove(digest);
          if (!removed) return CommandReply::failure(removed.error());
          return CommandReply::success(*removed);
        });
      },
      "command allowlist_remove failed: ");
}

}  // namespace halvorn
