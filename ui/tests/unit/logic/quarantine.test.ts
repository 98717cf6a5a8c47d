import { describe, expect, it } from "vitest";
import { quarantined, rootState, threat } from "./fixtures";
import {
  coreQuarantineName,
  nextQuarantineIds,
  planDelete,
  planRemoval,
  planRestore,
  settleDelete,
  settleRemoval,
  settleRestore,
} from "../../../src/logic/quarantine";
import type { RootState } from "../../../src/state/types";

const NOW = new Date("2025-12-14T09:40:30Z");
const STAMP = "2025-12-14 09:40";
const after = (s: RootState, t: { patch: Partial<RootState> }): RootState => ({ ...s, ...t.patch });

/** The paths a plan names its files by (threats without a record id). */
const pathsOf = (plan: { args: object }): string[] => (plan.args as { paths: string[] }).paths;

/** The core's answer when every path was moved under its own name. */
const allMoved = (paths: string[]) =>
  paths.map((path) => ({ path, status: "moved", quarantineName: path.split("/").pop() }));

function remove(s: RootState, ids: number[], outcome?: Parameters<typeof settleRemoval>[2]): RootState {
  const plan = planRemoval(s, ids, NOW);
  if (plan === null) throw new Error("nothing selected");
  return after(s, settleRemoval(s, plan, outcome ?? { ok: true, value: allMoved(pathsOf(plan)) }));
}

