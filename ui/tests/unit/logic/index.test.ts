import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Bridge } from "../../../src/bridge/types";
import type { LogicContext } from "../../../src/state/logic";
import type { RootState } from "../../../src/state/types";
import { rootState, threat } from "./fixtures";
import { logicHandlers as h } from "../../../src/logic/index";

interface Harness {
  ctx: LogicContext;
  state: () => RootState;
  calls: Array<[string, unknown]>;
  notes: Array<[string, string]>;
}

/** A context over a plain state object; `answers` decides each command's settlement. */
function harness(initial: Partial<RootState>, answers: Record<string, () => Promise<unknown>> | null): Harness {
  let state = rootState(initial);
  const calls: Array<[string, unknown]> = [];
  const notes: Array<[string, string]> = [];
  let timer: ReturnType<typeof setInterval> | null = null;
  const bridge: Bridge = {
    present: answers !== null,
    invoke<T>(command: string, args?: Record<string, unknown>) {
      calls.push([command, args]);
      const answer = answers?.[command];
      return (answer ? answer() : Promise.resolve(null)) as Promise<T>;
    },
    listen: () => () => {},
  };
  const ctx: LogicContext = {
    bridge,
    getState: () => state,
    setState: (p) => {
      state = { ...state, ...(typeof p === "function" ? p(state) : p) };
    },
    now: () => new Date(),
    notify: (title, body) => void notes.push([title, body]),
    startPreviewTimer: (tick, ms) => {
      if (timer !== null) clearInterval(timer);
      timer = setInterval(tick, ms);
    },
    stopPreviewTimer: () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
    },
    later: (fn, ms) => void setTimeout(fn, ms),
  };
  return { ctx, state: () => state, calls, notes };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2025-12-14T09:38:00Z"));
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("handlers over the bridge", () => {
  it("a full scan runs to completion, shows 100 % and resets after 1200 ms", async () => {
    const t = harness({}, { fake_full_scan: () => Promise.resolve(null) });
    const done = h.startScan(t.ctx, "full");
    expect(t.state().status).toBe("scanning");
    const scanId = t.state().scanId as string;
    h.onScanProgress(t.ctx, { current: 5, total: 5, file: "/d/x", scanId });
    h.onScanFinished(t.ctx, { threats: [], scanId, outcome: "completed" });
    await done;
    expect(t.calls).toEqual([["fake_full_scan", { scanId }]]);
    expect(scanId).toMatch(/^scan-/);
    expect(t.state().progress).toEqual({ current: 5, total: 5, file: "" });
    // The core shows the finished scan's notification.
    expect(t.notes).toEqual([]);
    vi.advanceTimersByTime(1199);
    expect(t.state().progress.total).toBe(5);
    vi.advanceTimersByTime(1);
    expect(t.state().progress).toEqual({ current: 0, total: 0, file: "" });
    expect(t.state().lastProgress).toEqual({ current: 0, total: 0, file: "" });
  });

  it.each([
    ["with the failed outcome", { outcome: "failed", error: "API request error: refused" }],
    ["from a core that sends no outcome", {}],
  ])("a lookup failure %s is a failed scan, never a clean one", async (_name, extra) => {
    const t = harness({}, { fake_full_scan: () => Promise.reject(new Error("API request error: refused")) });
    const run = h.startScan(t.ctx, "full");
    h.onScanFinished(t.ctx, { threats: [], scanId: t.state().scanId, ...extra });
    await run;
    expect(t.state().logs.map((l) => l.details)).toEqual(["Full scan failed: the results could not be verified."]);
    expect(t.state().scanFailure).toEqual({ kind: "full", error: "API request error: refused" });
    expect(console.error).toHaveBeenCalledWith("Scan error:", "API request error: refused");
  });

  it("STOP SCAN sends cancel_scan with the scan's tag; its late events change nothing", async () => {
    const t = harness({}, { quick_scan: () => Promise.resolve(null), cancel_scan: () => Promise.resolve(true) });
    const run = h.startScan(t.ctx, "quick");
    const scanId = t.state().scanId;
    h.stopScan(t.ctx);
    await vi.runAllTimersAsync();
    expect(t.calls).toEqual([
      ["quick_scan", { scanId }],
      ["cancel_scan", { scanId }],
    ]);
    h.onScanProgress(t.ctx, { current: 3, total: 4, file: "/x", scanId });
    h.onScanFinished(t.ctx, { threats: [], scanId, outcome: "cancelled" });
    await run;
    expect(t.state()).toMatchObject({ status: "protected", logs: [], threats: [], progress: { current: 0, total: 0 } });
    // Threats its answered requests found before the stop are another matter: they are kept.
    h.onScanFinished(t.ctx, { threats: [["T", "/x"]], scanId, outcome: "cancelled" });
    expect(t.state()).toMatchObject({ status: "at_risk", threatReviewOpen: true, progress: { current: 0, total: 0 } });
    expect(t.state().threats.map((x) => x.filePath)).toEqual(["/x"]);
  });

  it("the switch sends set_realtime_enabled and ignores its failure", async () => {
    const t = harness(
      { realtimeEnabled: false, status: "not_protected" },
      { set_realtime_enabled: () => Promise.reject(new Error("x")) },
    );
    h.toggleRealtime(t.ctx);
    await vi.runAllTimersAsync();
    expect(t.calls).toEqual([["set_realtime_enabled", { enabled: true }]]);
    expect(t.state().realtimeEnabled).toBe(true);
  });

  it("the review's removal calls quarantine_files once with every path", async () => {
    const moved = (paths: string[]) => paths.map((path) => ({ path, status: "moved", quarantineName: path.slice(3) }));
    const t = harness(
      { threats: [threat(1, "/d/a"), threat(2, "/d/b")], threatReviewOpen: true },
      { quarantine_files: () => Promise.resolve(moved(["/d/a", "/d/b"])) },
    );
    const first = h.removeThreats(t.ctx, [1, 2]);
    // A second click while the call runs sends nothing.
    await h.removeThreats(t.ctx, [1, 2]);
    expect(t.state().busyThreatIds).toEqual([1, 2]);
    await first;
    expect(t.calls).toEqual([["quarantine_files", { paths: ["/d/a", "/d/b"] }]]);
    expect(t.state().quarantine).toHaveLength(2);
    expect(t.state().threatReviewOpen).toBe(false);
  });

  it("DELETE without a pending id just closes the dialog", async () => {
    const t = harness({ deleteDialogOpen: true }, {});
    await h.confirmDelete(t.ctx);
    expect(t.calls).toEqual([]);
    expect(t.state().deleteDialogOpen).toBe(false);
  });
});

describe("preview mode", () => {
  it("simulates a quick scan without commands, then resets", async () => {
    const t = harness({ realtimeEnabled: true }, null);
    await h.startScan(t.ctx, "quick");
    expect(t.state().progress).toEqual({ current: 0, total: 40, file: "" });
    vi.advanceTimersByTime(120 * 10);
    expect(t.state().progress).toEqual({ current: 20, total: 40, file: "" });
    vi.advanceTimersByTime(120 * 10);
    expect(t.state().status).toBe("protected");
    expect(t.state().progress).toEqual({ current: 1, total: 1, file: "" });
    vi.advanceTimersByTime(1200);
    expect(t.state().progress).toEqual({ current: 0, total: 0, file: "" });
    expect(t.calls).toEqual([]);
    expect(t.state().logs).toEqual([]);
    expect(t.notes).toEqual([]);
  });

  it("STOP SCAN ends the simulation", async () => {
    const t = harness({}, null);
    await h.startScan(t.ctx, "full");
    vi.advanceTimersByTime(600);
    h.stopScan(t.ctx);
    vi.advanceTimersByTime(5000);
    expect(t.state().status).toBe("protected");
    expect(t.state().progress).toEqual({ current: 0, total: 0, file: "" });
  });
});
