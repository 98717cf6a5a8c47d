#include "halvorn/runtime_config.h"

#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/paths.h"
#include "settings/runtime_config_io.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kFileName = "runtime_config.json";

std::optional<RuntimeConfig> from_object(const json& value) {
  auto realtime = value.find("realtime_enabled");
  auto hint = value.find("shown_background_hint");
  if (realtime == value.end() || hint == value.end()) return std::nullopt;
  if (!realtime->is_boolean() || !hint->is_boolean()) return std::nullopt;
  return RuntimeConfig{realtime->get<bool>(), hint->get<bool>()};
}

std::optional<RuntimeConfig> from_array(const json& value) {
  if (value.size() != 2 || !value[0].is_boolean() || !value[1].is_boolean()) return std::nullopt;
  return RuntimeConfig{value[0].get<bool>(), value[1].get<bool>()};
}

}  // namespace

fs::path config_path() {
  return halvorn_dir() / kFileName;
}

std::optional<RuntimeConfig> parse_runtime_config(std::string_view bytes) {
  // The JSON reader would skip a byte-order mark and stop at a NUL byte as if the text ended
  // there; neither can be part of the file's JSON, so both mark a damaged file.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;

  // The DOM keeps only the last of two equal keys, so the reader flags them as they stream by.
  // Only the top-level object counts: values of ignored keys may hold anything.
  bool duplicate = false;
  std::set<std::string> top_keys;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      if (!top_keys.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  json value = json::parse(bytes.begin(), bytes.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return std::nullopt;
}

std::string serialize_runtime_config(const RuntimeConfig& config) {
  std::string out = "{\n  \"realtime_enabled\": ";
  out += config.realtime_enabled ? "true" : "false";
  out += ",\n  \"shown_background_hint\": ";
  out += config.shown_background_hint ? "true" : "false";
  out += "\n}";
  return out;
}

RuntimeConfig load_runtime_config(const fs::path& path) {
  std::error_code ec;
  // A FIFO in the file's place would block startup; only a plain file is read.
  if (!fs::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return parse_runtime_config(bytes).value_or(RuntimeConfig{});
}

void save_runtime_config(bool realtime_enabled, bool shown_background_hint, const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);  // tried anyway

  // A crash or a full disk leaves either the old file or the new one, never a truncated one.
  replace_file_atomically(path, serialize_runtime_config({realtime_enabled, shown_background_hint}),
                          0666);  // a failed save is silent by design; the old file stays
}

fs::path SettingsFile::path() const {
  return path_ ? *path_ : config_path();
}

RuntimeConfig SettingsFile::load() const {
  std::lock_guard<std::mutex> lock(mu_);
  return load_runtime_config(path());
}

RuntimeConfig SettingsFile::restore() {
  std::lock_guard<std::mutex> lock(mu_);
  const RuntimeConfig config = load_runtime_config(path());
  realtime_enabled_.store(config.realtime_enabled);
  return config;
}

void SettingsFile::set_realtime_enabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mu_);
  realtime_enabled_.store(enabled);
  const fs::path file = path();
  // Only the hint flag is kept from the file; a damaged file therefore resets it.
  save_runtime_config(enabled, load_runtime_config(file).shown_background_hint, file);
}

bool SettingsFile::mark_background_hint_shown() {
  std::lock_guard<std::mutex> lock(mu_);
  const fs::path file = path();
  const RuntimeConfig config = load_runtime_config(file);
  if (config.shown_background_hint) return false;
  save_runtime_config(config.realtime_enabled, true, file);
  return true;
}

}  // namespace halvorn
