import { describe, expect, it } from "vitest";
import { rootState, threat } from "./fixtures";
import {
  makeThreatEntries,
  previewTick,
  realtimeOffConfirmed,
  realtimeSwitchClicked,
  realtimeThreatReceived,
  scanFailed,
  scanFinishedReceived,
  scanProgressReceived,
  scanStarted,
  scanStopped,
} from "../../../src/logic/scan";
import type { RootState } from "../../../src/state/types";

const NOW = new Date("2025-12-14T09:38:12.345Z");
const STAMP = "2025-12-14 09:38";
const after = (s: RootState, t: { patch: Partial<RootState> }): RootState => ({ ...s, ...t.patch });

describe("scan_finished", () => {
  it.each([
    ["full", 1, "1 threat detected during full scan.", "Full scan found 1 threat."],
    ["full", 3, "3 threats detected during full scan.", "Full scan found 3 threats."],
    ["quick", 2, "2 threats detected during quick scan.", "Quick scan found 2 threats."],
  ] as const)("%s scan with %d threat(s): entries, review, log; the core notifies", (kind, n, _body, details) => {
    const s = rootState({ status: "scanning", lastScan: kind, lastProgress: { current: 7, total: 7, file: "/x" } });
    const pairs = Array.from({ length: n }, (_, i) => [`Det-${i}`, `/home/ann/Downloads/f${i}.exe`]);
    const t = scanFinishedReceived(s, { threats: pairs }, NOW);

    expect(t.patch.status).toBe("at_risk");
    expect(t.patch.threatReviewOpen).toBe(true);
    expect(t.patch.lastScan).toBeNull();
    expect(t.patch.threats).toEqual(
      pairs.map(([detection, filePath], i) => ({
        id: NOW.getTime() + i,
        fileName: `f${i}.exe`,
        filePath,
        detection,
        recommendedAction: "delete", // quick-scan threats too
        detectedAt: "2025-12-14T09:38:12.345Z",
        source: "full_scan",
        status: "active",
        scan: kind,
      })),
    );
    expect(t.patch.logs).toEqual([
      { id: 1, timestamp: STAMP, scan_type: "full_scan", result: "threats_found", details, activity: `${kind}_scan` },
    ]);
    // One notification per event, and the core shows it: the page adds none.
    expect(t.effects).toEqual([{ kind: "resetProgressAfter", ms: 1200 }]);
    expect(t.patch.progress).toEqual({ current: 7, total: 7, file: "" });
  });

  it.each([
    [true, "protected"],
    [false, "not_protected"],
  ] as const)("clean scan with real-time %s rests at %s", (realtimeEnabled, status) => {
    const s = rootState({ status: "scanning", realtimeEnabled, lastScan: "quick" });
    const t = scanFinishedReceived(s, {}, NOW);
    expect(t.patch.status).toBe(status);
    expect(t.patch.threatReviewOpen).toBeUndefined();
    expect(t.patch.logs?.[0]).toMatchObject({
      details: "Quick scan completed. No threats found.",
      activity: "quick_scan",
    });
    expect(t.effects).toEqual([{ kind: "resetProgressAfter", ms: 1200 }]);
    // No progress event ever carried a total: the card still shows 100 %.
    expect(t.patch.progress).toEqual({ current: 1, total: 1, file: "" });
  });

  it("after STOP SCAN the core's late result is recorded as a full scan", () => {
    let s = rootState({ status: "scanning", lastScan: "quick" });
    s = after(s, scanStopped(s));
    const t = scanFinishedReceived(s, { threats: [["Trojan.X", "/d/a.bin"]] }, NOW);
    expect(t.patch.logs?.[0]?.details).toBe("Full scan found 1 threat.");
  });

  it("merges a re-detected path in place and skips pairs without a path", () => {
    const s = rootState({ threats: [threat(1, "/d/a.exe"), threat(2, "/d/b.exe")] });
    const t = scanFinishedReceived(
      s,
      { threats: [["New-Name", "/d/a.exe"], ["X", ""], "junk", ["Y", "/d/c.exe"]] },
      NOW,
    );
    expect(t.patch.threats?.map((x) => [x.filePath, x.detection])).toEqual([
      ["/d/a.exe", "New-Name"],
      ["/d/b.exe", "Eicar-Test"],
      ["/d/c.exe", "Y"],
    ]);
  });
});

