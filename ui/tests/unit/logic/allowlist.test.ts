import { describe, expect, it } from "vitest";
import {
  allowRequested,
  allowThreatStarted,
  allowlistLoaded,
  parseAllowEntry,
  planAllowRemoval,
  planAllowThreat,
  planRestoreAllow,
  settleAllowRemoval,
  settleAllowThreat,
  settleRestoreAllow,
} from "../../../src/logic/allowlist";
import type { AllowEntry, RootState } from "../../../src/state/types";
import { quarantined, rootState, threat } from "./fixtures";

const NOW = new Date("2025-12-14T09:40:30Z");
const SHA = "ab".repeat(32);
const entry = (sha256: string, path = "/d/tool.exe"): AllowEntry => ({
  sha256,
  detectionName: "Eicar-Test",
  path,
  allowedAt: "2025-12-14T09:40:30Z",
});
const after = (s: RootState, t: { patch: Partial<RootState> }): RootState => ({ ...s, ...t.patch });

describe("allow-list entries from the core", () => {
  it.each([
    ["a whole entry", entry(SHA), entry(SHA)],
    ["upper-case hex", { ...entry(SHA), sha256: SHA.toUpperCase() }, entry(SHA)],
    ["missing texts", { sha256: SHA }, { sha256: SHA, detectionName: "", path: "", allowedAt: "" }],
    ["a short digest", { ...entry(SHA), sha256: "abc" }, null],
    ["no digest", { path: "/x" }, null],
    ["not an object", "x", null],
  ])("%s", (_name, raw, parsed) => {
    expect(parseAllowEntry(raw)).toEqual(parsed);
  });

  it("a list keeps its readable entries; a failed or unreadable answer is an error, not an empty list", () => {
    const s = rootState({ allowedErrors: { [SHA]: "old", ["cd".repeat(32)]: "gone" } });
    expect(allowlistLoaded(s, { ok: true, value: [entry(SHA), { bad: 1 }] }).patch).toEqual({
      allowlist: [entry(SHA)],
      allowlistError: null,
      allowedErrors: { [SHA]: "old" },
    });
    expect(allowlistLoaded(s, { ok: false, error: new Error("disk") }).patch).toEqual({ allowlistError: "disk" });
    expect(allowlistLoaded(s, { ok: true, value: { entries: [] } }).patch.allowlist).toBeUndefined();
  });
});

describe("Allow on a listed threat", () => {
  const s0 = rootState({
    status: "at_risk",
    threatReviewOpen: true,
    allowlist: [],
    threats: [threat(1, "/d/tool.exe"), threat(2, "/d/b.exe")],
  });

  it("asks first, and only for a listed threat that is not busy", () => {
    expect(allowRequested(s0, "threat", 1).patch).toEqual({ pendingAllow: { target: "threat", id: 1 } });
    expect(allowRequested(s0, "threat", 9).patch).toEqual({});
    expect(allowRequested({ ...s0, busyThreatIds: [1] }, "threat", 1).patch).toEqual({});
  });

  it("the allowed threat leaves the list and the file stays; the log says so", () => {
    const plan = planAllowThreat(s0, 1, NOW)!;
    expect(plan.args).toEqual({ detectionName: "Eicar-Test", path: "/d/tool.exe" });
    // A threat the core recorded is allowed by its id: the core takes the digest it recorded.
    const recorded = rootState({ threats: [{ ...s0.threats[0]!, detectionId: 4 }] });
    expect(planAllowThreat(recorded, 1, NOW)?.args).toEqual({ detectionName: "Eicar-Test", detectionId: 4 });
    const s1 = after({ ...s0, pendingAllow: { target: "threat", id: 1 } }, allowThreatStarted(s0, plan));
    expect(s1.pendingAllow).toBeNull();
    expect(s1.busyThreatIds).toEqual([1]);
    expect(planAllowThreat(s1, 1, NOW)).toBeNull();

    const s2 = after(s1, settleAllowThreat(s1, plan, { ok: true, value: entry(SHA) }, NOW));
    expect(s2.threats.map((t) => t.id)).toEqual([2]);
    expect(s2.busyThreatIds).toEqual([]);
    expect(s2.allowlist).toEqual([entry(SHA)]);
    expect(s2.status).toBe("at_risk");
    expect(s2.logs[0]).toMatchObject({
      result: "clean",
      activity: "allowlist",
      details: "Allowed file: /d/tool.exe (Eicar-Test). It will no longer be reported.",
    });
    expect(s2.threatReviewOpen).toBe(true);

    // The last threat allowed: protected again, review closed.
    const last = planAllowThreat(s2, 2, NOW)!;
    const s3 = after(
      s2,
      settleAllowThreat(
        after(s2, allowThreatStarted(s2, last)),
        last,
        { ok: true, value: entry("cd".repeat(32)) },
        NOW,
      ),
    );
    expect(s3.status).toBe("protected");
    expect(s3.threatReviewOpen).toBe(false);
  });

  it("a failure keeps the threat on its card with the reason, still at risk", () => {
    const plan = planAllowThreat(s0, 1, NOW)!;
    const s1 = after(s0, allowThreatStarted(s0, plan));
    const t = settleAllowThreat(s1, plan, { ok: false, error: new Error("Failed to read file /d/tool.exe") }, NOW);
    const s2 = after(s1, t);
    expect(s2.threats).toEqual(s0.threats);
    expect(s2.removalErrors).toEqual({ 1: "Could not allow this file: Failed to read file /d/tool.exe" });
    expect(s2.busyThreatIds).toEqual([]);
    expect(s2.status).toBe("at_risk");
    expect(s2.allowlist).toEqual([]);
    expect(s2.logs[0]).toMatchObject({ result: "failed", details: "Failed to allow file: /d/tool.exe" });
    expect(t.effects).toEqual([
      { kind: "diagnostic", text: "Allow error:", detail: "Failed to read file /d/tool.exe" },
    ]);
  });
});

