#include "halvorn/runtime_config.h"

#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/paths.h"
#include "halvorn/log.h"
#include "settings/runtime_config_io.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kFileName = "runtime_config.json";
constexpr const char* kScheduleKey = "scheduled_scan";
constexpr const char* kDrivesKey = "removable_drives";
constexpr const char* kPrivateKey = "private_mode";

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

namespace {

// The file's JSON value, or nullopt when its text is damaged.
std::optional<json> parse_file_json(std::string_view bytes) {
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
  return value;
}

std::optional<RuntimeConfig> config_of(const json& value) {
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return std::nullopt;
}

ScanSchedule schedule_of(const json& value) {
  if (!value.is_object()) return {};
  const auto it = value.find(kScheduleKey);
  if (it == value.end()) return {};
  auto schedule = read_scan_schedule(*it, [](const std::string& key, const std::string& why) {
    return make_error(std::string(kScheduleKey) + "." + key + ": " + why);
  });
  if (!schedule) {
    log_err("[SETTINGS] the scan schedule in the settings file is damaged (" + schedule.error() +
            "); no scheduled scans until it is set again");
    return {};
  }
  return *schedule;
}

DriveScanMode drive_scan_of(const json& value) {
  if (!value.is_object()) return DriveScanMode::kOffer;
  const auto it = value.find(kDrivesKey);
  if (it == value.end()) return DriveScanMode::kOffer;
  const auto mode = it->is_string() ? drive_scan_mode_named(it->get<std::string>()) : std::nullopt;
  if (!mode) {
    // The default reads nothing from a drive until the user asks, whatever the damage was.
    log_err(
        std::string("[SETTINGS] the removable drives choice in the settings file is damaged (") +
        it->dump() + "); drives are offered a scan until it is set again");
    return DriveScanMode::kOffer;
  }
  return *mode;
}

bool private_mode_of(const json& value) {
  if (!value.is_object()) return false;
  const auto it = value.find(kPrivateKey);
  if (it == value.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // Not a choice the user made: the default, told so they can set it again.
  log_err(std::string("[SETTINGS] the private mode choice in the settings file is damaged (") +
          it->dump() + "); private mode is off until it is set again");
  return false;
}

struct FileSettings {
  RuntimeConfig config;
  ScanSchedule schedule;
  DriveScanMode drive_scan = DriveScanMode::kOffer;
  bool private_mode = false;
};

// The file's settings, or the defaults when it is missing, unreadable or damaged.
FileSettings load_file(const fs::path& path) {
  std::error_code ec;
  // A FIFO in the file's place would block startup; only a plain file is read.
  if (!fs::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  const auto value = parse_file_json(bytes);
  if (!value) return {};
  const auto config = config_of(*value);
  if (!config) return {};
  return {*config, schedule_of(*value), drive_scan_of(*value), private_mode_of(*value)};
}

// 0 or the errno of the failed step; the old file stays on failure.
int save_file(const FileSettings& settings, const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);  // tried anyway
  // A crash or a full disk leaves either the old file or the new one, never a truncated one.
  return replace_file_atomically(
      path,
      serialize_runtime_config(settings.config, settings.schedule, settings.drive_scan,
                               settings.private_mode),
      0666);
}

// One setting changed and the others kept from the file (a damaged file therefore resets
// them); 0 or the errno of the failed write.
template <typename Change>
int rewrite_file(const fs::path& path, Change&& change) {
  FileSettings settings = load_file(path);
  change(settings);
  return save_file(settings, path);
}

}  // namespace

std::optional<RuntimeConfig> parse_runtime_config(std::string_view bytes) {
  const auto value = parse_file_json(bytes);
  if (!value) return std::nullopt;
  return config_of(*value);
}

std::string serialize_runtime_config(const RuntimeConfig& config, const ScanSchedule& schedule,
                                     DriveScanMode drive_scan, bool private_mode) {
  std::string out = "{\n  \"realtime_enabled\": ";
  out += config.realtime_enabled ? "true" : "false";
  out += ",\n  \"shown_background_hint\": ";
  out += config.shown_background_hint ? "true" : "false";
  if (schedule != ScanSchedule{}) {
    out += ",\n  \"";
    out += kScheduleKey;
    out += "\": " + scan_schedule_json(schedule).dump();
  }
  if (drive_scan != DriveScanMode::kOffer) {
    out += ",\n  \"";
    out += kDrivesKey;
    out += "\": \"";
    out += drive_scan_mode_name(drive_scan);
    out += "\"";
  }
  if (private_mode) {
    out += ",\n  \"";
    out += kPrivateKey;
    out += "\": true";
  }
  out += "\n}";
  return out;
}

RuntimeConfig load_runtime_config(const fs::path& path) {
  return load_file(path).config;
}

void save_runtime_config(bool realtime_enabled, bool shown_background_hint, const fs::path& path) {
  // A failed save is silent by design; the old file stays.
  FileSettings settings = load_file(path);
  settings.config = {realtime_enabled, shown_background_hint};
  save_file(settings, path);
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
  const FileSettings settings = load_file(path());
  realtime_enabled_.store(settings.config.realtime_enabled);
  private_mode_.store(settings.private_mode ? kOn : kOff);
  tell_switch_changed();
  return settings.config;
}

void SettingsFile::on_realtime_switch(std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(listener_mu_);
  switch_changed_ = std::move(changed);
}

void SettingsFile::tell_switch_changed() const {
  std::lock_guard<std::mutex> lock(listener_mu_);
  if (switch_changed_) switch_changed_();
}

void SettingsFile::set_realtime_enabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mu_);
  realtime_enabled_.store(enabled);
  rewrite_file(path(), [enabled](FileSettings& s) { s.config.realtime_enabled = enabled; });
  tell_switch_changed();
}