describe("realtime_threat_detected", () => {
  it("records the threat and ends the scanning display; the core notifies", () => {
    const s = rootState({ status: "scanning", lastScan: "full", progress: { current: 4, total: 10, file: "/f" } });
    const t = realtimeThreatReceived(s, { threats: [["Eicar", "/home/ann/Desktop/eicar.com"]] }, NOW);
    expect(t.patch.status).toBe("at_risk");
    expect(t.patch.threatReviewOpen).toBe(true);
    expect(t.patch.threats?.[0]).toMatchObject({
      recommendedAction: "quarantine",
      source: "realtime",
      fileName: "eicar.com",
    });
    expect(t.patch.logs?.[0]).toMatchObject({
      scan_type: "realtime",
      result: "threats_found",
      details: "Real-time protection blocked 1 threat.",
      activity: "realtime",
    });
    expect(t.effects).toEqual([]);
    // The core's scan goes on: its kind and progress are kept for its scan_finished.
    expect(t.patch.lastScan).toBeUndefined();
    expect(t.patch.progress).toBeUndefined();
  });

  it("ignores an empty list", () => {
    expect(realtimeThreatReceived(rootState(), { threats: [] }, NOW)).toEqual({ patch: {}, effects: [] });
  });

  it("two identical detections in one minute log once but both reach the list", () => {
    let s = rootState();
    s = after(s, realtimeThreatReceived(s, { threats: [["E", "/d/a"]] }, NOW));
    s = after(s, realtimeThreatReceived(s, { threats: [["E", "/d/b"]] }, new Date(NOW.getTime() + 5000)));
    s = after(s, realtimeThreatReceived(s, { threats: [["E", "/d/c"]] }, new Date(NOW.getTime() + 6000)));
    expect(s.logs).toHaveLength(1);
    expect(s.threats.map((x) => x.filePath)).toEqual(["/d/a", "/d/b", "/d/c"]);
  });

  it("gives threats of batches made in the same millisecond distinct ids", () => {
    const first = makeThreatEntries(
      [
        ["A", "/a"],
        ["B", "/b"],
      ],
      NOW,
      "realtime",
    );
    const second = makeThreatEntries([["C", "/c"]], NOW, "realtime", first);
    expect(first.map((x) => x.id)).toEqual([NOW.getTime(), NOW.getTime() + 1]);
    expect(second[0]?.id).toBe(NOW.getTime() + 2);
  });
});

describe("scan start, failure, progress and stop", () => {
  it("a failing full scan logs the failure sentence; a quick scan logs nothing", () => {
    const s = rootState({ status: "scanning", lastScan: "full", realtimeEnabled: false });
    const full = scanFailed(s, "full", new Error("API request error: timeout"), NOW);
    expect(full.patch).toMatchObject({
      status: "not_protected",
      lastScan: null,
      progress: { current: 0, total: 0, file: "" },
    });
    expect(full.patch.logs?.[0]).toEqual({
      id: 1,
      timestamp: STAMP,
      scan_type: "full_scan",
      result: "clean",
      details: "Scan failed or WebKitGTK backend not available.",
      activity: "full_scan",
    });
    expect(full.effects).toEqual([{ kind: "diagnostic", text: "Scan error:", detail: "API request error: timeout" }]);

    const quick = scanFailed({ ...s, lastScan: "quick" }, "quick", "boom", NOW);
    expect(quick.patch.logs).toBeUndefined();
    expect(quick.effects).toEqual([{ kind: "diagnostic", text: "Quick scan error:", detail: "boom" }]);
  });

  it("takes progress events whatever the status, with missing members as zero", () => {
    expect(scanProgressReceived({ current: 3, total: 40, file: "/a" }).patch).toEqual({
      progress: { current: 3, total: 40, file: "/a" },
      lastProgress: { current: 3, total: 40, file: "/a" },
    });
    expect(scanProgressReceived(null).patch.progress).toEqual({ current: 0, total: 0, file: "" });
  });

  it("starts at zero with the bridge and at the simulated total in preview", () => {
    expect(scanStarted("full", false).patch).toMatchObject({
      status: "scanning",
      lastScan: "full",
      progress: { current: 0, total: 0 },
    });
    expect(scanStarted("quick", true).patch.progress).toEqual({ current: 0, total: 40, file: "" });
  });

  it.each([
    ["full", 20, 100],
    ["quick", 20, 40],
  ] as const)("preview %s scan finishes after %d ticks", (kind, ticks, total) => {
    let s = rootState({ status: "scanning", lastScan: kind, realtimeEnabled: false });
    let counter = 0;
    const seen: number[] = [];
    for (let i = 0; i < ticks; i++) {
      const t = previewTick(s, kind, counter);
      counter = t.counter;
      s = after(s, t);
      seen.push(s.progress.current);
      expect(t.done).toBe(i === ticks - 1);
      if (t.done) expect(t.effects).toEqual([{ kind: "resetProgressAfter", ms: 1200 }]);
    }
    expect(seen[0]).toBe(total / ticks);
    expect(s.status).toBe("not_protected");
    expect(s.progress).toEqual({ current: 1, total: 1, file: "" });
  });
});

describe("real-time switch", () => {
  it("switching off only opens the dialog; confirming turns it off and logs", () => {
    const on = rootState();
    const click = realtimeSwitchClicked(on);
    expect(click).toEqual({ patch: { realtimeOffDialogOpen: true }, effects: [] });

    const t = realtimeOffConfirmed({ ...on, realtimeOffDialogOpen: true }, NOW);
    expect(t.patch).toMatchObject({ realtimeEnabled: false, status: "not_protected", realtimeOffDialogOpen: false });
    expect(t.patch.logs?.[0]).toMatchObject({
      scan_type: "realtime",
      result: "clean",
      details: "Real-time protection was turned off by the user.",
    });
    expect(t.effects).toEqual([{ kind: "invoke", command: "set_realtime_enabled", args: { enabled: false } }]);
  });

  it("switching on needs no dialog and writes no log", () => {
    const t = realtimeSwitchClicked(rootState({ realtimeEnabled: false, status: "not_protected" }));
    expect(t.patch).toEqual({ realtimeEnabled: true, status: "protected" });
    expect(t.effects).toEqual([{ kind: "invoke", command: "set_realtime_enabled", args: { enabled: true } }]);
  });
});
