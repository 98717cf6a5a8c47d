#include "schedule/schedule_time.h"

#include <ctime>

namespace halvorn {

namespace {

// The local time `days` days after the day of `base` at the schedule's hour and minute.
// mktime folds a day past the month's end into the next month and a time the clocks skip into
// the hour after.
WallTime at_local(std::tm base, int days, const ScanSchedule& schedule) {
  base.tm_mday += days;
  base.tm_hour = schedule.hour;
  base.tm_min = schedule.minute;
  base.tm_sec = 0;
  base.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&base));
}

}  // namespace

std::optional<WallTime> next_scheduled_run(const ScanSchedule& schedule, WallTime after) {
  if (schedule.frequency == ScheduleFrequency::kOff) return std::nullopt;
  const std::time_t t = std::chrono::system_clock::to_time_t(after);
  std::tm local{};
  localtime_r(&t, &local);
  const int step = schedule.frequency == ScheduleFrequency::kWeekly ? 7 : 1;
  int days = schedule.frequency == ScheduleFrequency::kWeekly
                 ? (schedule.weekday - local.tm_wday + 7) % 7
                 : 0;
  WallTime candidate = at_local(local, days, schedule);
  while (candidate <= after) {
    days += step;
    candidate = at_local(local, days, schedule);
  }
  return candidate;
}

}  // namespace halvorn
