#pragma once

namespace halvorn::gtk {

// The whole application: assembles the shell, runs the event loop and ends the process.
[[noreturn]] void run(int argc, char** argv);

}  // namespace halvorn::gtk
