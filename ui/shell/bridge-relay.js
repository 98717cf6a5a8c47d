// @ts-check
// The desktop shell injects this into the app's own page, in the script world "halvorn-bridge"
// (app/gtk/main_window.cpp), where the native message handler exists: it forwards each call of the
// page's bridge object (bridge-page.js) to the core and hands the reply back.
//
// The native message handler exists only in this script world, and only this relay runs in it, in
// the top frame of the app's own page. A frame of any other origin has no way to reach the
// handler: its own scripts run in its page world, where the handler does not exist, and the relay
// listens only on the top document, which another origin cannot touch. So every message the core
// receives was sent by the app's page, whatever frames it may contain.
//
// Only strings cross between the two worlds, as the detail of these two DOM events.
(() => {
  "use strict";
  const CALL_EVENT = "halvorn-bridge-call";
  const REPLY_EVENT = "halvorn-bridge-reply";
  if (location.protocol !== "halvorn:" || location.host !== "app" || window.top !== window) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvorn;
  if (!channel) return;
  /** @type {(id: number, ok: boolean, value: string) => void} */
  const answer = (id, ok, value) => {
    document.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify({ id, ok, value }) }));
  };
  document.addEventListener(CALL_EVENT, (event) => {
    /** @type {unknown} */
    let call;
    try {
      call = JSON.parse(String(/** @type {CustomEvent} */ (event).detail));
    } catch {
      return;
    }
    if (typeof call !== "object" || call === null) return;
    const { id, message } = /** @type {{ id?: unknown, message?: unknown }} */ (call);
    if (typeof id !== "number" || typeof message !== "string") return;
    channel.postMessage(message).then(
      (reply) => answer(id, true, String(reply)),
      (err) => answer(id, false, err && typeof err.message === "string" ? err.message : String(err)),
    );
  });
})();
