#pragma once
// What keeps a scheduled scan out of the user's way: its thread's priority, and whether the
// machine runs on its battery. Implemented per system (schedule/linux/).

#include <filesystem>

#include "halvorn/result.h"

namespace halvorn {

// The nice value a scheduled scan's thread runs at (the lowest CPU priority).
inline constexpr int kBackgroundNice = 19;

// Puts the calling thread (and the threads it starts later) at the lowest CPU priority and the
// idle I/O class, which reads the disk only when nothing else does. Neither needs a privilege.
Status lower_this_threads_priority();

// True when a battery reports that it is discharging, i.e. the machine is not on mains power.
// `root` is the system's power-supply folder; tests give a folder of their own.
bool on_battery(const std::filesystem::path& root);
std::filesystem::path power_supply_root();

}  // namespace halvorn
