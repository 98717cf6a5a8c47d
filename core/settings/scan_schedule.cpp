/*
 * Turns a scan schedule into JSON and back, with strict checks on the way in. read_scan_schedule
 * fills a default schedule key by key and stops at the first bad value, letting the caller's
 * refuse function word the error. scan_schedule_json writes all the keys the reader requires, so a
 * valid schedule survives the round trip.
 */
#include <array>
#include <cstdio>
#include <string>

#include "halvorn/runtime_config.h"

namespace halvorn {
namespace {

using nlohmann::json;

// The position is the weekday number, with Sunday as 0 as in tm_wday, which next_scheduled_run
// subtracts from it.
constexpr std::array<const char*, 7> kDays = {"sunday",   "monday", "tuesday", "wednesday",
                                              "thursday", "friday", "saturday"};

const char* frequency_name(ScheduleFrequency f) {
  switch (f) {
    case ScheduleFrequency::kDaily:
      return "daily";
    case ScheduleFrequency::kWeekly:
      return "weekly";
    case ScheduleFrequency::kOff:
      break;
  }
  return "off";
}

// Pads to two digits, as parse_time demands: 3 and 5 give "03:05".
std::string time_text(int hour, int minute) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", hour, minute);
  return text;
}

// "HH:MM" with two digits each; nothing else reads as a time.
bool parse_time(const std::string& text, int& hour, int& minute) {
  // The length check comes first, so the fixed positions read below exist; "3:05" has four
  // characters and is refused here.
  if (text.size() != 5 || text[2] != ':') return false;
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  hour = (text[0] - '0') * 10 + (text[1] - '0');
  minute = (text[3] - '0') * 10 + (text[4] - '0');
  // "24:00" passes the digit checks and fails here. Both outputs are already written by then, so a
  // caller must ignore them on false.
  return hour < 24 && minute < 60;
}

}  // namespace

Result<ScanSchedule> read_scan_schedule(const json& object, const ScheduleRefusal& refuse) {
  if (!object.is_object()) return refuse("scheduled_scan", "expected an object");
  auto text_of = [&](const char* key) -> const json* {
    const auto it = object.find(key);
    return it == object.end() || !it->is_string() ? nullptr : &*it;
  };
  ScanSchedule out;

  const json* frequency = text_of("frequency");
  if (frequency == nullptr) return refuse("frequency", "expected \"off\", \"daily\" or \"weekly\"");
  if (*frequency == "off") {
    out.frequency = ScheduleFrequency::kOff;
  } else if (*frequency == "daily") {
    out.frequency = ScheduleFrequency::kDaily;
  } else if (*frequency == "weekly") {
    out.frequency = ScheduleFrequency::kWeekly;
  } else {
    return refuse("frequency", "expected \"off\", \"daily\" or \"weekly\"");
  }

  const auto day = object.find("day");
  // A null day counts as absent, which only a weekly schedule refuses. A day that is given must be
  // valid for the other frequencies too.
  if (day != object.end() && !day->is_null()) {
    bool known = false;
    // A day that is not a string skips the loop, stays unknown and is refused below.
    for (std::size_t i = 0; i < kDays.size() && day->is_string(); ++i) {
      if (*day == kDays[i]) {
        out.weekday = static_cast<int>(i);
        known = true;
      }
    }
    if (!known) return refuse("day", "expected a day of the week in lower case (\"monday\")");
  } else if (out.frequency == ScheduleFrequency::kWeekly) {
    return refuse("day", "a weekly scan needs its day");
  }

  // The time, the kind and both flags are required even when the frequency is "off".
  const json* time = text_of("time");
  if (time == nullptr || !parse_time(time->get<std::string>(), out.hour, out.minute)) {
    return refuse("time", "expected a time of day as \"HH:MM\" (00:00 to 23:59)");
  }

  const json* kind = text_of("kind");
  if (kind != nullptr && *kind == "quick") {
    out.kind = ScheduledScanKind::kQuick;
  } else if (kind != nullptr && *kind == "full") {
    out.kind = ScheduledScanKind::kFull;
  } else {
    return refuse("kind", "expected \"quick\" or \"full\"");
  }

  // Each key is paired with a pointer into out, so the loop fills the schedule directly.
  for (auto [key, flag] : {std::pair{"pauseOnBattery", &out.pause_on_battery},
                           std::pair{"notifyClean", &out.notify_clean}}) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return refuse(key, "expected true or false");
    *flag = it->get<bool>();
  }
  return out;
}

nlohmann::ordered_json scan_schedule_json(const ScanSchedule& schedule) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["frequency"] = frequency_name(schedule.frequency);
  // The weekday must be 0 to 6; at() throws on anything else, including a negative value, which
  // the cast turns into a huge index.
  out["day"] = kDays.at(static_cast<std::size_t>(schedule.weekday));
  out["time"] = time_text(schedule.hour, schedule.minute);
  out["kind"] = schedule.kind == ScheduledScanKind::kFull ? "full" : "quick";
  out["pauseOnBattery"] = schedule.pause_on_battery;
  out["notifyClean"] = schedule.notify_clean;
  return out;
}

}  // namespace halvorn
