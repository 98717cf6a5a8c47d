// The allow-list: files the user trusts, kept by the core and keyed by their content's SHA-256.
// "Allow" on a listed threat, "Restore and allow" on a quarantine row, and removal from the list
// in Settings, as transitions from the root state. Every failure stays on the item it concerns.

import { appendLog, logStamp } from "../state/helpers";
import { settledStatus } from "../state/logic";
import type { AllowEntry, LogEntry, QuarantineEntry, RootState, ThreatEntry } from "../state/types";
import type { Transition } from "./effects";
import { errorText } from "./effects";
import { quarantineFileNameOf, restoreArgs, type CommandOutcome, type RestorePlan } from "./quarantine";

const SHA256 = /^[0-9a-fA-F]{64}$/;

/** One allow-list entry from the core's answer, or null when it is not one. */
export function parseAllowEntry(x: unknown): AllowEntry | null {
  if (typeof x !== "object" || x === null) return null;
  const e = x as Record<string, unknown>;
  if (typeof e["sha256"] !== "string" || !SHA256.test(e["sha256"])) return null;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return {
    sha256: e["sha256"].toLowerCase(),
    detectionName: text(e["detectionName"]),
    path: text(e["path"]),
    allowedAt: text(e["allowedAt"]),
  };
}

/** allowlist_list's answer: its readable entries, or an error when it is no list at all. */
export function allowlistLoaded(s: RootState, outcome: CommandOutcome): Transition {
  if (!outcome.ok) {
    return {
      patch: { allowlistError: errorText(outcome.error) },
      effects: [{ kind: "diagnostic", text: "Failed to read the allowed files:", detail: errorText(outcome.error) }],
    };
  }
  if (!Array.isArray(outcome.value)) {
    return { patch: { allowlistError: "the answer could not be read" }, effects: [] };
  }
  const entries = outcome.value.map(parseAllowEntry).filter((e): e is AllowEntry => e !== null);
  const known = new Set(entries.map((e) => e.sha256));
  // Errors of entries that are gone meanwhile go with them.
  const allowedErrors = Object.fromEntries(Object.entries(s.allowedErrors).filter(([k]) => known.has(k)));
  return { patch: { allowlist: entries, allowlistError: null, allowedErrors }, effects: [] };
}

/** The entry added goes to the list when the list is shown; a later read brings it anyway. */
function withAdded(list: RootState["allowlist"], added: AllowEntry | null): RootState["allowlist"] {
  if (list === null || added === null) return list;
  return [...list.filter((e) => e.sha256 !== added.sha256), added];
}

function log(logs: readonly LogEntry[], stamp: string, result: LogEntry["result"], details: string): LogEntry[] {
  return appendLog(logs, { timestamp: stamp, scan_type: "full_scan", result, details, activity: "allowlist" });
}

function named(path: string, detection: string): string {
  return detection ? `${path} (${detection})` : path;
}

/** Preview mode has no core: the entry it would have added. */
function previewEntry(path: string, detection: string, now: Date): AllowEntry {
  const hex = Array.from(path + detection, (c) => c.charCodeAt(0).toString(16)).join("");
  return { sha256: hex.padEnd(64, "0").slice(0, 64), detectionName: detection, path, allowedAt: now.toISOString() };
}

// ---- the confirmation ----------------------------------------------------------------------

/** Opens the confirmation for a listed threat or a quarantine row; nothing when it is gone or busy. */
export function allowRequested(s: RootState, target: "threat" | "quarantine", id: number): Transition {
  const listed =
    target === "threat"
      ? s.threats.some((t) => t.id === id) && !s.busyThreatIds.includes(id)
      : s.quarantine.some((q) => q.id === id) && !s.busyQuarantineIds.includes(id);
  return { patch: listed ? { pendingAllow: { target, id } } : {}, effects: [] };
}

// ---- "Allow" on a listed threat ------------------------------------------------------------

export interface AllowThreatPlan {
  stamp: string;
  threat: ThreatEntry;
  /** The arguments of allowlist_add: the record id, or the path of a threat without one. */
  args: { detectionName: string; detectionId: number } | { detectionName: string; path: string };
}

