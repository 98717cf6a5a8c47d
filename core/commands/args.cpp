// Typed argument conversion for the command table. The descriptions follow the usual wording of
// strict JSON readers ("invalid type: string \"true\", expected a boolean"), so the page sees
// exactly which key was wrong and why. Nothing is coerced.
#include <cstdint>
#include <string>

#include "halvorn/commands.h"

namespace halvorn {
namespace {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// For key "id" and command "open" without that key, the whole text is "invalid args `id` for
// command `open`: missing field `id`".
Error invalid(const std::string& key, const std::string& command, const std::string& why) {
  return make_error("invalid args `" + key + "` for command `" + command + "`: " + why);
}

std::string wrong_type(const Json& v, const char* expected) {
  return "invalid type: " + describe(v) + ", expected " + expected;
}

// The pointer leads into `args` and lasts no longer than it does. A key that holds null still
// gives a pointer, which lets callers tell a null from a missing key.
const Json* find(const Json& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

// An explicit null is not a missing field here: it fails as "invalid type: null, expected a
// boolean".
Result<bool> arg_bool(const Json& args, const std::string& key, const std::string& command) {
  const Json* v = find(args, key);
  if (v == nullptr) return invalid(key, command, "missing field `" + key + "`");
  if (!v->is_boolean()) return invalid(key, command, wrong_type(*v, "a boolean"));
  return v->get<bool>();
}

Result<std::string> arg_string(const Json& args, const std::string& key,
                               const std::string& command) {
  const Json* v = find(args, key);
  if (v == nullptr) return invalid(key, command, "missing field `" + key + "`");
  if (!v->is_string()) return invalid(key, command, wrong_type(*v, "a string"));
  return v->get<std::string>();
}

// A missing key and a null both succeed with an empty optional; a value that is present but
// unusable is an error, never an empty optional.
Result<std::optional<std::uint64_t>> arg_optional_u64(const Json& args, const std::string& key,
                                                      const std::string& command) {
  const Json* v = find(args, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>{v->get<std::uint64_t>()};
  // A value built in code from a plain int is stored signed even when it is not negative.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(v->get<std::int64_t>())};
  }
  // Only negative integers are left at this point. They have the right type but not the range, so
  // -1 gives "invalid value: integer `-1`, expected u64", while 2.0 falls through to the
  // wrong-type text.
  if (v->is_number_integer()) {
    return invalid(key, command, "invalid value: " + describe(*v) + ", expected u64");
  }
  return invalid(key, command, wrong_type(*v, "u64"));
}

Result<std::vector<std::string>> arg_string_list(const Json& args, const std::string& key,
                                                 const std::string& command) {
  const Json* v = find(args, key);
  if (v == nullptr) return invalid(key, command, "missing field `" + key + "`");
  if (!v->is_array()) return invalid(key, command, wrong_type(*v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->size());
  // The first element that is not a string fails the whole list, so no partial list is returned;
  // an empty array is accepted.
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    if (!e.is_string()) {
      return invalid(key, command, wrong_type(e, "a string") + " at index " + std::to_string(i));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

namespace {

// A record id: a whole number from 1 up. Given as text, or as 2.0, it is a wrong type.
std::optional<std::int64_t> id_of(const Json& v) {
  // The upper bound keeps the cast within int64_t; a zero fails both this test and the one below.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() >= 1 &&
      v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  // is_number_integer() is true of unsigned values too, so one above INT64_MAX also gets here.
  // Converted to signed it turns negative and is refused: 9223372036854775808 becomes INT64_MIN.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 1) return v.get<std::int64_t>();
  return std::nullopt;
}

// A whole number outside the range is a wrong value, other things a wrong type: 0 gives "invalid
// value: integer `0`, expected a record id", and the text "7" gives "invalid type: string "7",
// expected a record id".
std::string not_an_id(const Json& v) {
  if (v.is_number_integer()) return "invalid value: " + describe(v) + ", expected a record id";
  return wrong_type(v, "a record id");
}

}  // namespace

Result<std::int64_t> arg_id(const Json& args, const std::string& key, const std::string& command) {
  const Json* v = find(args, key);
  if (v == nullptr) return invalid(key, command, "missing field `" + key + "`");
  if (auto id = id_of(*v)) return *id;
  return invalid(key, command, not_an_id(*v));
}

// Order and duplicates are kept as given, and an empty array gives an empty list, so a caller that
// needs distinct ids or at least one must see to it itself.
Result<std::vector<std::int64_t>> arg_id_list(const Json& args, const std::string& key,
                                              const std::string& command) {
  const Json* v = find(args, key);
  if (v == nullptr) return invalid(key, command, "missing field `" + key + "`");
  if (!v->is_array()) return invalid(key, command, wrong_type(*v, "a sequence"));
  std::vector<std::int64_t> out;
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const auto id = id_of((*v)[i]);
    // Indexes count from 0: [5, 0] fails with "expected a record id at index 1".
    if (!id) return invalid(key, command, not_an_id((*v)[i]) + " at index " + std::to_string(i));
    out.push_back(*id);
  }
  return out;
}

// Null counts as not given, in line with arg_optional_u64.
bool has_arg(const Json& args, const std::string& key) {
  const Json* v = find(args, key);
  return v != nullptr && !v->is_null();
}

// Unlike has_arg, this returns a null value as a present one; nullptr means that the key is
// missing or `args` is no object.
const Json* find_arg(const Json& args, const std::string& key) {
  return find(args, key);
}

// Gives conversions written outside this file the same wording as the ones above.
Error invalid_arg(const std::string& key, const std::string& command, const std::string& why) {
  return invalid(key, command, why);
}

std::string wrong_type_text(const Json& value, const char* expected) {
  return wrong_type(value, expected);
}

}  // namespace halvorn
