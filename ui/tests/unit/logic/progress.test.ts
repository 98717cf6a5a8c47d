import { describe, expect, it } from "vitest";
import {
  barState,
  deriveProgress,
  progressCardAction,
  progressTexts,
  ringPercent,
  timeLeftText,
} from "../../../src/logic/progress";

describe("progress derivations", () => {
  it.each([
    // status, current, total -> percent, flags, label
    [
      "protected",
      0,
      0,
      0,
      { scanning: false, known: false, complete: false, finalizing: false, active: false },
      "READY",
    ],
    [
      "scanning",
      0,
      0,
      0,
      { scanning: true, known: false, complete: false, finalizing: false, active: true },
      "SCANNING IN PROGRESS",
    ],
    [
      "scanning",
      2,
      5,
      40,
      { scanning: true, known: true, complete: false, finalizing: false, active: true },
      "SCANNING IN PROGRESS",
    ],
    [
      "scanning",
      1,
      3,
      33,
      { scanning: true, known: true, complete: false, finalizing: false, active: true },
      "SCANNING IN PROGRESS",
    ],
    [
      "scanning",
      5,
      5,
      100,
      { scanning: true, known: true, complete: false, finalizing: true, active: true },
      "FINALIZING RESULTS",
    ],
    [
      "scanning",
      9,
      5,
      100,
      { scanning: true, known: true, complete: false, finalizing: true, active: true },
      "FINALIZING RESULTS",
    ],
    [
      "protected",
      1,
      1,
      100,
      { scanning: false, known: true, complete: true, finalizing: false, active: true },
      "SCAN COMPLETE",
    ],
    [
      "at_risk",
      40,
      40,
      100,
      { scanning: false, known: true, complete: true, finalizing: false, active: true },
      "SCAN COMPLETE",
    ],
    // A real-time detection ends the scanning display mid-scan: back to the resting texts.
    ["at_risk", 2, 5, 40, { scanning: false, known: true, complete: false, finalizing: false, active: false }, "READY"],
    [
      "scanning",
      -3,
      5,
      0,
      { scanning: true, known: true, complete: false, finalizing: false, active: true },
      "SCANNING IN PROGRESS",
    ],
  ] as const)("%s %d/%d", (status, current, total, percent, flags, label) => {
    const view = deriveProgress(status, { current, total });
    expect(view).toEqual({ percent, ...flags });
    expect(progressTexts(view, status).label).toBe(label);
  });

  it("says whether the completed scan found threats", () => {
    const done = deriveProgress("at_risk", { current: 1, total: 1 });
    expect(progressTexts(done, "at_risk").title).toBe("Scan finished, threats found");
    const clean = deriveProgress("not_protected", { current: 1, total: 1 });
    expect(progressTexts(clean, "not_protected").title).toBe("Scan finished, no threats found");
  });

  it("fills the ring and bar only while active and the total is known", () => {
    const unknownTotal = deriveProgress("scanning", { current: 3, total: 0 });
    expect(ringPercent(unknownTotal)).toBe(0);
    expect(barState(unknownTotal)).toBeNull();

    const midway = deriveProgress("scanning", { current: 2, total: 5 });
    expect(ringPercent(midway)).toBe(40);
    expect(barState(midway)).toEqual({ fill: 40, prefix: "Scanning files - ", value: "40%" });

    expect(barState(deriveProgress("protected", { current: 1, total: 1 }))).toEqual({
      fill: 100,
      prefix: "Completed - ",
      value: "100%",
    });

    const interrupted = deriveProgress("at_risk", { current: 2, total: 5 });
    expect(ringPercent(interrupted)).toBe(0);
    expect(barState(interrupted)).toBeNull();
  });
});

describe("time left of a scan that reports its bytes", () => {
  const START = 1_000_000;
  it.each([
    ["no bytes yet", { bytesDone: 0, bytesTotal: 100 }, 10_000, null],
    ["the first seconds", { bytesDone: 50, bytesTotal: 100 }, 1_000, null],
    ["no byte counts (quick and full scans)", {}, 10_000, null],
    ["everything read", { bytesDone: 100, bytesTotal: 100 }, 10_000, null],
    ["half in 10 s", { bytesDone: 50, bytesTotal: 100 }, 10_000, "Less than a minute left"],
    ["a tenth in 20 s", { bytesDone: 10, bytesTotal: 100 }, 20_000, "About 3 minutes left"],
    ["a hundredth in 60 s", { bytesDone: 1, bytesTotal: 100 }, 60_000, "About 2 hours left"],
    ["about one minute", { bytesDone: 25, bytesTotal: 100 }, 20_000, "About 1 minute left"],
  ])("%s", (_n, progress, elapsed, text) => {
    expect(timeLeftText(progress, START, START + elapsed)).toBe(text);
  });

  it("says nothing without a start time", () => {
    expect(timeLeftText({ bytesDone: 5, bytesTotal: 10 }, null, START)).toBeNull();
  });
});

describe("the progress card's one button", () => {
  it.each([
    // scanning, failed, threats, leftOut -> action
    [true, true, 2, true, "stop"],
    [false, true, 2, true, "retry"],
    [false, false, 2, true, "review"],
    [false, false, 0, true, "withoutLimits"],
    [false, false, 0, false, null],
  ] as const)("scanning %s, failed %s, %i threats, left out %s: %s", (scanning, failed, threats, leftOut, action) => {
    expect(progressCardAction({ scanning, failed, threats, leftOut })).toBe(action);
  });
});
