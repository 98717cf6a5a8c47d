#pragma once
// Work that must happen on the GTK main loop (web view calls, notifications, command replies)
// is posted here from any thread and runs in the order it was posted.

#include <functional>

namespace halvorn::gtk {

void post_to_main(std::function<void()> fn);

}  // namespace halvorn::gtk