export function planAllowThreat(s: RootState, id: number, now: Date): AllowThreatPlan | null {
  const threat = s.threats.find((t) => t.id === id);
  if (threat === undefined || s.busyThreatIds.includes(id)) return null;
  const args =
    threat.detectionId !== undefined
      ? { detectionName: threat.detection, detectionId: threat.detectionId }
      : { detectionName: threat.detection, path: threat.filePath };
  return { stamp: logStamp(now), threat, args };
}

export function allowThreatStarted(s: RootState, plan: AllowThreatPlan): Transition {
  const removalErrors = { ...s.removalErrors };
  delete removalErrors[plan.threat.id];
  return {
    patch: { pendingAllow: null, busyThreatIds: [...s.busyThreatIds, plan.threat.id], removalErrors },
    effects: [],
  };
}

/**
 * The core added the file's digest: the threat leaves the list (the file stays where it is). A
 * failure keeps the threat on its card with the reason.
 */
export function settleAllowThreat(
  s: RootState,
  plan: AllowThreatPlan,
  outcome: CommandOutcome | "preview",
  now: Date,
): Transition {
  const { threat } = plan;
  const busyThreatIds = s.busyThreatIds.filter((id) => id !== threat.id);
  if (outcome !== "preview" && !outcome.ok) {
    const error = errorText(outcome.error);
    return {
      patch: {
        busyThreatIds,
        removalErrors: { ...s.removalErrors, [threat.id]: `Could not allow this file: ${error}` },
        logs: log(s.logs, plan.stamp, "failed", `Failed to allow file: ${threat.filePath}`),
      },
      effects: [{ kind: "diagnostic", text: "Allow error:", detail: error }],
    };
  }
  const added =
    outcome === "preview" ? previewEntry(threat.filePath, threat.detection, now) : parseAllowEntry(outcome.value);
  const threats = s.threats.filter((t) => t.id !== threat.id);
  const patch: Partial<RootState> = {
    busyThreatIds,
    threats,
    allowlist: withAdded(s.allowlist, added),
    logs: log(
      s.logs,
      plan.stamp,
      "clean",
      `Allowed file: ${named(threat.filePath, threat.detection)}. It will no longer be reported.`,
    ),
    announcement: `Allowed ${threat.fileName}.`,
  };
  if (s.status !== "scanning") patch.status = settledStatus({ ...s, threats });
  if (threats.length === 0) patch.threatReviewOpen = false;
  return { patch, effects: [] };
}

// ---- "Restore and allow" on a quarantine row -----------------------------------------------

export interface RestoreAllowPlan {
  stamp: string;
  entry: QuarantineEntry;
  /** allowlist_add by the quarantine name, so the entry exists before the file comes back. */
  addArgs: { detectionName: string; quarantineName: string };
  restoreArgs: RestorePlan["args"];
}

export function planRestoreAllow(s: RootState, id: number, now: Date): RestoreAllowPlan | null {
  const entry = s.quarantine.find((q) => q.id === id);
  if (entry === undefined || s.busyQuarantineIds.includes(id)) return null;
  const fileName = quarantineFileNameOf(entry);
  return {
    stamp: logStamp(now),
    entry,
    addArgs: { detectionName: entry.detection, quarantineName: fileName },
    restoreArgs: restoreArgs(entry),
  };
}

export function restoreAllowStarted(s: RootState, plan: RestoreAllowPlan): Transition {
  const quarantineErrors = { ...s.quarantineErrors };
  delete quarantineErrors[plan.entry.id];
  return {
    patch: { pendingAllow: null, busyQuarantineIds: [...s.busyQuarantineIds, plan.entry.id], quarantineErrors },
    effects: [],
  };
}

/**
 * Both answers, in order: allowlist_add's, then restore_from_quarantine's (null when the add
 * failed and nothing was restored). The row leaves the list only when the file is back.
 */