describe("Restore and allow", () => {
  const row = { ...quarantined(5, "/d/tool.exe"), quarantineName: "tool (2).exe" };
  const s0 = rootState({ quarantine: [row, quarantined(6, "/d/c")], allowlist: null });

  it("allows by the quarantine name, then restores the recorded file", () => {
    const plan = planRestoreAllow(s0, 5, NOW)!;
    expect(plan.addArgs).toEqual({ detectionName: "Eicar-Test", quarantineName: "tool (2).exe" });
    expect(plan.restoreArgs).toEqual({ items: [{ fileName: "tool (2).exe", originalPath: "/d/tool.exe" }] });
    // A recorded file is restored by its record id.
    const recorded = rootState({ quarantine: [{ ...row, detectionId: 5 }] });
    expect(planRestoreAllow(recorded, 5, NOW)?.restoreArgs).toEqual({ ids: [5] });
  });

  it.each([
    {
      name: "both done: the row goes, two log lines",
      added: { ok: true as const, value: entry(SHA) },
      restored: { ok: true as const, value: null },
      rows: [6],
      error: undefined,
      logs: [
        "Restored file from quarantine: tool.exe",
        "Allowed file: /d/tool.exe (Eicar-Test). It will no longer be reported.",
      ],
    },
    {
      name: "allowing failed: nothing restored, the row stays with the reason",
      added: { ok: false as const, error: new Error("No such file in quarantine: tool (2).exe") },
      restored: null,
      rows: [5, 6],
      error: "Could not allow this file, so it was not restored: No such file in quarantine: tool (2).exe",
      logs: ["Failed to allow file: /d/tool.exe"],
    },
    {
      name: "allowed but the restore failed: the row stays and says both",
      added: { ok: true as const, value: entry(SHA) },
      restored: { ok: false as const, error: new Error("Restore target exists") },
      rows: [5, 6],
      error: "Allowed, but the file could not be restored: Restore target exists",
      logs: [
        "Failed to restore file from quarantine: tool.exe",
        "Allowed file: /d/tool.exe (Eicar-Test). It will no longer be reported.",
      ],
    },
  ])("$name", ({ added, restored, rows, error, logs }) => {
    const plan = planRestoreAllow(s0, 5, NOW)!;
    const s1 = { ...s0, busyQuarantineIds: [5] };
    const s2 = after(s1, settleRestoreAllow(s1, plan, added, restored, NOW));
    expect(s2.quarantine.map((q) => q.id)).toEqual(rows);
    expect(s2.quarantineErrors[5]).toBe(error);
    expect(s2.busyQuarantineIds).toEqual([]);
    expect(s2.logs.map((l) => l.details)).toEqual(logs);
  });
});

describe("removing an allowed file", () => {
  const s0 = rootState({ allowlist: [entry(SHA), entry("cd".repeat(32), "/e/other")] });

  it.each([
    ["removed", { ok: true as const, value: true }],
    ["already gone in the core", { ok: true as const, value: false }],
  ])("%s: the row goes and the log says the file will be reported again", (_n, outcome) => {
    const plan = planAllowRemoval(s0, SHA, NOW)!;
    const s1 = { ...s0, busyAllowed: [SHA] };
    expect(planAllowRemoval(s1, SHA, NOW)).toBeNull();
    const s2 = after(s1, settleAllowRemoval(s1, plan, outcome));
    expect(s2.allowlist?.map((e) => e.path)).toEqual(["/e/other"]);
    expect(s2.busyAllowed).toEqual([]);
    expect(s2.logs[0]).toMatchObject({
      activity: "allowlist",
      details: "Removed from allowed files: /d/tool.exe (Eicar-Test). It will be reported again if found.",
    });
  });

  it("a failure keeps the row with the reason", () => {
    const plan = planAllowRemoval(s0, SHA, NOW)!;
    const s2 = after(
      s0,
      settleAllowRemoval(s0, plan, { ok: false, error: new Error("Failed to write allowlist.json") }),
    );
    expect(s2.allowlist).toEqual(s0.allowlist);
    expect(s2.allowedErrors).toEqual({ [SHA]: "Could not remove: Failed to write allowlist.json" });
    expect(s2.logs).toEqual([]);
  });
});
