#pragma once
// The page's side of the command bridge, injected at document start into the app's own page
// only. The contract it implements is docs/bridge.md.

namespace halvorn::gtk {

inline constexpr const char* kBridgeHandlerName = "halvorn";

inline constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  if (location.protocol !== "halvorn:" || location.host !== "app" || window.__HALVORN__) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.halvorn;
  if (!channel) return;
  const listeners = new Map();

  const invoke = (command, args) => {
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(new Error("invalid args for command " + command + ": " + e.message));
    }
    return channel.postMessage(message).then(
      (reply) => JSON.parse(reply),
      (err) => {
        throw new Error(err && typeof err.message === "string" ? err.message : String(err));
      });
  };

  const listen = (event, handler) => {
    const name = String(event);
    if (typeof handler !== "function") throw new TypeError("listen needs a handler function");
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = { handler };
    set.add(entry);
    return () => { set.delete(entry); };
  };

  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry.handler(payload);
      } catch (e) {
        console.error("event handler for " + event + " failed:", e);
      }
    }
  };

  Object.defineProperty(window, "__HALVORN__", {
    value: Object.freeze({ invoke, listen, __dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

}  // namespace halvorn::gtk
