// @ts-check
// The desktop shell injects this into the app's own page, in the page's world, at document start:
// it makes window.__HALVORN__, the object the page uses (docs/bridge.md). Its calls go as DOM events
// to the relay (bridge-relay.js), which alone can reach the core.
(() => {
  "use strict";
  const CALL_EVENT = "halvorn-bridge-call";
  const REPLY_EVENT = "halvorn-bridge-reply";
  if (location.protocol !== "halvorn:" || location.host !== "app" || window.__HALVORN__) return;
  /** @type {Map<string, Set<{ handler: (payload: unknown) => void }>>} */
  const listeners = new Map();
  /** @type {Map<number, { resolve: (value: unknown) => void, reject: (reason: unknown) => void }>} */
  const pending = new Map();
  let nextId = 1;

  document.addEventListener(REPLY_EVENT, (event) => {
    /** @type {{ id?: unknown, ok?: unknown, value?: unknown } | null} */
    let reply;
    try {
      reply = JSON.parse(String(/** @type {CustomEvent} */ (event).detail));
    } catch {
      return;
    }
    const id = reply && typeof reply.id === "number" ? reply.id : undefined;
    const call = id === undefined ? undefined : pending.get(id);
    if (!reply || id === undefined || !call) return;
    pending.delete(id);
    if (!reply.ok) {
      call.reject(new Error(String(reply.value)));
      return;
    }
    try {
      call.resolve(JSON.parse(String(reply.value)));
    } catch (e) {
      call.reject(e);
    }
  });

  /** @type {(command: unknown, args?: unknown) => Promise<unknown>} */
  const invoke = (command, args) => {
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      const why = e instanceof Error ? e.message : String(e);
      return Promise.reject(new Error("invalid args for command " + String(command) + ": " + why));
    }
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent(CALL_EVENT, { detail: JSON.stringify({ id, message }) }));
    });
  };

  /** @type {(event: unknown, handler: unknown) => () => void} */
  const listen = (event, handler) => {
    const name = String(event);
    if (typeof handler !== "function") throw new TypeError("listen needs a handler function");
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = { handler: /** @type {(payload: unknown) => void} */ (handler) };
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  };

  /** @type {(event: string, payload: unknown) => void} */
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
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