describe("remove threats", () => {
  const three = [threat(11, "/d/a.exe"), threat(12, "/d/b.exe", ""), threat(13, "/d/c.exe", "Worm", "realtime")];

  it("sends the selected paths in list order, whatever order the ids come in", () => {
    const plan = planRemoval(rootState({ threats: three }), [13, 11, 12], NOW);
    expect(plan?.args).toEqual({ paths: ["/d/a.exe", "/d/b.exe", "/d/c.exe"] });
    expect(planRemoval(rootState({ threats: three }), [99], NOW)).toBeNull();
  });

  it("removing all three quarantines them, logs, rests the status and closes the review", () => {
    const s = remove(
      rootState({ threats: three, status: "at_risk", threatReviewOpen: true, realtimeEnabled: false }),
      [11, 12, 13],
    );
    expect(s.threats).toEqual([]);
    expect(s.status).toBe("not_protected");
    expect(s.threatReviewOpen).toBe(false);
    expect(s.quarantine).toEqual([
      {
        id: 1,
        fileName: "a.exe",
        originalPath: "/d/a.exe",
        quarantinedAt: STAMP,
        detection: "Eicar-Test",
        source: "full_scan",
        quarantineName: "a.exe",
      },
      {
        id: 2,
        fileName: "b.exe",
        originalPath: "/d/b.exe",
        quarantinedAt: STAMP,
        detection: "Threat",
        source: "full_scan",
        quarantineName: "b.exe",
      },
      {
        id: 3,
        fileName: "c.exe",
        originalPath: "/d/c.exe",
        quarantinedAt: STAMP,
        detection: "Worm",
        source: "realtime",
        quarantineName: "c.exe",
      },
    ]);
    expect(s.logs[0]).toEqual({
      id: 1,
      timestamp: STAMP,
      scan_type: "full_scan",
      result: "clean",
      details: "3 threats moved to quarantine.",
      activity: "quarantine",
    });
  });

  it("removing one of several keeps the review open at risk", () => {
    const s = remove(rootState({ threats: three, status: "at_risk", threatReviewOpen: true }), [12]);
    expect(s.threats.map((t) => t.id)).toEqual([11, 13]);
    expect(s.status).toBe("at_risk");
    expect(s.threatReviewOpen).toBe(true);
    expect(s.logs[0]?.details).toBe("1 threat moved to quarantine.");
  });

  it("a rejected call keeps the threats listed with the error on their cards", () => {
    const base = rootState({ threats: three, quarantine: [quarantined(4, "/old/x")], status: "at_risk" });
    const plan = planRemoval(base, [11], NOW);
    const t = settleRemoval(base, plan!, {
      ok: false,
      error: new Error("Failed to quarantine file /d/a.exe: Permission denied (os error 13)"),
    });
    expect(t.patch.quarantine).toBeUndefined();
    expect(t.patch.threats?.map((x) => x.id)).toEqual([11, 12, 13]);
    expect(t.patch.removalErrors).toEqual({
      11: "Could not move to quarantine: Failed to quarantine file /d/a.exe: Permission denied (os error 13)",
    });
    expect(t.patch.status).toBe("at_risk");
    expect(t.patch.logs?.[0]).toMatchObject({ result: "failed", details: "Failed to move 1 threat to quarantine." });
    expect(t.effects).toEqual([
      {
        kind: "diagnostic",
        text: "Quarantine error:",
        detail: "Failed to quarantine file /d/a.exe: Permission denied (os error 13)",
      },
    ]);
  });

  it("only moved and missing entries leave the list; the rest keep their reason", () => {
    const four = [...three, threat(14, "/d/d.exe")];
    const base = rootState({
      threats: four,
      status: "at_risk",
      threatReviewOpen: true,
      busyThreatIds: [11, 12, 13, 14],
    });
    const plan = { stamp: STAMP, threats: four, args: { paths: four.map((t) => t.filePath) } };
    const t = settleRemoval(base, plan, {
      ok: true,
      value: [
        { path: "/d/a.exe", status: "moved", quarantineName: "a (2).exe" },
        { path: "/d/b.exe", status: "missing" },
        { path: "/d/c.exe", status: "failed", error: "Name clash" },
        { path: "/d/d.exe", status: "notAttempted" },
      ],
    });
    const s = after(base, t);
    expect(s.threats.map((x) => x.id)).toEqual([13, 14]);
    expect(s.removalErrors).toEqual({
      13: "Could not move to quarantine: Name clash",
      14: "Not moved: the removal stopped at an earlier file. Try again.",
    });
    expect(s.quarantine).toEqual([expect.objectContaining({ originalPath: "/d/a.exe", quarantineName: "a (2).exe" })]);
    expect(s.busyThreatIds).toEqual([]);
    expect(s.status).toBe("at_risk");
    expect(s.threatReviewOpen).toBe(true);
    expect(s.logs.map((l) => l.details)).toEqual([
      "Failed to move 2 threats to quarantine.",
      "1 threat no longer on disk, removed from the list.",
      "1 threat moved to quarantine.",
    ]);
  });

  it.each<[string, unknown]>([
    ["no answer", null],
    ["an answer for another path", [{ path: "/elsewhere", status: "moved", quarantineName: "x" }]],
    ["a moved entry without a name", [{ path: "/d/a.exe", status: "moved" }]],
    ["an unknown status", [{ path: "/d/a.exe", status: "gone" }]],
  ])("an unreadable answer (%s) keeps the threat", (_name, value) => {
    const base = rootState({ threats: three.slice(0, 1), status: "at_risk" });
    const s = after(base, settleRemoval(base, planRemoval(base, [11], NOW)!, { ok: true, value }));
    expect(s.threats.map((x) => x.id)).toEqual([11]);
    expect(s.quarantine).toEqual([]);
    expect(s.status).toBe("at_risk");
  });

  it("a threat whose removal runs is not selected again", () => {
    const s = rootState({ threats: three, busyThreatIds: [11] });
    expect(planRemoval(s, [11], NOW)).toBeNull();
    expect(planRemoval(s, [11, 12], NOW)?.args).toEqual({ paths: ["/d/b.exe"] });
  });

  it("in preview mode says the removal was a demo", () => {
    const s = remove(rootState({ threats: three }), [11, 12], "preview");
    expect(s.logs[0]?.details).toBe("2 threats removed from list (demo only).");
    expect(s.quarantine).toHaveLength(2);
  });
});

