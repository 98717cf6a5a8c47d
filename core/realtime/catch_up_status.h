#pragma once
// Whether real-time protection is catching up on changes it lost track of (a storm overflowed
// the watcher's queue, so folders are walked again): the dashboard says so while it lasts,
// since until then a changed file may not have been checked yet. One state for the process,
// like the switch; the page reads it when it loads and hears of each change.

#include <cstdint>
#include <functional>
#include <string>

#include "halvorn/app.h"
#include "halvorn/commands.h"

namespace halvorn {

// {active, checked}: `checked` counts the files checked so far while catching up (at the end:
// in all).
OrderedJson realtime_catch_up_payload();

// Stores the state and sends it to the page as "realtime_catch_up".
void publish_realtime_catch_up(
    bool active, std::uint64_t checked,
    const std::function<void(const std::string&, const OrderedJson&)>& emit);

// get_realtime_catch_up.
void register_realtime_catch_up_command(CommandTable& table);

}  // namespace halvorn