export function settleRestoreAllow(
  s: RootState,
  plan: RestoreAllowPlan,
  added: CommandOutcome | "preview",
  restored: CommandOutcome | "preview" | null,
  now: Date,
): Transition {
  const { entry } = plan;
  const busyQuarantineIds = s.busyQuarantineIds.filter((id) => id !== entry.id);
  const fail = (text: string, logs: LogEntry[], detail: string): Transition => ({
    patch: { busyQuarantineIds, quarantineErrors: { ...s.quarantineErrors, [entry.id]: text }, logs },
    effects: [{ kind: "diagnostic", text: "Restore and allow error:", detail }],
  });
  if (added !== "preview" && !added.ok) {
    const error = errorText(added.error);
    return fail(
      `Could not allow this file, so it was not restored: ${error}`,
      log(s.logs, plan.stamp, "failed", `Failed to allow file: ${entry.originalPath}`),
      error,
    );
  }
  const entryAdded =
    added === "preview" ? previewEntry(entry.originalPath, entry.detection, now) : parseAllowEntry(added.value);
  const allowlist = withAdded(s.allowlist, entryAdded);
  let logs = log(
    s.logs,
    plan.stamp,
    "clean",
    `Allowed file: ${named(entry.originalPath, entry.detection)}. It will no longer be reported.`,
  );
  if (restored !== null && restored !== "preview" && !restored.ok) {
    const error = errorText(restored.error);
    logs = appendLog(logs, {
      timestamp: plan.stamp,
      scan_type: "realtime",
      result: "failed",
      details: `Failed to restore file from quarantine: ${entry.fileName}`,
      activity: "quarantine",
    });
    const t = fail(`Allowed, but the file could not be restored: ${error}`, logs, error);
    return { patch: { ...t.patch, allowlist }, effects: t.effects };
  }
  logs = appendLog(logs, {
    timestamp: plan.stamp,
    scan_type: "realtime",
    result: "clean",
    details: `Restored file from quarantine: ${entry.fileName}`,
    activity: "quarantine",
  });
  return {
    patch: {
      busyQuarantineIds,
      quarantine: s.quarantine.filter((q) => q.id !== entry.id),
      allowlist,
      logs,
      announcement: `Restored and allowed ${entry.fileName}.`,
    },
    effects: [],
  };
}

// ---- removal from the list (Settings) ------------------------------------------------------

export interface AllowRemovalPlan {
  stamp: string;
  entry: AllowEntry;
}

export function planAllowRemoval(s: RootState, sha256: string, now: Date): AllowRemovalPlan | null {
  const entry = s.allowlist?.find((e) => e.sha256 === sha256);
  if (entry === undefined || s.busyAllowed.includes(sha256)) return null;
  return { stamp: logStamp(now), entry };
}

export function allowRemovalStarted(s: RootState, plan: AllowRemovalPlan): Transition {
  const allowedErrors = { ...s.allowedErrors };
  delete allowedErrors[plan.entry.sha256];
  return { patch: { busyAllowed: [...s.busyAllowed, plan.entry.sha256], allowedErrors }, effects: [] };
}

/**
 * allowlist_remove answered: true (removed) or false (no such entry any more) both mean the file
 * is no longer allowed, so the row goes; a failure keeps it with the reason.
 */
export function settleAllowRemoval(
  s: RootState,
  plan: AllowRemovalPlan,
  outcome: CommandOutcome | "preview",
): Transition {
  const { sha256 } = plan.entry;
  const busyAllowed = s.busyAllowed.filter((d) => d !== sha256);
  if (outcome !== "preview" && !outcome.ok) {
    const error = errorText(outcome.error);
    return {
      patch: { busyAllowed, allowedErrors: { ...s.allowedErrors, [sha256]: `Could not remove: ${error}` } },
      effects: [{ kind: "diagnostic", text: "Failed to remove an allowed file:", detail: error }],
    };
  }
  return {
    patch: {
      busyAllowed,
      allowlist: (s.allowlist ?? []).filter((e) => e.sha256 !== sha256),
      logs: log(
        s.logs,
        plan.stamp,
        "clean",
        `Removed from allowed files: ${named(plan.entry.path, plan.entry.detectionName)}. It will be reported again if found.`,
      ),
    },
    effects: [],
  };
}
