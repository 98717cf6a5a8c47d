// libFuzzer target for the bridge's argument reading: arbitrary text is read as a bridge message
// the way the shell reads it (a JSON object with a string `command` and optional `args`), and its
// arguments go through the typed converters with every key each command reads. Nothing is run,
// so no file is touched. Every refusal must name the key and the command; every acceptance must
// match what the JSON holds, with nothing coerced.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "halvorn/commands.h"

namespace {

using halvorn::Json;

void require(bool ok) {
  if (!ok) std::abort();
}

template <typename R>
bool refused_well(const R& r, const std::string& key, const std::string& command) {
  if (r.ok()) return false;
  require(r.error().rfind("invalid args `" + key + "` for command `" + command + "`: ", 0) == 0);
  return true;
}

const Json* member(const Json& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

void check_string(const Json& args, const std::string& key, const std::string& command) {
  auto r = halvorn::arg_string(args, key, command);
  if (refused_well(r, key, command)) return;
  const Json* v = member(args, key);
  require(v != nullptr && v->is_string() && v->get<std::string>() == *r);
}

void check_bool(const Json& args, const std::string& key, const std::string& command) {
  auto r = halvorn::arg_bool(args, key, command);
  if (refused_well(r, key, command)) return;
  const Json* v = member(args, key);
  require(v != nullptr && v->is_boolean() && v->get<bool>() == *r);
}

void check_optional_u64(const Json& args, const std::string& key, const std::string& command) {
  auto r = halvorn::arg_optional_u64(args, key, command);
  if (refused_well(r, key, command)) return;
  const Json* v = member(args, key);
  if (!r->has_value()) {
    require(v == nullptr || v->is_null());
  } else {
    // "-0" is read as a signed zero; the reader takes any integer that is not negative.
    require(v != nullptr && v->is_number_integer() &&
            (v->is_number_unsigned() || v->get<std::int64_t>() >= 0) &&
            v->get<std::uint64_t>() == **r);
  }
}

void check_string_list(const Json& args, const std::string& key, const std::string& command) {
  auto r = halvorn::arg_string_list(args, key, command);
  if (refused_well(r, key, command)) return;
  const Json* v = member(args, key);
  require(v != nullptr && v->is_array() && v->size() == r->size());
  for (std::size_t i = 0; i < r->size(); ++i) require((*v)[i].is_string() && (*v)[i] == (*r)[i]);
}

void check_restore_items(const Json& args, const std::string& key, const std::string& command) {
  auto r = halvorn::arg_restore_items(args, key, command);
  if (refused_well(r, key, command)) return;
  const Json* v = member(args, key);
  require(v != nullptr && v->is_array() && v->size() == r->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string())
    return 0;
  const Json args = parsed.contains("args") ? parsed["args"] : Json::object();

  // Every command's arguments, whatever the message names, as each handler reads them.
  check_optional_u64(args, "maxBytes", "quick_scan");
  check_string(args, "scanId", "quick_scan");
  check_string(args, "path", "scan_folder");
  check_string(args, "scanId", "cancel_scan");
  check_string_list(args, "paths", "quarantine_files");
  check_string_list(args, "detectionNames", "quarantine_files");
  check_restore_items(args, "items", "restore_from_quarantine");
  check_string_list(args, "fileNames", "delete_quarantine_files");
  check_string_list(args, "paths", "delete_files");
  check_string(args, "detectionName", "allowlist_add");
  check_string(args, "sha256", "allowlist_remove");
  check_bool(args, "enabled", "set_realtime_enabled");
  check_string(args, "token", "store_session_token");
  // A reply echoes argument text back to the page; it must always serialise.
  (void)args.dump(-1, ' ', false, Json::error_handler_t::replace);
  return 0;
}
