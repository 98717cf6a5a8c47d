/*
 * Keeps the latest catch-up state for the whole process behind one mutex: publishing overwrites it
 * and then emits the same pair, and the command lets a page read it at any time.
 */
#include "realtime/catch_up_status.h"

#include <mutex>

#include "detection/detection.h"
#include "halvorn/contracts/bridge.h"

namespace halvorn {

namespace {

struct CatchUpState {
  std::mutex mu;
  bool active = false;
  std::uint64_t checked = 0;
};

CatchUpState& state() {
  static CatchUpState s;
  return s;
}

OrderedJson payload_of(bool active, std::uint64_t checked) {
  OrderedJson out = OrderedJson::object();
  out["active"] = active;
  out["checked"] = checked;
  return out;
}

}  // namespace

OrderedJson realtime_catch_up_payload() {
  std::lock_guard lock(state().mu);
  return payload_of(state().active, state().checked);
}

void publish_realtime_catch_up(
    bool active, std::uint64_t checked,
    const std::function<void(const std::string&, const OrderedJson&)>& emit) {
  {
    // The lock ends before the emit, so a receiver that reads the state on this thread does not
    // deadlock. The payload is built from the arguments for the same reason.
    std::lock_guard lock(state().mu);
    state().active = active;
    state().checked = checked;
  }
  if (emit)
    report_quietly([&] { emit(bridge::event::kRealtimeCatchUp, payload_of(active, checked)); });
}

void register_realtime_catch_up_command(CommandTable& table) {
  table.add("get_realtime_catch_up", CommandMode::kSync, [](const Json&) -> Result<Job> {
    // The state is read when the job runs, not when it is created.
    return Job([] { return CommandReply::success(realtime_catch_up_payload()); });
  });
}

}  // namespace halvorn
