#pragma once
// The two settings kept across restarts, in HalvornAntivirus/runtime_config.json, and the one
// object through which the app reads and changes them.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvorn {

struct RuntimeConfig {
  bool realtime_enabled = true;
  bool shown_background_hint = false;
  bool operator==(const RuntimeConfig&) const = default;
};

// The per-user settings file.
std::filesystem::path config_path();

// The owner of the settings file and of the real-time switch in force. Each change reads the
// file, changes its own setting and writes the file back whole, one change at a time, so no
// writer loses another's setting. A file that cannot be read counts as the defaults; a failed
// write is silent and leaves the old file (the switch in force stays as it was set).
class SettingsFile {
 public:
  // The per-user file, looked up at each use (it follows the user's configuration folder).
  SettingsFile() = default;
  explicit SettingsFile(std::filesystem::path path) : path_(std::move(path)) {}
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  RuntimeConfig load() const;
  // Reads the file at start: its real-time switch comes into force.
  RuntimeConfig restore();
  // The real-time switch in force: on from the start until restore() or a change.
  bool realtime_enabled() const { return realtime_enabled_.load(); }
  // Changes the switch in force and stores it, keeping the hint flag as the file has it.
  void set_realtime_enabled(bool enabled);
  // Records that the background hint was shown. True when it had not been recorded before,
  // i.e. when the caller should show it now.
  bool mark_background_hint_shown();

 private:
  std::filesystem::path path() const;

  std::optional<std::filesystem::path> path_;
  std::atomic<bool> realtime_enabled_{true};
  mutable std::mutex mu_;
};

// The strict reader and the byte-exact writer of the file's text.
std::optional<RuntimeConfig> parse_runtime_config(std::string_view bytes);
std::string serialize_runtime_config(const RuntimeConfig& config);

}  // namespace halvorn
