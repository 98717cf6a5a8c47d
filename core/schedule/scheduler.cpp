/*
 * Starts a scan when one is due and makes up for a stretch of missed ones with a single run. The
 * constructor loads the state file, start launches a thread that repeats step, and step works out
 * the due time, then holds back or runs the scan on the calling thread. mu_ guards the shared
 * state and is released while the scan runs, so that pause_point, payload and schedule_changed can
 * take it meanwhile. State changes go out through publish_locked.
 */
#include "schedule/scheduler.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "common/files.h"
#include "common/store_file.h"
#include "halvorn/log.h"
#include "schedule/background.h"

namespace halvorn {

namespace {

using std::chrono::system_clock;

// Drops the fraction of a second. Due times fall on whole seconds and a run never starts before
// its own, so a start at 03:00:00.4 is stored as 03:00:00 and the next due time, strictly later,
// is still tomorrow's.
std::int64_t seconds_of(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

WallTime time_of(std::int64_t seconds) {
  return WallTime(std::chrono::seconds(seconds));
}

// Compares with the names scheduled_result_name writes, so reading and writing agree. A result
// left out of this list would make load_state drop the whole last run.
std::optional<ScheduledResult> result_named(const std::string& name) {
  for (auto r : {ScheduledResult::kClean, ScheduledResult::kThreats, ScheduledResult::kFailed,
                 ScheduledResult::kCancelled, ScheduledResult::kInterrupted}) {
    if (name == scheduled_result_name(r)) return r;
  }
  return std::nullopt;
}

}  // namespace

const char* scheduled_result_name(ScheduledResult result) {
  switch (result) {
    case ScheduledResult::kClean:
      return "clean";
    case ScheduledResult::kThreats:
      return "threats";
    case ScheduledResult::kFailed:
      return "failed";
    case ScheduledResult::kCancelled:
      return "cancelled";
    case ScheduledResult::kInterrupted:
      break;
  }
  return "interrupted";
}

Scheduler::Scheduler(SchedulerDeps deps) : deps_(std::move(deps)) {
  const WallTime now = deps_.now();
  // Set before load_state, which replaces it when the file holds a saved time.
  since_ = now;
  not_before_ = now + deps_.catch_up_delay;
  load_state();
  std::lock_guard lock(mu_);
  schedule_ = deps_.schedule();
  status_ = schedule_.frequency == ScheduleFrequency::kOff ? Phase::kOff : Phase::kIdle;
  const WallTime from = last_ && last_->at > since_ ? last_->at : since_;
  next_ = next_scheduled_run(schedule_, from);
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so the loop cannot test its wait condition, miss the change and then sleep.
    // step replaces cancel_ under the same lock.
    stop_ = true;
    cancel_.cancel();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// A missing or damaged file counts as no run yet, the schedule set now.
void Scheduler::load_state() {
  std::ifstream in(deps_.state_file, std::ios::binary);
  if (!in) return;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Json state = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!state.is_object()) return;
  if (auto since = state.find("since"); since != state.end() && since->is_number_integer()) {
    since_ = time_of(since->get<std::int64_t>());
  }
  const auto last = state.find("last");
  if (last == state.end() || !last->is_object()) return;
  const auto at = last->find("at");
  const auto result = last->find("result");
  if (at == last->end() || !at->is_number_integer() || result == last->end() ||
      !result->is_string()) {
    return;
  }
  const auto named = result_named(result->get<std::string>());
  // An unknown name leaves last_ empty, but the since_ read above is kept.
  if (!named) return;
  ScheduledRun run{time_of(at->get<std::int64_t>()), *named, 0, {}};
  if (auto n = last->find("threats"); n != last->end() && n->is_number_unsigned()) {
    run.threats = n->get<std::size_t>();
  }
  if (auto e = last->find("error"); e != last->end() && e->is_string()) run.error = *e;
  last_ = std::move(run);
}

void Scheduler::save_state() const {
  OrderedJson state = OrderedJson::object();
  state["since"] = seconds_of(since_);
  if (last_) {
    OrderedJson last = OrderedJson::object();
    last["at"] = seconds_of(last_->at);
    last["result"] = scheduled_result_name(last_->result);
    last["threats"] = last_->threats;
    if (!last_->error.empty()) last["error"] = last_->error;
    state["last"] = std::move(last);
  }
  std::error_code ec;
  std::filesystem::create_directories(deps_.state_file.parent_path(), ec);  // tried anyway
  if (const int err = replace_file_atomically(deps_.state_file, state.dump(), 0600); err != 0) {
    // The next start may then make up a run that was made already; nothing is lost.
    log_err("[SCHEDULE] could not record the scheduled scan: " +
            std::error_code(err, std::generic_category()).message());
  }
}

OrderedJson Scheduler::payload_locked() const {
  OrderedJson out = OrderedJson::object();
  out["schedule"] = scan_schedule_json(schedule_);
  static constexpr const char* kStatus[] = {"off", "idle", "waiting", "running", "paused"};
  // The names follow the order of Phase, whose value is the index, so a new phase needs its name
  // at the same position.
  out["status"] = kStatus[static_cast<int>(status_)];
  if (waiting_for_ != nullptr) out["waitingFor"] = waiting_for_;
  if (next_) out["next"] = rfc3339_utc(*next_);
  if (last_) {
    OrderedJson last = OrderedJson::object();
    last["at"] = rfc3339_utc(last_->at);
    last["result"] = scheduled_result_name(last_->result);
    last["threats"] = last_->threats;
    if (!last_->error.empty()) last["error"] = last_->error;
    out["last"] = std::move(last);
  }
  return out;
}

OrderedJson Scheduler::payload() const {
  std::lock_guard lock(mu_);
  return payload_locked();
}

// Sends the state when it differs from the one sent last, so a step that changes nothing is
// silent.
void Scheduler::publish_locked() {
  OrderedJson now = payload_locked();
  std::string text = now.dump();
  if (text == published_) return;
  published_ = std::move(text);
  // The callback runs with mu_ held and must not call payload or schedule_changed on this thread,
  // because mu_ is not recursive.
  if (deps_.publish) deps_.publish(now);
}

const char* Scheduler::blocked_by(const ScanSchedule& schedule) const {
  if (deps_.user_scans() > 0) return "user_scan";
  if (schedule.pause_on_battery && deps_.on_battery()) return "battery";
  return nullptr;
}

void Scheduler::schedule_changed() {
  std::lock_guard lock(mu_);
  schedule_ = deps_.schedule();
  // Counting from now drops an overdue run: a daily 03:00 schedule set again at 10:00, while its
  // scan still waits, is next due tomorrow.
  since_ = deps_.now();
  save_state();
  if (!running_) {
    status_ = schedule_.frequency == ScheduleFrequency::kOff ? Phase::kOff : Phase::kIdle;
    waiting_for_ = nullptr;
  }
  next_ = next_scheduled_run(schedule_, since_);
  publish_locked();
  changed_ = true;
  wake_.notify_all();
}

bool Scheduler::step() {
  std::unique_lock lock(mu_);
  if (running_ || stop_) return false;
  const WallTime now = deps_.now();
  // A silence far longer than the thread's pace: the machine slept (or the clock was set on).
  if (polled_ && now - *polled_ > 3 * deps_.poll_every) not_before_ = now + deps_.catch_up_delay;
  polled_ = now;
  // The later of the last run and the last change. With a daily 03:00 scan last run on Monday and
  // the machine back on Friday at 09:00, the due time is Tuesday 03:00, long past, so one run
  // starts; it is then the last run, and the next is due on Saturday.
  const WallTime from = last_ && last_->at > since_ ? last_->at : since_;
  next_ = next_scheduled_run(schedule_, from);
  waiting_for_ = nullptr;
  if (!next_) {
    status_ = Phase::kOff;
  } else if (now < *next_) {
    status_ = Phase::kIdle;
  } else if (now < not_before_) {
    status_ = Phase::kIdle;
    // Shows when the missed run will really be tried instead of a time already past. The next step
    // works next_ out afresh.
    next_ = not_before_;
  } else if (const char* blocker = blocked_by(schedule_); blocker != nullptr) {
    status_ = Phase::kWaiting;
    waiting_for_ = blocker;
  } else {
    // Claimed before mu_ is released, so a second caller of step returns false at once.
    running_ = true;
  }
  if (!running_) {
    publish_locked();
    return false;
  }

  status_ = Phase::kRunning;
  last_ = ScheduledRun{now, ScheduledResult::kInterrupted, 0, {}};
  next_ = next_scheduled_run(schedule_, now);
  save_state();
  publish_locked();
  // The scan works from this copy, so a schedule changed during the run takes effect only
  // afterwards.
  const ScanSchedule schedule = schedule_;
  cancel_ = CancelToken();
  const CancelToken cancel = cancel_;
  // The scan calls pause_point on this thread, which locks mu_ itself and would deadlock if it
  // were still held.
  lock.unlock();

  ScheduledRun done = deps_.run(schedule, cancel, [&] { pause_point(schedule, cancel); });

  lock.lock();
  // The start time replaces whatever the scan returned, so the final record keeps the time saved
  // before the run.
  done.at = now;
  last_ = std::move(done);
  running_ = false;
  waiting_for_ = nullptr;
  status_ = schedule_.frequency == ScheduleFrequency::kOff ? Phase::kOff : Phase::kIdle;
  save_state();
  publish_locked();
  return true;
}

// Holds the scan while a user scan runs or, if the user chose so, while on battery.
void Scheduler::pause_point(const ScanSchedule& schedule, const CancelToken& cancel) {
  std::unique_lock lock(mu_);
  bool paused = false;
  while (!cancel.cancelled()) {
    const char* blocker = blocked_by(schedule);
    if (blocker == nullptr) break;
    // Publishes on the first hold and when the reason changes, not on every look.
    if (!paused || waiting_for_ != blocker) {
      paused = true;
      status_ = Phase::kPaused;
      waiting_for_ = blocker;
      publish_locked();
    }
    // Releases mu_ while waiting. A notification from schedule_changed does not end the wait,
    // since only cancellation satisfies the condition; otherwise the blockers are checked again
    // after pause_poll.
    wake_.wait_for(lock, deps_.pause_poll, [&] { return cancel.cancelled(); });
  }
  if (paused) {
    status_ = Phase::kRunning;
    waiting_for_ = nullptr;
    publish_locked();
  }
}

void Scheduler::start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { loop(); });
}

void Scheduler::loop() {
  // The thread does nothing but scheduled scans, so it stays low for its whole life.
  if (Status lowered = lower_this_threads_priority(); !lowered) {
    log_err("[SCHEDULE] scheduled scans run at normal priority: " + lowered.error());
  }
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    // Called without mu_, which step locks itself.
    step();
    lock.lock();
    // A change made during step has already set changed_, so this wait returns at once and the new
    // schedule is looked at without delay.
    wake_.wait_for(lock, deps_.poll_every, [&] { return stop_ || changed_; });
    changed_ = false;
  }
}

}  // namespace halvorn
