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

function remove(s: RootState, ids: number[], outcome: Parameters<typeof settleRemoval>[2] = { ok: true }): RootState {
  const plan = planRemoval(s, ids, NOW);
  if (plan === null) throw new Error("nothing selected");
  return after(s, settleRemoval(s, plan, outcome));
}

describe("remove threats", () => {
  const three = [threat(11, "/d/a.exe"), threat(12, "/d/b.exe", ""), threat(13, "/d/c.exe", "Worm", "realtime")];

  it("sends the selected paths in list order, whatever order the ids come in", () => {
    const plan = planRemoval(rootState({ threats: three }), [13, 11, 12], NOW);
    expect(plan?.paths).toEqual(["/d/a.exe", "/d/b.exe", "/d/c.exe"]);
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
      },
      {
        id: 2,
        fileName: "b.exe",
        originalPath: "/d/b.exe",
        quarantinedAt: STAMP,
        detection: "Threat",
        source: "full_scan",
      },
      {
        id: 3,
        fileName: "c.exe",
        originalPath: "/d/c.exe",
        quarantinedAt: STAMP,
        detection: "Worm",
        source: "realtime",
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

  it("a failed move still drops the threats but adds nothing to quarantine", () => {
    const base = rootState({ threats: three, quarantine: [quarantined(4, "/old/x")] });
    const plan = planRemoval(base, [11], NOW);
    const t = settleRemoval(base, plan!, {
      ok: false,
      error: new Error("Failed to quarantine file /d/a.exe: Permission denied (os error 13)"),
    });
    expect(t.patch.quarantine).toBeUndefined();
    expect(t.patch.threats?.map((x) => x.id)).toEqual([12, 13]);
    expect(t.patch.logs?.[0]?.details).toBe("Failed to move threats to quarantine.");
    expect(t.effects).toEqual([
      {
        kind: "diagnostic",
        text: "Quarantine error:",
        detail: "Failed to quarantine file /d/a.exe: Permission denied (os error 13)",
      },
    ]);
  });

  it("in preview mode says the removal was a demo", () => {
    const s = remove(rootState({ threats: three }), [11, 12], "preview");
    expect(s.logs[0]?.details).toBe("2 threats removed from list (demo only).");
    expect(s.quarantine).toHaveLength(2);
  });
});

describe("quarantine ids", () => {
  it("follow the largest id, so they stay unique after deletions", () => {
    expect(nextQuarantineIds([], 2)).toEqual([1, 2]);
    let s = rootState({ threats: [threat(1, "/d/a"), threat(2, "/d/b"), threat(3, "/d/c")] });
    s = remove(s, [1]);
    s = remove(s, [2]);
    // Delete the first quarantined entry (id 1), then quarantine another file.
    s = after(s, settleDelete({ ...s, pendingDeleteId: 1 }, { pendingId: 1, fileNames: ["a"] }, { ok: true }));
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
    let s = after(s0, settleRemoval(s0, first, { ok: true }));
    s = after(s, settleRemoval(s, second, { ok: true }));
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

  it("restore sends the core's name and logs the shown one", () => {
    const entry = quarantined(5, "/home/ann/Downloads/a\\b.exe");
    expect(entry.fileName).toBe("b.exe");
    const s = rootState({ quarantine: [entry, quarantined(6, "/d/keep.bin")] });
    const plan = planRestore(s, 5, NOW)!;
    expect(plan.items).toEqual([{ fileName: "a\\b.exe", originalPath: "/home/ann/Downloads/a\\b.exe" }]);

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

  it("delete sends the core's name and drops the entry even when the core fails", () => {
    const s = rootState({
      quarantine: [quarantined(5, "/d/a\\b.exe"), quarantined(6, "/d/c")],
      pendingDeleteId: 5,
      deleteDialogOpen: true,
    });
    const plan = planDelete(s)!;
    expect(plan).toEqual({ pendingId: 5, fileNames: ["a\\b.exe"] });
    const t = settleDelete(s, plan, { ok: false, error: "Failed to delete quarantine file a\\b.exe: Busy" });
    expect(t.patch).toEqual({ quarantine: [quarantined(6, "/d/c")], deleteDialogOpen: false, pendingDeleteId: null });
    expect(t.effects).toEqual([
      {
        kind: "diagnostic",
        text: "Failed to delete quarantine file",
        detail: "Failed to delete quarantine file a\\b.exe: Busy",
      },
    ]);
    expect(t.patch.logs).toBeUndefined();
  });
});
