import { describe, expect, it } from "vitest";
import { rootState, threat } from "./fixtures";
import {
  makeThreatEntries,
  previewTick,
  realtimeOffConfirmed,
  realtimeSwitchClicked,
  realtimeThreatReceived,
  runningScanFound,
  PROTECTED_FOLDERS,
  scanCommandSettled,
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
/** A scan the card shows, tagged "s1". */
const shown = (overrides: Partial<RootState> = {}) => rootState({ status: "scanning", scanId: "s1", ...overrides });
const done = (threats: unknown[] = [], scanId = "s1") => ({ threats, scanId, outcome: "completed" });

describe("scan_finished", () => {
  it.each([
    ["full", 1, "1 threat detected during full scan.", "Full scan found 1 threat."],
    ["full", 3, "3 threats detected during full scan.", "Full scan found 3 threats."],
    ["quick", 2, "2 threats detected during quick scan.", "Quick scan found 2 threats."],
  ] as const)("%s scan with %d threat(s): entries, review, log, no page notification", (kind, n, _body, details) => {
    const s = shown({ lastScan: kind, lastProgress: { current: 7, total: 7, file: "/x" } });
    const pairs = Array.from({ length: n }, (_, i) => [`Det-${i}`, `/home/ann/Downloads/f${i}.exe`]);
    const t = scanFinishedReceived(s, done(pairs), NOW);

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
    // The core notifies about a finished scan; the page does not repeat it.
    expect(t.effects).toEqual([{ kind: "resetProgressAfter", ms: 1200 }]);
    expect(t.patch.progress).toEqual({ current: 7, total: 7, file: "" });
    expect(t.patch.scanId).toBeNull();
  });

  it.each([
    [true, "protected"],
    [false, "not_protected"],
  ] as const)("clean scan with real-time %s rests at %s", (realtimeEnabled, status) => {
    const s = shown({ realtimeEnabled, lastScan: "quick" });
    const t = scanFinishedReceived(s, { scanId: "s1", outcome: "completed" }, NOW);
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

  it("a clean scan leaves the status at risk while threats are still listed", () => {
    const s = shown({ threats: [threat(1, "/d/a.exe")] });
    expect(scanFinishedReceived(s, done(), NOW).patch.status).toBe("at_risk");
  });

  it("merges a re-detected path in place and skips pairs without a path", () => {
    const s = shown({ threats: [threat(1, "/d/a.exe"), threat(2, "/d/b.exe")] });
    const t = scanFinishedReceived(s, done([["New-Name", "/d/a.exe"], ["X", ""], "junk", ["Y", "/d/c.exe"]]), NOW);
    expect(t.patch.threats?.map((x) => [x.filePath, x.detection])).toEqual([
      ["/d/a.exe", "New-Name"],
      ["/d/b.exe", "Eicar-Test"],
      ["/d/c.exe", "Y"],
    ]);
  });
});

describe("realtime_threat_detected", () => {
  it("records the threat and ends the scanning display; the core notifies, not the page", () => {
    const s = shown({ lastScan: "full", progress: { current: 4, total: 10, file: "/f" } });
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
      details: "Threat found by real-time protection: /home/ann/Desktop/eicar.com",
      activity: "realtime",
    });
    expect(t.patch.announcement).toBe("Threat found by real-time protection: /home/ann/Desktop/eicar.com");
    expect(t.effects).toEqual([]);
    // The core's scan goes on: its kind, tag and progress are kept for its scan_finished.
    expect(t.patch.lastScan).toBeUndefined();
    expect(t.patch.scanId).toBeUndefined();
    expect(t.patch.progress).toBeUndefined();
  });

  it("a threat inside an archive is named by the archive and the member, and acted on as the archive", () => {
    const payload = {
      threats: [["Trojan.X", "/home/ann/Downloads/bundle.zip", "tools/setup.exe"]],
      ids: [4],
    };
    const t = realtimeThreatReceived(rootState(), payload, NOW);
    expect(t.patch.threats?.[0]).toMatchObject({
      filePath: "/home/ann/Downloads/bundle.zip",
      fileName: "bundle.zip",
      member: "tools/setup.exe",
      detectionId: 4,
    });
    const place = "/home/ann/Downloads/bundle.zip \u203A tools/setup.exe";
    expect(t.patch.logs?.[0]?.details).toBe(`Threat found by real-time protection: ${place}`);
    expect(t.patch.announcement).toBe(`Threat found by real-time protection: ${place}`);

    const scanned = scanFinishedReceived(
      shown({ lastScan: "full" }),
      done([...payload.threats, ["Y", "/d/y.exe"]]),
      NOW,
    );
    expect(scanned.patch.threats?.map((e) => e.member)).toEqual(["tools/setup.exe", undefined]);
  });

  it("ignores an empty list", () => {
    expect(realtimeThreatReceived(rootState(), { threats: [] }, NOW)).toEqual({ patch: {}, effects: [] });
  });

  it("logs one line per file; the same file again within the minute logs once", () => {
    let s = rootState();
    s = after(s, realtimeThreatReceived(s, { threats: [["E", "/d/a"]] }, NOW));
    s = after(s, realtimeThreatReceived(s, { threats: [["E", "/d/a"]] }, new Date(NOW.getTime() + 5000)));
    s = after(
      s,
      realtimeThreatReceived(
        s,
        {
          threats: [
            ["E", "/d/b"],
            ["E", "/d/c"],
          ],
        },
        new Date(NOW.getTime() + 6000),
      ),
    );
    expect(s.logs.map((l) => l.details)).toEqual([
      "Threat found by real-time protection: /d/c",
      "Threat found by real-time protection: /d/b",
      "Threat found by real-time protection: /d/a",
    ]);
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
  it.each(["full", "quick"] as const)("a failed %s scan says so, logs it and never says no threats", (kind) => {
    const s = shown({ lastScan: kind, realtimeEnabled: false });
    const t = scanFailed(s, kind, "API request error: timeout", NOW);
    const label = kind === "full" ? "Full scan" : "Quick scan";
    expect(t.patch).toMatchObject({
      status: "not_protected",
      lastScan: null,
      scanId: null,
      progress: { current: 0, total: 0, file: "" },
      scanFailure: { kind, error: "API request error: timeout" },
    });
    expect(t.patch.logs?.[0]).toEqual({
      id: 1,
      timestamp: STAMP,
      scan_type: "full_scan",
      result: "failed",
      details: `${label} failed: the results could not be verified.`,
      activity: `${kind}_scan`,
    });
    expect(JSON.stringify(t).toLowerCase()).not.toContain("no threats");
  });

  it.each<[string, Record<string, unknown>, Partial<RootState>]>([
    [
      "outcome failed",
      { scanId: "s1", outcome: "failed", error: "API request error: refused" },
      { scanFailure: { kind: "full", error: "API request error: refused" } },
    ],
    ["outcome cancelled", { scanId: "s1", outcome: "cancelled" }, { scanFailure: null, status: "protected" }],
    ["no outcome: held for the command", { scanId: "s1", threats: [] }, { pendingFinish: [], status: "scanning" }],
  ])("scan_finished with %s", (_name, payload, expected) => {
    const s = after(shown({ lastScan: "full" }), scanFinishedReceived(shown({ lastScan: "full" }), payload, NOW));
    expect(s).toMatchObject(expected);
    expect(s.logs.some((l) => l.details.includes("No threats"))).toBe(false);
    expect(s.announcement.includes("No threats")).toBe(false);
  });

  it.each<[string, RootState, Record<string, unknown>, string, Partial<RootState>]>([
    [
      "a failed folder scan",
      shown({ lastScan: "folder" }),
      { scanId: "s1", outcome: "failed", error: "API returned HTTP 503" },
      "Custom scan found 2 threats before it failed.",
      { scanFailure: { kind: "folder", error: "API returned HTTP 503" } },
    ],
    [
      "a cancelled folder scan",
      shown({ lastScan: "folder" }),
      { scanId: "s1", outcome: "cancelled" },
      "Custom scan found 2 threats before it was stopped.",
      { scanId: null },
    ],
    [
      "a folder scan the user already stopped",
      after(shown({ lastScan: "folder" }), scanStopped(shown({ lastScan: "folder" }))),
      { scanId: "s1", outcome: "cancelled" },
      "Custom scan found 2 threats before it was stopped.",
      { scanId: null },
    ],
    [
      "a scan this page never showed",
      rootState(),
      { scanId: "elsewhere", outcome: "cancelled" },
      "A scan found 2 threats before it was stopped.",
      { scanId: null },
    ],
  ])("threats %s found before it ended join the list and open the review", (_name, s, payload, text, expected) => {
    const pairs = [
      ["Trojan.A", "/home/ann/big/a.exe"],
      ["Trojan.B", "/home/ann/big/b.exe"],
    ];
    const next = after(s, scanFinishedReceived(s, { ...payload, threats: pairs }, NOW));
    expect(next).toMatchObject({ ...expected, status: "at_risk", threatReviewOpen: true, announcement: text });
    expect(next.threats.map((t) => [t.detection, t.filePath])).toEqual(pairs);
    expect(next.logs.some((l) => l.details === text && l.result === "threats_found")).toBe(true);
  });

  it("a finish without outcome waits for the command: a failure then is a failed scan, a success a clean one", () => {
    const held = after(
      shown({ lastScan: "quick" }),
      scanFinishedReceived(shown({ lastScan: "quick" }), { threats: [] }, NOW),
    );
    const failed = after(
      held,
      scanCommandSettled(held, "s1", "quick", { ok: false, error: new Error("refused") }, NOW),
    );
    expect(failed.scanFailure).toEqual({ kind: "quick", error: "refused" });
    expect(failed.logs.map((l) => l.details)).toEqual(["Quick scan failed: the results could not be verified."]);
    const ok = after(held, scanCommandSettled(held, "s1", "quick", { ok: true }, NOW));
    expect(ok.logs.map((l) => l.details)).toEqual(["Quick scan completed. No threats found."]);
  });

  it("a settlement or event of a scan that is no longer shown changes nothing but the console", () => {
    const s = shown({ scanId: "s2", lastScan: "quick", progress: { current: 1, total: 9, file: "/q" } });
    const late = scanCommandSettled(s, "s1", "full", { ok: false, error: "boom" }, NOW);
    expect(late).toEqual({ patch: {}, effects: [{ kind: "diagnostic", text: "Scan error:", detail: "boom" }] });
    expect(scanFinishedReceived(s, done([["T", "/x"]]), NOW)).toEqual({ patch: {}, effects: [] });
    expect(scanFinishedReceived(s, { scanId: "s1", outcome: "failed", error: "x" }, NOW)).toEqual({
      patch: {},
      effects: [],
    });
    expect(scanProgressReceived(s, { scanId: "s1", current: 5, total: 5 })).toEqual({ patch: {}, effects: [] });
    // An untagged event counts only while a scan is shown.
    expect(scanProgressReceived(s, { current: 2, total: 9 }).patch.progress).toEqual({
      current: 2,
      total: 9,
      file: "",
    });
    expect(scanFinishedReceived(rootState(), { threats: [], outcome: "completed" }, NOW)).toEqual({
      patch: {},
      effects: [],
    });
  });

  it("takes progress events of the shown scan whatever the status, with missing members as zero", () => {
    expect(
      scanProgressReceived(shown({ status: "at_risk" }), { scanId: "s1", current: 3, total: 40, file: "/a" }).patch,
    ).toEqual({
      progress: { current: 3, total: 40, file: "/a" },
      lastProgress: { current: 3, total: 40, file: "/a" },
    });
    expect(scanProgressReceived(shown(), null).patch.progress).toEqual({ current: 0, total: 0, file: "" });
  });

  it("starts at zero with the bridge and at the simulated total in preview", () => {
    expect(scanStarted(rootState(), "full", false, "s9").patch).toMatchObject({
      status: "scanning",
      lastScan: "full",
      scanId: "s9",
      scanFailure: null,
      progress: { current: 0, total: 0 },
    });
    expect(scanStarted(rootState(), "quick", true, "s9").patch.progress).toEqual({ current: 0, total: 40, file: "" });
  });

  it("STOP SCAN cancels the shown scan in the core; a new scan cancels one still running", () => {
    const stop = scanStopped(shown({ threats: [threat(1, "/d/a")] }));
    expect(stop.effects).toEqual([{ kind: "invoke", command: "cancel_scan", args: { scanId: "s1" } }]);
    expect(stop.patch).toMatchObject({ scanId: null, status: "at_risk", progress: { current: 0, total: 0, file: "" } });
    // After a real-time detection the buttons are free while the core's scan goes on.
    const next = scanStarted(shown({ status: "at_risk" }), "quick", false, "s2");
    expect(next.effects).toEqual([{ kind: "invoke", command: "cancel_scan", args: { scanId: "s1" } }]);
    expect(scanStarted(rootState(), "quick", false, "s2").effects).toEqual([]);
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

  it("switching on needs no dialog, and is logged as switching off is", () => {
    const t = realtimeSwitchClicked(rootState({ realtimeEnabled: false, status: "not_protected" }), NOW);
    expect(t.patch).toMatchObject({ realtimeEnabled: true, status: "protected" });
    expect(t.patch.logs).toEqual([
      {
        id: 1,
        timestamp: "2025-12-14 09:38",
        scan_type: "realtime",
        result: "clean",
        details: "Real-time protection was turned on by the user.",
        activity: "realtime",
      },
    ]);
    expect(t.effects).toEqual([{ kind: "invoke", command: "set_realtime_enabled", args: { enabled: true } }]);
  });

  it("either way the status stays at risk while threats are listed", () => {
    const listed = { threats: [threat(1, "/d/a")], status: "at_risk" as const };
    expect(realtimeSwitchClicked(rootState({ ...listed, realtimeEnabled: false })).patch.status).toBe("at_risk");
    expect(realtimeOffConfirmed(rootState(listed), NOW).patch.status).toBe("at_risk");
  });
});

describe("a folder the user chose", () => {
  const folderShown = (overrides: Partial<RootState> = {}) =>
    shown({ lastScan: "folder", scanFolder: "/home/ann/Projects", ...overrides });

  it("starts with its folder and start time; its progress keeps the byte counts for the time left", () => {
    const t = scanStarted(
      rootState({ leftOut: { kind: "full", count: 3 } }),
      "folder",
      false,
      "s1",
      NOW,
      "/home/ann/Projects",
    );
    expect(t.patch).toMatchObject({
      lastScan: "folder",
      scanFolder: "/home/ann/Projects",
      scanStartedAt: NOW.getTime(),
      leftOut: null,
      announcement: "Custom scan started.",
    });
    expect(scanStarted(rootState(), "quick", false, "s2", NOW, "/ignored").patch.scanFolder).toBeNull();
    const p = scanProgressReceived(folderShown(), {
      current: 2,
      total: 9,
      file: "/a",
      bytesDone: 10,
      bytesTotal: 90,
      scanId: "s1",
    });
    expect(p.patch.progress).toEqual({ current: 2, total: 9, file: "/a", bytesDone: 10, bytesTotal: 90 });
  });

  it.each([
    ["completed, clean", done([]), "clean", "Custom scan completed. No threats found."],
    [
      "completed with a threat",
      done([["Eicar", "/home/ann/Projects/x.com"]]),
      "threats_found",
      "Custom scan found 1 threat.",
    ],
    [
      "failed",
      { threats: [], scanId: "s1", outcome: "failed", error: "timeout" },
      "failed",
      "Custom scan failed: the results could not be verified.",
    ],
  ])("%s: logged as a custom scan", (_n, payload, result, details) => {
    const t = scanFinishedReceived(folderShown(), payload, NOW);
    expect(t.patch.logs?.[0]).toMatchObject({ result, details, activity: "folder_scan" });
    expect(t.patch.scanFolder).toBeNull();
    if (t.patch.threats) expect(t.patch.threats[0]?.scan).toBe("folder");
  });

  it("a failed folder scan keeps its folder for the retry", () => {
    const t = scanFinishedReceived(folderShown(), { threats: [], scanId: "s1", outcome: "failed", error: "x" }, NOW);
    expect(t.patch.scanFailure).toEqual({ kind: "folder", error: "x", folder: "/home/ann/Projects" });
  });
});

describe("what a scan left out", () => {
  it.each([
    [
      "full",
      { count: 212, pastCount: 200, pastDepth: 12, overSize: 0 },
      0,
      "Full scan completed. No threats found. 212 files were not checked because of this scan's limits.",
      { kind: "full", count: 212 },
    ],
    [
      "quick",
      { count: 1, pastCount: 0, pastDepth: 0, overSize: 1 },
      2,
      "Quick scan completed. No threats found. 1 file was not checked because of this scan's limits. 2 allowed files were passed over.",
      { kind: "quick", count: 1 },
    ],
    ["quick", undefined, 1, "Quick scan completed. No threats found. 1 allowed file was passed over.", null],
    [
      "folder",
      { count: 4, pastCount: 0, pastDepth: 0, overSize: 4 },
      0,
      "Custom scan completed. No threats found. 4 files were not checked because of this scan's limits.",
      null,
    ],
  ] as const)("%s scan, notChecked %j, allowed %d", (kind, notChecked, allowed, details, leftOut) => {
    const payload: Record<string, unknown> = { ...done([]) };
    if (notChecked) payload.notChecked = notChecked;
    if (allowed) payload.allowed = allowed;
    const t = scanFinishedReceived(shown({ lastScan: kind }), payload, NOW);
    expect(t.patch.logs?.[0]?.details).toBe(details);
    // Only the fixed scans get the one-click scan of the rest.
    expect(t.patch.leftOut ?? null).toEqual(leftOut);
  });

  it.each([
    [
      "clean, everything checked",
      { filesScanned: 3000 },
      "Quick scan completed: 3,000 files checked, no threats found.",
      { checked: 3000, threats: 0, notChecked: 0, unreadable: 0 },
    ],
    [
      "nothing could be read",
      { filesScanned: 0, unreadable: 2 },
      "Quick scan completed: 0 files checked, no threats found. 2 files or folders could not be read.",
      { checked: 0, threats: 0, notChecked: 0, unreadable: 2 },
    ],
    [
      "one file, a threat, limits and an unreadable folder",
      {
        filesScanned: 1,
        threats: [["E", "/d/a"]],
        notChecked: { count: 7, pastCount: 7, pastDepth: 0, overSize: 0 },
        unreadable: 1,
      },
      "Quick scan found 1 threat among 1 file checked. 7 files were not checked because of this scan's limits. 1 file or folder could not be read.",
      { checked: 1, threats: 1, notChecked: 7, unreadable: 1 },
    ],
    [
      "archive members that could not be unpacked",
      {
        filesScanned: 4,
        archiveNotChecked: { count: 4, encrypted: 3, damaged: 1, tooLarge: 0, tooMany: 0, tooDeep: 0 },
      },
      "Quick scan completed: 4 files checked, no threats found. 3 archive members not checked: encrypted. 1 archive member not checked: damaged archive.",
      { checked: 4, threats: 0, notChecked: 0, unreadable: 0 },
    ],
  ] as const)("%s: the log line says what was checked and keeps the counts", (_n, extra, details, counts) => {
    const t = scanFinishedReceived(shown({ lastScan: "quick" }), { ...done([]), ...extra }, NOW);
    expect(t.patch.logs?.[0]).toMatchObject({ details, counts });
  });

  it("the left-out count is told with the threats too, and a new scan forgets it", () => {
    const t = scanFinishedReceived(
      shown({ lastScan: "full" }),
      { ...done([["E", "/d/a"]]), notChecked: { count: 5, pastCount: 5, pastDepth: 0, overSize: 0 } },
      NOW,
    );
    expect(t.patch.logs?.[0]?.details).toBe(
      "Full scan found 1 threat. 5 files were not checked because of this scan's limits.",
    );
    expect(scanStarted(after(rootState(), t), "quick", false, "s2", NOW).patch.leftOut).toBeNull();
  });
});

describe("a scan the core still runs when the page is made", () => {
  const entry = (overrides: Record<string, unknown> = {}) => ({
    kind: "quick",
    label: "Quick scan",
    scanId: "s9",
    startedAt: "2025-12-14T09:30:00Z",
    current: 40,
    total: 150,
    file: "/home/u/Downloads/a.bin",
    bytesDone: 10,
    bytesTotal: 90,
    ...overrides,
  });

  it("is shown where it is, with its tag, kind, folder and start", () => {
    const t = runningScanFound(rootState(), [entry()], new Set(), NOW);
    expect(t.patch).toMatchObject({
      status: "scanning",
      scanId: "s9",
      lastScan: "quick",
      scanFolder: null,
      scanStartedAt: Date.parse("2025-12-14T09:30:00Z"),
      progress: { current: 40, total: 150, file: "/home/u/Downloads/a.bin", bytesDone: 10, bytesTotal: 90 },
    });
    expect(t.effects).toEqual([]);
    const folder = runningScanFound(rootState(), [entry({ kind: "folder", folder: "/home/u/P" })], new Set(), NOW);
    expect(folder.patch).toMatchObject({ lastScan: "folder", scanFolder: "/home/u/P" });
    const everything = runningScanFound(rootState(), [entry({ kind: "folder" })], new Set(), NOW);
    expect(everything.patch).toMatchObject({ scanFolder: PROTECTED_FOLDERS });
  });

  it.each([
    ["no scan runs", [], new Set<string>(), rootState()],
    ["an answer that is not a list", { scans: [] }, new Set<string>(), rootState()],
    ["a scan without a tag (not one the page started)", [entry({ scanId: undefined })], new Set<string>(), rootState()],
    ["a kind the page does not know", [entry({ kind: "scheduled" })], new Set<string>(), rootState()],
    ["its end was heard while the list was on its way", [entry()], new Set(["s9"]), rootState()],
    ["the page already shows a scan", [entry()], new Set<string>(), shown()],
  ])("changes nothing when %s", (_name, list, ended, s) => {
    expect(runningScanFound(s, list, ended, NOW).patch).toEqual({});
  });

  it("takes the first one that qualifies, and then hears that scan's events", () => {
    const s = after(
      rootState(),
      runningScanFound(rootState(), [entry({ scanId: 7 }), entry({ scanId: "s2" })], new Set(), NOW),
    );
    expect(s.scanId).toBe("s2");
    const next = scanProgressReceived(s, { scanId: "s2", current: 41, total: 150, file: "b" });
    expect(next.patch.progress).toMatchObject({ current: 41 });
  });
});
