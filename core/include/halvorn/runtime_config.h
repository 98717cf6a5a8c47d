#pragma once
// The settings kept across restarts, in HalvornAntivirus/runtime_config.json, and the one
// object through which the app reads and changes them.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "halvorn/result.h"

namespace halvorn {

struct RuntimeConfig {
  bool realtime_enabled = true;
  bool shown_background_hint = false;
  bool operator==(const RuntimeConfig&) const = default;
};

enum class ScheduleFrequency { kOff, kDaily, kWeekly };
enum class ScheduledScanKind { kQuick, kFull };

// When the core scans on its own, and how. Times are the machine's local time.
struct ScanSchedule {
  ScheduleFrequency frequency = ScheduleFrequency::kOff;
  int weekday = 1;  // weekly only: 0 Sunday ... 6 Saturday
  int hour = 12;
  int minute = 0;
  ScheduledScanKind kind = ScheduledScanKind::kQuick;
  bool pause_on_battery = true;
  bool notify_clean = false;  // a notification for a scan that found nothing
  bool operator==(const ScanSchedule&) const = default;
};

// The schedule from its JSON object (the bridge's and the file's form): "frequency" ("off",
// "daily", "weekly"), "day" ("monday" ... "sunday"; weekly only), "time" ("HH:MM", 24 hours),
// "kind" ("quick", "full"), "pauseOnBattery", "notifyClean". Every member but "day" is required.
// `refuse` words the error for a member and why it was refused.
using ScheduleRefusal = std::function<Error(const std::string& key, const std::string& why)>;
Result<ScanSchedule> read_scan_schedule(const nlohmann::json& object,
                                        const ScheduleRefusal& refuse);
nlohmann::ordered_json scan_schedule_json(const ScanSchedule& schedule);

// What the core does when a removable drive is mounted: nothing, offer a scan in a notification
// (the default), or scan it at once. Nothing is read from a drive but through one of the last two.
enum class DriveScanMode { kOff, kOffer, kScan };

// "off", "offer", "scan": the bridge's and the file's words.
const char* drive_scan_mode_name(DriveScanMode mode);
std::optional<DriveScanMode> drive_scan_mode_named(std::string_view name);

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
  // Called after every change of the switch in force (restore(), set_realtime_enabled()), so
  // the real-time thread can act on it at once instead of looking at it on a timer. One
  // listener; a later call replaces it. It must only hand the news on.
  void on_realtime_switch(std::function<void()> changed);
  // Records that the background hint was shown. True when it had not been recorded before,
  // i.e. when the caller should show it now.
  bool mark_background_hint_shown();
  // The scan schedule as the file has it (off when it has none or a damaged one).
  ScanSchedule schedule() const;
  // Stores the schedule, keeping the other settings as the file has them. False when the file
  // could not be written (the old file stays).
  bool set_schedule(const ScanSchedule& schedule);
  // What to do with a removable drive as the file has it (the default when it has none or a
  // damaged one).
  DriveScanMode drive_scan() const;
  // Stores it, keeping the other settings. False when the file could not be written.
  bool set_drive_scan(DriveScanMode mode);
  // Private mode: no digest leaves the machine; lookups are answered from the local known-bad
  // list. Read from the file on first use (before restore() too), then kept in force.
  bool private_mode() const;
  // Stores it and puts it in force. False when the file could not be written: the mode in
  // force stays as it was.
  bool set_private_mode(bool on);

 private:
  std::filesystem::path path() const;

  static constexpr int kUnread = -1;
  static constexpr int kOff = 0;
  static constexpr int kOn = 1;

  std::optional<std::filesystem::path> path_;
  void tell_switch_changed() const;

  std::atomic<bool> realtime_enabled_{true};
  mutable std::atomic<int> private_mode_{kUnread};
  mutable std::mutex mu_;
  mutable std::mutex listener_mu_;
  std::function<void()> switch_changed_;
};

// The strict reader and the byte-exact writer of the file's text.
std::optional<RuntimeConfig> parse_runtime_config(std::string_view bytes);
// The schedule, the drive choice and private mode are written only when they are not the
// defaults, so a file that never had them keeps its four lines.
std::string serialize_runtime_config(const RuntimeConfig& config, const ScanSchedule& schedule = {},
                                     DriveScanMode drive_scan = DriveScanMode::kOffer,
                                     bool private_mode = false);

}  // namespace halvorn
