#pragma once
// get_private_mode and set_private_mode: whether lookups stay on this machine, answered from the
// local known-bad list.

#include "halvorn/app.h"
#include "halvorn/commands.h"

namespace halvorn {

void register_private_mode_commands(CommandTable& table, const AppHandle& app);

}  // namespace halvorn
