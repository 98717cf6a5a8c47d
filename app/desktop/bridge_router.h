#pragma once
// The page reaches the native side through one entry point. Names with a dot
// ("<facility>.<action>") are platform commands: only the granted ones run, anything else with a
// dot is refused. Names without a dot are the core's commands, plus the few that the desktop
// shell answers itself (the session token); those are looked up first, then the command table.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/commands.h"

namespace halvorn::desktop {

// A command the shell answers itself. It must call `reply` exactly once, now or later.
using ShellHandler = std::function<void(const Json& args, ReplyFn reply)>;

// The platform commands the page in the main window may call.
const std::vector<std::string_view>& granted_platform_commands();
bool is_platform_command_name(std::string_view name);
bool is_granted(std::string_view name);

// "command <name> not allowed".
std::string command_not_allowed_text(const std::string& name);

// Shell commands convert their text arguments like every core command.
using ::halvorn::arg_string;

class BridgeRouter {
 public:
  explicit BridgeRouter(CommandTable& table) : table_(table) {}

  // Registers the handler of a granted platform command. Returns an error for a name that is not
  // granted, so a handler can never widen what the page may do.
  Status add_platform(const std::string& name, ShellHandler handler);
  // Registers a shell-answered command without a dot; it shadows a table entry of that name.
  Status add_shell(const std::string& name, ShellHandler handler);

  // Exactly one call of `reply` per dispatch (inline or later, from whatever thread the handler
  // or the command table replies on). A throwing handler replies with the failure's text.
  void dispatch(const std::string& name, const Json& args, ReplyFn reply);

  // The names of the shell commands registered here, sorted.
  std::vector<std::string> shell_names() const;

 private:
  CommandTable& table_;
  std::map<std::string, ShellHandler, std::less<>> platform_;
  std::map<std::string, ShellHandler, std::less<>> shell_;
};

}  // namespace halvorn::desktop
