import { vi } from "vitest";
import { ApiClient, type Logger } from "../../src/api/client";
import type { Bridge } from "../../src/bridge";
import { AppController } from "../../src/state/controller";
import type { UpdateCheck } from "../../src/state/updateCheck";
import type { LogicHandlers } from "../../src/state/logic";
import { bridgeSessionStore, memorySessionStore, memoryStore, type SessionStore } from "../../src/state/storage";
import { BridgeCallLog } from "../contract/bridge";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/** The fake bridges' calls that the bridge's contract does not have (checked after every test). */
export const bridgeCalls = new BridgeCallLog();

/** A bridge that records every command and answers from a table (an Error answer rejects). */
export function fakeBridge(answers: Record<string, Answer> = {}) {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const bridge: Bridge = {
    present: true,
    invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ command, args });
      bridgeCalls.check(command, args);
      if (!(command in answers)) return Promise.reject(new Error(`command ${command} not found`));
      const a = answers[command];
      try {
        const value = typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
        return value instanceof Error ? Promise.reject(value) : Promise.resolve(value as T);
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(event, handler) {
      const set = handlers.get(event) ?? new Set();
      set.add(handler);
      handlers.set(event, set);
      return () => set.delete(handler);
    },
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  return { bridge, calls, emit, handlers, commands: () => calls.map((c) => c.command) };
}

export function silentLogger(): Logger & { lines: unknown[][] } {
  const lines: unknown[][] = [];
  return { lines, log: (...a) => void lines.push(a), error: (...a) => void lines.push(a) };
}

export function noLogic(): LogicHandlers {
  return {
    onScanProgress: vi.fn(),
    onScanFinished: vi.fn(),
    onRealtimeThreat: vi.fn(),
    startScan: vi.fn(() => Promise.resolve()),
    stopScan: vi.fn(),
    toggleRealtime: vi.fn(),
    confirmRealtimeOff: vi.fn(),
    removeThreats: vi.fn(() => Promise.resolve()),
    restoreFromQuarantine: vi.fn(() => Promise.resolve()),
    confirmDelete: vi.fn(() => Promise.resolve()),
    clearLogs: vi.fn(),
    requestAllow: vi.fn(),
    confirmAllow: vi.fn(() => Promise.resolve()),
    loadAllowlist: vi.fn(() => Promise.resolve()),
    removeAllowed: vi.fn(() => Promise.resolve()),
  };
}

/** A JSON response as the account service would send it. */
export function jsonResponse(status: number, body: unknown): Response {
  return new Response(typeof body === "string" ? body : JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

export function makeController(opts: {
  bridge?: Bridge;
  store?: Record<string, string>;
  session?: SessionStore;
  fetch?: typeof fetch;
  alert?: (text: string) => void;
  logic?: LogicHandlers;
  update?: UpdateCheck;
}) {
  const store = memoryStore(opts.store ?? {});
  const preview: Bridge = {
    present: false,
    invoke: () => Promise.reject(new Error("preview")),
    listen: () => () => {},
  };
  const fetchImpl = opts.fetch ?? vi.fn(() => Promise.resolve(jsonResponse(200, {})));
  const api = new ApiClient({
    baseUrl: "https://accounts.test",
    environment: "Test",
    fetch: fetchImpl,
    logger: silentLogger(),
  });
  const bridge = opts.bridge ?? preview;
  const controller = new AppController({
    bridge,
    store,
    session: opts.session ?? (bridge.present ? bridgeSessionStore(bridge) : memorySessionStore()),
    api,
    logic: opts.logic ?? noLogic(),
    alert: opts.alert ?? vi.fn(),
    ...(opts.update ? { update: opts.update } : {}),
  });
  return { controller, store, api, fetch: fetchImpl };
}
