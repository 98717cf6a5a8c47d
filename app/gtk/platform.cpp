// The platform facilities and the platform commands they offer the page.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "halvorn/build_settings.h"
#include "halvorn/log.h"
#include "halvorn/text.h"
#include "main_thread.h"
#include "shell.h"

namespace halvorn::gtk {
namespace {

// Registers the platform commands the page can call, grouped as autostart, process control,
// identity and notifications. Each register function passes its handlers through add to the
// shell's router, and a handler answers through its ReplyFn, with reply_value wrapping a plain
// result as a success. Most handlers hold the Shell by reference, so it must outlive the router's
// use of them.
void reply_value(const ReplyFn& reply, OrderedJson value) {
  reply(CommandReply::success(std::move(value)));
}

// A refused registration is only logged: start-up goes on without that command.
void add(Shell& s, const std::string& name, desktop::ShellHandler handler) {
  Status added = s.router.add_platform(name, std::move(handler));
  if (!added) log_err("platform command " + name + " is not granted: " + added.error());
}

}  // namespace

void register_autostart(Shell& s) {
  add(s, "autostart.is_enabled", [&s](const Json&, const ReplyFn& reply) {
    reply_value(reply, autostart_is_enabled(s.program));
  });
  add(s, "autostart.enable", [&s](const Json&, const ReplyFn& reply) {
    // Status converts to true on success, and its error text is handed to the page as the failure
    // message.
    Status status = autostart_enable(s.program);
    reply(status ? CommandReply::success() : CommandReply::failure(status.error()));
  });
  add(s, "autostart.disable", [](const Json&, const ReplyFn& reply) {
    Status status = autostart_disable();
    reply(status ? CommandReply::success() : CommandReply::failure(status.error()));
  });
}

void register_process_control(Shell& s) {
  add(s, "process.exit", [&s](const Json&, const ReplyFn& reply) {
    // An exit asked for by the page is an exit request like any other: refused unless the tray's
    // Quit came first, and the window goes to the background instead.
    desktop::request_exit(s.port, s.handle, 0);
    // Success here means the request was made, not that the process will end: a refused exit gets
    // the same reply.
    reply(CommandReply::success());
  });
  add(s, "process.restart", [&s](const Json&, const ReplyFn& reply) {
    // The reply has to come before the restart is posted. The bridge settles replies through
    // post_to_main as well, so this one is queued ahead of the execv that replaces the process.
    reply(CommandReply::success());
    post_to_main([&s] {
      // execv wants a null-terminated array of mutable pointers. These point into the strings of
      // s.argv, so the new process gets the original arguments, including argv[0].
      std::vector<char*> args;
      for (auto& a : s.argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv("/proc/self/exe", args.data());
      // Reached only when execv fails, as it does not return on success. The app then keeps
      // running, though the page was already told of success.
      log_err("restart failed: " + os_error_text(errno));
    });
  });
}

void register_platform_identity(Shell& s) {
  add(s, "app.name",
      [](const Json&, const ReplyFn& reply) { reply_value(reply, build_settings::kProductName); });
  add(s, "app.version",
      [](const Json&, const ReplyFn& reply) { reply_value(reply, build_settings::kVersion); });
  add(s, "app.identifier",
      [](const Json&, const ReplyFn& reply) { reply_value(reply, build_settings::kIdentifier); });
}

void register_notification_commands(Shell& s) {
  // Desktop notification servers have no per-app permission: asking is always granted.
  add(s, "notification.permission",
      [](const Json&, const ReplyFn& reply) { reply_value(reply, "granted"); });
  add(s, "notification.request_permission",
      [](const Json&, const ReplyFn& reply) { reply_value(reply, "granted"); });
  add(s, "notification.show", [&s](const Json& args, const ReplyFn& reply) {
    auto title = desktop::arg_string(args, "title", "notification.show");
    if (!title) {
      reply(CommandReply::failure(title.error()));
      return;
    }
    // A missing or null body becomes an empty one, while a body that arg_string rejects fails the
    // command before anything is shown.
    std::string body;
    if (args.contains("body") && !args["body"].is_null()) {
      auto b = desktop::arg_string(args, "body", "notification.show");
      if (!b) {
        reply(CommandReply::failure(b.error()));
        return;
      }
      body = std::move(b).value();
    }
    s.handle.notify(*title, body);
    reply(CommandReply::success());
  });
}

}  // namespace halvorn::gtk
