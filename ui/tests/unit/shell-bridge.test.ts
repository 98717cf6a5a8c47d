// The scripts the desktop shell injects (ui/shell/), run as the shell runs them: the relay and the
// page's bridge object in one document, with a stand-in for WebKit's message handler.

import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { runInNewContext } from "node:vm";
import { describe, expect, it, vi } from "vitest";

const SHELL = resolve(__dirname, "../../shell");
const PAGE_SCRIPT = readFileSync(resolve(SHELL, "bridge-page.js"), "utf8");
const RELAY_SCRIPT = readFileSync(resolve(SHELL, "bridge-relay.js"), "utf8");

interface Injected {
  invoke(command: unknown, args?: unknown): Promise<unknown>;
  listen(event: unknown, handler: unknown): () => void;
  __dispatch(event: string, payload: unknown): void;
}

/** A document of the given address with both scripts injected; the core answers with `core`. */
function inject(core: (message: string) => Promise<unknown>, where = { protocol: "halvorn:", host: "app" }) {
  const document = new EventTarget();
  const postMessage = vi.fn(core);
  const errors: unknown[][] = [];
  const window: Record<string, unknown> = { webkit: { messageHandlers: { halvorn: { postMessage } } } };
  window.top = window;
  const context = {
    window,
    document,
    location: where,
    CustomEvent,
    console: { error: (...a: unknown[]) => errors.push(a) },
  };
  runInNewContext(RELAY_SCRIPT, context);
  runInNewContext(PAGE_SCRIPT, context);
  return { bridge: window.__HALVORN__ as Injected | undefined, window, postMessage, errors };
}

describe("the bridge scripts the shell injects", () => {
  it("carry a call to the core and its JSON answer back", async () => {
    const { bridge, postMessage } = inject(() => Promise.resolve(JSON.stringify({ state: "reachable" })));
    await expect(bridge!.invoke("get_service_status")).resolves.toEqual({ state: "reachable" });
    await expect(bridge!.invoke("cancel_scan", { scanId: "s1" })).resolves.toEqual({ state: "reachable" });
    expect(postMessage.mock.calls.map(([m]) => JSON.parse(m))).toEqual([
      { command: "get_service_status", args: {} },
      { command: "cancel_scan", args: { scanId: "s1" } },
    ]);
  });

  it("settle each call with its own answer, in whatever order they come", async () => {
    const answers = new Map<string, (v: string) => void>();
    const { bridge } = inject((m) => new Promise((r) => answers.set(JSON.parse(m).command, r)));
    const first = bridge!.invoke("quick_scan");
    const second = bridge!.invoke("record_status");
    answers.get("record_status")!("2");
    answers.get("quick_scan")!("1");
    await expect(Promise.all([first, second])).resolves.toEqual([1, 2]);
  });

  it.each([
    ["an error of the core", () => Promise.reject(new Error("command nope not found")), "command nope not found"],
    ["a refusal that is not an Error", () => Promise.reject("refused"), "refused"],
    ["an answer that is not JSON", () => Promise.resolve("{"), /JSON/],
  ])("reject on %s with its text", async (_label, core, text) => {
    const { bridge } = inject(core);
    await expect(bridge!.invoke("nope")).rejects.toThrow(text);
  });

  it("refuse arguments that cannot become JSON, before the core hears of them", async () => {
    const { bridge, postMessage } = inject(() => Promise.resolve("null"));
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    await expect(bridge!.invoke("allowlist_add", loop)).rejects.toThrow(/^invalid args for command allowlist_add: /);
    expect(postMessage).not.toHaveBeenCalled();
  });

  it("deliver events to every handler, past one that throws, until it unsubscribes", () => {
    const { bridge, errors } = inject(() => Promise.resolve("null"));
    const seen: unknown[] = [];
    bridge!.listen("scan_progress", () => {
      throw new Error("broken handler");
    });
    const stop = bridge!.listen("scan_progress", (p: unknown) => seen.push(p));
    bridge!.__dispatch("scan_progress", { current: 1 });
    stop();
    bridge!.__dispatch("scan_progress", { current: 2 });
    bridge!.__dispatch("scan_finished", {});
    expect(seen).toEqual([{ current: 1 }]);
    expect(errors).toHaveLength(2);
    expect(() => bridge!.listen("scan_progress", "not a function")).toThrow("listen needs a handler function");
  });

  it("give the page an object it cannot replace or change", () => {
    const { bridge, window } = inject(() => Promise.resolve("null"));
    expect(Object.isFrozen(bridge)).toBe(true);
    // Test modules are strict code, where writing a read-only property throws.
    expect(() => {
      window.__HALVORN__ = {};
    }).toThrow(TypeError);
    expect(window.__HALVORN__).toBe(bridge);
  });

  it.each([
    ["another scheme", { protocol: "https:", host: "app" }],
    ["another host", { protocol: "halvorn:", host: "evil" }],
  ])("stay out of a page of %s", (_label, where) => {
    const { bridge } = inject(() => Promise.resolve("null"), where);
    expect(bridge).toBeUndefined();
  });
});