describe("threats the core recorded", () => {
  const twins = [
    { ...threat(7, "/d/\uFFFD.exe"), detectionId: 7 },
    { ...threat(8, "/d/\uFFFD.exe"), detectionId: 8 },
  ];

  it("are named by their record ids, so twins shown under one text are told apart", () => {
    const plan = planRemoval(rootState({ threats: twins }), [8, 7], NOW)!;
    expect(plan.args).toEqual({ ids: [7, 8] });
    const s = after(
      rootState({ threats: twins }),
      settleRemoval(rootState({ threats: twins }), plan, {
        ok: true,
        value: [
          { path: "/d/\uFFFD.exe", id: 7, status: "moved", quarantineName: "\uFFFD.exe" },
          { path: "/d/\uFFFD.exe", id: 8, status: "refused", reason: "the file has changed since it was found" },
        ],
      }),
    );
    expect(s.threats.map((t) => t.id)).toEqual([8]);
    expect(s.removalErrors).toEqual({ 8: "Not moved to quarantine: the file has changed since it was found" });
    // The row takes the record's id, as the core's list names it; restore and delete send it.
    expect(s.quarantine.map((q) => [q.id, q.detectionId])).toEqual([[7, 7]]);
    expect(planRestore(s, 7, NOW)?.args).toEqual({ ids: [7] });
    expect(planDelete({ ...s, pendingDeleteId: 7 })?.args).toEqual({ ids: [7] });
  });

  it("an answer for another id is not taken for this threat", () => {
    const base = rootState({ threats: twins.slice(0, 1), status: "at_risk" });
    const plan = planRemoval(base, [7], NOW)!;
    const s = after(
      base,
      settleRemoval(base, plan, {
        ok: true,
        value: [{ path: "/d/\uFFFD.exe", id: 8, status: "moved", quarantineName: "x" }],
      }),
    );
    expect(s.threats.map((t) => t.id)).toEqual([7]);
  });
});

describe("quarantine ids", () => {
  it("follow the largest id, so they stay unique after deletions", () => {
    expect(nextQuarantineIds([], 2)).toEqual([1, 2]);
    let s = rootState({ threats: [threat(1, "/d/a"), threat(2, "/d/b"), threat(3, "/d/c")] });
    s = remove(s, [1]);
    s = remove(s, [2]);
    // Delete the first quarantined entry (id 1), then quarantine another file.
    s = after(
      s,
      settleDelete(
        { ...s, pendingDeleteId: 1 },
        { pendingId: 1, stamp: "", name: "a", args: { fileNames: ["a"] } },
        { ok: true },
      ),
    );
    s = remove(s, [3]);
    expect(s.quarantine.map((q) => [q.id, q.originalPath])).toEqual([
      [3, "/d/c"],
      [2, "/d/b"],
    ]);
  });

  it("are taken when the answer arrives, so overlapping removals cannot share one", () => {
    const s0 = rootState({ threats: [threat(1, "/d/a"), threat(2, "/d/b")] });
    const first = planRemoval(s0, [1], NOW)!;
    const second = planRemoval(s0, [2], NOW)!;
    let s = after(s0, settleRemoval(s0, first, { ok: true, value: allMoved(pathsOf(first)) }));
    s = after(s, settleRemoval(s, second, { ok: true, value: allMoved(pathsOf(second)) }));
    expect(s.quarantine.map((q) => q.id)).toEqual([2, 1]);
  });
});

