/*
 * Routes a named command with JSON arguments to the code that answers it. A name with a dot is a
 * platform command, which must be both granted by the bridge's contract and registered; a name
 * without one goes to a registered shell handler or, failing that, to the command table.
 * Registration applies the same dot rule, which keeps the two maps apart. These methods take no
 * lock, so handlers should be registered before commands are dispatched from other threads.
 */
#include "desktop/bridge_router.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include "halvorn/contracts/bridge.h"

namespace halvorn::desktop {
namespace {

// Reply at most once, whatever a handler does after it threw or replied.
ReplyFn once(ReplyFn reply) {
  // The flag is shared by all copies of the returned closure, so a copy kept by a handler and the
  // one used after an exception count as one. The atomic exchange lets a single caller through
  // even when two reply at the same moment.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, reply = std::move(reply)](CommandReply r) {
    if (!done->exchange(true)) reply(std::move(r));
  };
}

template <typename Map>
std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const auto& entry : map) names.push_back(entry.first);
  return names;
}

}  // namespace

const std::vector<std::string_view>& granted_platform_commands() {
  // Application identity, start at login, notifications, the folder chooser and process control:
  // the platform commands of the bridge's contract, and only those.
  // Events need no grant of their own: subscriptions live in the page's bridge object.
  static const std::vector<std::string_view> kGranted(bridge::kPlatformCommands.begin(),
                                                      bridge::kPlatformCommands.end());
  return kGranted;
}

bool is_platform_command_name(std::string_view name) {
  return name.find('.') != std::string_view::npos;
}

bool is_granted(std::string_view name) {
  const auto& granted = granted_platform_commands();
  return std::find(granted.begin(), granted.end(), name) != granted.end();
}

std::string command_not_allowed_text(const std::string& name) {
  return "command " + name + " not allowed";
}

Status BridgeRouter::add_platform(const std::string& name, ShellHandler handler) {
  if (!is_platform_command_name(name) || !is_granted(name)) {
    return make_error(command_not_allowed_text(name));
  }
  // Registering a name again replaces its earlier handler.
  platform_[name] = std::move(handler);
  return {};
}

Status BridgeRouter::add_shell(const std::string& name, ShellHandler handler) {
  if (is_platform_command_name(name)) {
    return make_error("a shell command name has no dot: " + name);
  }
  shell_[name] = std::move(handler);
  return {};
}

std::vector<std::string> BridgeRouter::shell_names() const {
  return keys_of(shell_);
}

void BridgeRouter::dispatch(const std::string& name, const Json& args, ReplyFn reply) {
  const ShellHandler* handler = nullptr;
  if (is_platform_command_name(name)) {
    auto it = platform_.find(name);
    // A name that is not granted and one that has no handler get the same answer.
    if (!is_granted(name) || it == platform_.end()) {
      reply(CommandReply::failure(command_not_allowed_text(name)));
      return;
    }
    handler = &it->second;
  } else if (auto it = shell_.find(name); it != shell_.end()) {
    handler = &it->second;
  } else {
    // Reached only when no shell handler has the name, so a shell handler hides a table command of
    // the same name.
    table_.dispatch(name, args, std::move(reply));
    return;
  }

  ReplyFn guarded = once(std::move(reply));
  // Handlers are given an object even when the caller sent null or an array, so they can look up
  // keys directly.
  static const Json kNoArgs = Json::object();
  try {
    (*handler)(args.is_object() ? args : kNoArgs, guarded);
  } catch (const std::exception& e) {
    // Answers for a handler that threw before replying; if it had already replied, the guard drops
    // this failure.
    guarded(CommandReply::failure("command " + name + " failed: " + e.what()));
  } catch (...) {
    guarded(CommandReply::failure("command " + name + " failed: unknown failure"));
  }
}

}  // namespace halvorn::desktop