bool SettingsFile::mark_background_hint_shown() {
  std::lock_guard<std::mutex> lock(mu_);
  const fs::path file = path();
  FileSettings settings = load_file(file);
  if (settings.config.shown_background_hint) return false;
  settings.config.shown_background_hint = true;
  save_file(settings, file);
  return true;
}

ScanSchedule SettingsFile::schedule() const {
  std::lock_guard<std::mutex> lock(mu_);
  return load_file(path()).schedule;
}

bool SettingsFile::set_schedule(const ScanSchedule& schedule) {
  std::lock_guard<std::mutex> lock(mu_);
  return rewrite_file(path(), [&schedule](FileSettings& s) { s.schedule = schedule; }) == 0;
}

DriveScanMode SettingsFile::drive_scan() const {
  std::lock_guard<std::mutex> lock(mu_);
  return load_file(path()).drive_scan;
}

bool SettingsFile::set_drive_scan(DriveScanMode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  return rewrite_file(path(), [mode](FileSettings& s) { s.drive_scan = mode; }) == 0;
}

bool SettingsFile::private_mode() const {
  const int known = private_mode_.load();
  if (known != kUnread) return known == kOn;
  std::lock_guard<std::mutex> lock(mu_);
  // A lookup before the start's restore() must not leak a digest the file keeps private.
  if (private_mode_.load() == kUnread) {
    private_mode_.store(load_file(path()).private_mode ? kOn : kOff);
  }
  return private_mode_.load() == kOn;
}

bool SettingsFile::set_private_mode(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  if (rewrite_file(path(), [on](FileSettings& s) { s.private_mode = on; }) != 0) return false;
  private_mode_.store(on ? kOn : kOff);
  return true;
}

const char* drive_scan_mode_name(DriveScanMode mode) {
  switch (mode) {
    case DriveScanMode::kOff:
      return "off";
    case DriveScanMode::kScan:
      return "scan";
    case DriveScanMode::kOffer:
      break;
  }
  return "offer";
}

std::optional<DriveScanMode> drive_scan_mode_named(std::string_view name) {
  for (auto mode : {DriveScanMode::kOff, DriveScanMode::kOffer, DriveScanMode::kScan}) {
    if (name == drive_scan_mode_name(mode)) return mode;
  }
  return std::nullopt;
}

}  // namespace halvorn
