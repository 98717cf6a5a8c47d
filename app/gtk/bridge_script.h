#pragma once
// The page's side of the command bridge, injected at document start into the app's own page
// only. The contract it implements is docs/bridge.md.

namespace halvorn::gtk {

inline constexpr const char* kBridgeHandlerName = "halvorn";

// The native message handler exists only in this script world, and only the relay below runs
// in it, in the top frame of the app's own page. A frame of any other origin has no way to
// reach the handler: its own scripts run in its page world, where the handler does not exist,
// and the relay listens only on the top document, which another origin cannot touch. So every
// message the core receives was sent by the app's page, whatever frames it may contain.
inline constexpr const char* kBridgeWorldName = "halvorn-bridge";

// DOM event names between the page's bridge object and the relay. Only strings cross between
// the two worlds.
#define HALVORN_BRIDGE_CALL_EVENT "halvorn-bridge-call"
#define HALVORN_BRIDGE_REPLY_EVENT "halvorn-bridge-reply"

// Runs in the bridge world: forwards each call to the core and hands the reply back.
inline constexpr const char* kBridgeRelayScript = R"JS((() => {
  "use strict";
  if (location.protocol !== "halvorn:" || location.host !== "app" || window.top !== window) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.halvorn;
  if (!channel) return;
  const answer = (id, ok, value) => {
    document.dispatchEvent(new CustomEvent(")JS" HALVORN_BRIDGE_REPLY_EVENT R"JS(", {
      detail: JSON.stringify({ id, ok, value }),
    }));
  };
  document.addEventListener(")JS" HALVORN_BRIDGE_CALL_EVENT R"JS(", (event) => {
    let call;
    try {
      call = JSON.parse(String(event.detail));
    } catch (e) {
      return;
    }
    if (!call || typeof call.id !== "number" || typeof call.message !== "string") return;
    channel.postMessage(call.message).then(
      (reply) => answer(call.id, true, String(reply)),
      (err) => answer(call.id, false,
                      err && typeof err.message === "string" ? err.message : String(err)));
  });
})();)JS";

// Runs in the page's world: the object the page uses (docs/bridge.md).
inline constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  if (location.protocol !== "halvorn:" || location.host !== "app" || window.__HALVORN__) return;
  const listeners = new Map();
  const pending = new Map();
  let nextId = 1;

  document.addEventListener(")JS" HALVORN_BRIDGE_REPLY_EVENT R"JS(", (event) => {
    let reply;
    try {
      reply = JSON.parse(String(event.detail));
    } catch (e) {
      return;
    }
    const call = reply && pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (!reply.ok) {
      call.reject(new Error(String(reply.value)));
      return;
    }
    try {
      call.resolve(JSON.parse(reply.value));
    } catch (e) {
      call.reject(e);
    }
  });

  const invoke = (command, args) => {
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(new Error("invalid args for command " + command + ": " + e.message));
    }
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent(")JS" HALVORN_BRIDGE_CALL_EVENT R"JS(", {
        detail: JSON.stringify({ id, message }),
      }));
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

#undef HALVORN_BRIDGE_CALL_EVENT
#undef HALVORN_BRIDGE_REPLY_EVENT

}  // namespace halvorn::gtk