describe("name sent to restore and delete", () => {
  it.each([
    ["/home/ann/Downloads/Invoice.PDF", "Invoice.PDF"],
    ["/home/ann/Downloads/a\\b.exe", "a\\b.exe"], // the core keeps the backslash
    ["/home/ann/Downloads/dir/", "dir"],
    ["/home/ann/x/.", "x"],
    ["/", "unknown"],
    ["/home/..", "unknown"],
  ])("%s -> %s", (path, name) => {
    expect(coreQuarantineName(path)).toBe(name);
  });

  it("restore and delete send the name the core reported when the row has one", () => {
    const entry = { ...quarantined(5, "/d/report.pdf"), quarantineName: "report (2).pdf" };
    const s = rootState({ quarantine: [entry], pendingDeleteId: 5 });
    expect(planRestore(s, 5, NOW)?.args).toEqual({
      items: [{ fileName: "report (2).pdf", originalPath: "/d/report.pdf" }],
    });
    expect(planDelete(s)?.args).toEqual({ fileNames: ["report (2).pdf"] });
    // While one runs, the row's buttons are busy and a second restore is not planned.
    expect(planRestore({ ...s, busyQuarantineIds: [5] }, 5, NOW)).toBeNull();
  });

  it("restore sends the core's name and logs the shown one", () => {
    const entry = quarantined(5, "/home/ann/Downloads/a\\b.exe");
    expect(entry.fileName).toBe("b.exe");
    const s = rootState({ quarantine: [entry, quarantined(6, "/d/keep.bin")] });
    const plan = planRestore(s, 5, NOW)!;
    expect(plan.args).toEqual({ items: [{ fileName: "a\\b.exe", originalPath: "/home/ann/Downloads/a\\b.exe" }] });

    const ok = after(s, settleRestore(s, plan, { ok: true }));
    expect(ok.quarantine.map((q) => q.id)).toEqual([6]);
    expect(ok.logs[0]).toEqual({
      id: 1,
      timestamp: STAMP,
      scan_type: "realtime",
      result: "clean",
      details: "Restored file from quarantine: b.exe",
      activity: "quarantine",
    });
    expect(ok.threats).toEqual([]);

    const failed = settleRestore(s, plan, { ok: false, error: new Error("Failed to restore file") });
    expect(failed.patch.quarantine).toBeUndefined();
    expect(failed.patch.logs?.[0]?.details).toBe("Failed to restore file from quarantine: b.exe");
    expect(failed.effects[0]).toMatchObject({ kind: "diagnostic", text: "Restore error:" });

    expect(planRestore(s, 42, NOW)).toBeNull();
  });

  it("delete sends the core's name; a failed delete keeps the row with the error, a done one drops it", () => {
    const s = rootState({
      quarantine: [quarantined(5, "/d/a\\b.exe"), quarantined(6, "/d/c")],
      pendingDeleteId: 5,
      deleteDialogOpen: true,
    });
    const plan = planDelete(s, NOW)!;
    expect(plan).toEqual({ pendingId: 5, stamp: "2025-12-14 09:40", name: "b.exe", args: { fileNames: ["a\\b.exe"] } });
    const t = settleDelete(s, plan, { ok: false, error: "Failed to delete quarantine file a\\b.exe: Busy" });
    expect(t.patch).toMatchObject({
      busyQuarantineIds: [],
      deleteDialogOpen: false,
      pendingDeleteId: null,
      quarantineErrors: { 5: "Could not delete: Failed to delete quarantine file a\\b.exe: Busy" },
    });
    // The file is still in quarantine, so its row is too.
    expect(t.patch.quarantine).toBeUndefined();
    expect(t.patch.logs?.[0]).toMatchObject({
      result: "failed",
      details: "Failed to delete file from quarantine: b.exe",
      activity: "quarantine",
    });
    expect(t.effects).toEqual([
      {
        kind: "diagnostic",
        text: "Failed to delete quarantine file",
        detail: "Failed to delete quarantine file a\\b.exe: Busy",
      },
    ]);

    // A second try that works drops the row and its error.
    const again = settleDelete({ ...s, ...t.patch, pendingDeleteId: 5 }, plan, { ok: true });
    expect(again.patch.quarantine).toEqual([quarantined(6, "/d/c")]);
    expect(again.patch.quarantineErrors).toEqual({});
    expect(again.patch.logs).toBeUndefined();
  });
});
