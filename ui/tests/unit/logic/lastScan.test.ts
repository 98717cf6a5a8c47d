import { describe, expect, it } from "vitest";
import { completedBody, lastScanTexts, restingRing, ringFigure } from "../../../src/logic/lastScan";
import { restingCardTexts } from "../../../src/logic/status";
import type { LogEntry } from "../../../src/state/types";
import { threat } from "./fixtures";

const line = (overrides: Partial<LogEntry>): LogEntry => ({
  id: 1,
  timestamp: "2025-12-14 09:38",
  scan_type: "full_scan",
  result: "clean",
  details: "Quick scan completed: 3,000 files checked, no threats found.",
  activity: "quick_scan",
  ...overrides,
});
const counts = (checked: number, threats = 0, notChecked = 0, unreadable = 0) => ({
  checked,
  threats,
  notChecked,
  unreadable,
});
const quarantineLine = line({ activity: "quarantine", details: "1 threat moved to quarantine.", id: 9 });

describe("the ring at rest shows the last scan, not a percentage", () => {
  it.each([
    ["no scan yet", [], { percent: 0, figure: "—", caption: "No scan yet", tone: "none" }],
    [
      "a clean scan",
      [quarantineLine, line({ counts: counts(3000) })],
      { percent: 100, figure: "3,000", caption: "files checked", tone: "clean" },
    ],
    [
      "one file with a threat",
      [line({ result: "threats_found", counts: counts(1, 1) })],
      { percent: 100, figure: "1", caption: "file checked", tone: "threat" },
    ],
    [
      "a failed scan",
      [line({ result: "failed" })],
      { percent: 0, figure: "!", caption: "Last scan failed", tone: "failed" },
    ],
    [
      "a line stored before scans were counted",
      [line({ details: "Full scan completed. No threats found.", activity: undefined })],
      { percent: 100, figure: "✓", caption: "Last scan done", tone: "clean" },
    ],
    [
      "a line stored before scans were counted, with threats",
      [line({ result: "threats_found", details: "Full scan found 3 threats.", activity: undefined })],
      { percent: 100, figure: "!", caption: "Threats found", tone: "threat" },
    ],
  ] as const)("%s", (_n, logs, ring) => {
    expect(restingRing(logs as readonly LogEntry[])).toEqual(ring);
  });

  it.each([
    [0, "0"],
    [9999, "9,999"],
    [12_345, "12.3k"],
    [999_999, "999.9k"],
    [2_500_000, "2.5M"],
  ])("%d fits the ring as %s", (n, figure) => {
    expect(ringFigure(n)).toBe(figure);
  });
});

describe("the card's texts after a scan", () => {
  it("say what the last scan checked, found and left out, and when", () => {
    const texts = lastScanTexts([line({ counts: counts(3000, 0, 12, 2) })], "en-GB");
    expect(texts).toEqual({
      label: "LAST SCAN",
      title: "No threats found",
      body:
        "Quick scan, 14 Dec 2025, 09:38: 3,000 files checked. 12 files were not checked because of this scan's " +
        "limits. 2 files or folders could not be read.",
    });
    expect(lastScanTexts([line({ result: "threats_found", counts: counts(5, 2) })], "en-GB")?.title).toBe(
      "2 threats found",
    );
    expect(lastScanTexts([], "en-GB")).toBeNull();
  });

  it("threats waiting come before the last result; the result comes back once they are handled", () => {
    const logs = [line({ counts: counts(40) })];
    expect(restingCardTexts({ scanFailure: null, threats: [threat(1, "/d/a")], leftOut: null, logs })?.label).toBe(
      "THREATS WAITING",
    );
    expect(restingCardTexts({ scanFailure: null, threats: [], leftOut: null, logs })?.label).toBe("LAST SCAN");
  });

  it("a failed scan's card says what to do for the service this build uses", () => {
    const failed = { scanFailure: { kind: "quick" as const, error: "x" }, threats: [], leftOut: null, logs: [] };
    expect(restingCardTexts(failed, true)?.body).toMatch(/reference services on this computer did not answer/);
    expect(restingCardTexts(failed, false)?.body).toMatch(/Check your connection and try again\.$/);
  });

  it("the finished scan's 100 % says how many files it checked", () => {
    expect(completedBody([line({ counts: counts(1, 0, 3) })])).toBe(
      "1 file checked. 3 files were not checked because of this scan's limits.",
    );
    expect(completedBody([line({})])).toBeNull();
  });
});
