/*
 * Turns the JSON list given to a command into RestoreItem values, all or nothing: the first bad
 * element ends the parse with an error, so the caller gets the whole list or none of it.
 */
#include "quarantine/restore_items.h"

#include <utility>

namespace halvorn {
namespace {

// Reads one field that may come under its camel-case or snake-case key.
Result<std::string> restore_field(const Json& item, const char* key, const char* alias) {
  // Both spellings are looked up before either is used, so an item that carries both is refused
  // even when the two values agree. The duplicate and missing texts name the camel-case key,
  // whichever one was sent.
  const Json* a = find_arg(item, key);
  const Json* b = find_arg(item, alias);
  if (a != nullptr && b != nullptr) return make_error(std::string("duplicate field `") + key + "`");
  const Json* v = a != nullptr ? a : b;
  if (v == nullptr) return make_error(std::string("missing field `") + key + "`");
  if (!v->is_string()) return make_error(wrong_type_text(*v, "a string"));
  return v->get<std::string>();
}

}  // namespace

Result<std::vector<RestoreItem>> arg_restore_items(const Json& args, const std::string& key,
                                                   const std::string& command) {
  const Json* v = find_arg(args, key);
  if (v == nullptr) return invalid_arg(key, command, "missing field `" + key + "`");
  if (!v->is_array()) return invalid_arg(key, command, wrong_type_text(*v, "a sequence"));
  std::vector<RestoreItem> out;
  out.reserve(v->size());
  // An empty list skips the loop and succeeds with no items. Indexes in errors count from 0, so a
  // fault in the second item reads " at index 1".
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    const std::string at = " at index " + std::to_string(i);
    if (!e.is_object()) {
      return invalid_arg(key, command, wrong_type_text(e, "struct RestoreItem") + at);
    }
    auto file_name = restore_field(e, "fileName", "file_name");
    if (!file_name) return invalid_arg(key, command, file_name.error() + at);
    auto original_path = restore_field(e, "originalPath", "original_path");
    if (!original_path) return invalid_arg(key, command, original_path.error() + at);
    out.push_back(RestoreItem{std::move(file_name).value(), std::move(original_path).value()});
  }
  return out;
}

}  // namespace halvorn
