// Remove (threats into quarantine), restore, delete and clear logs, as transitions from the
// root state. Each command-backed operation has a plan taken before the command and a settle
// step applied to the state as it is when the answer arrives.

import { appendLog, logStamp, threatWord } from "../state/helpers";
import { restingStatus } from "../state/logic";
import type { LogEntry, QuarantineEntry, RootState, ThreatEntry } from "../state/types";
import type { Transition } from "./effects";
import { errorText } from "./effects";

/** Ids following the largest id in the list (1, 2, … for an empty list). */
export function nextQuarantineIds(list: readonly QuarantineEntry[], count: number): number[] {
  let max = 0;
  for (const q of list) if (typeof q.id === "number" && Number.isFinite(q.id) && q.id > max) max = q.id;
  return Array.from({ length: count }, (_, i) => max + 1 + i);
}

/**
 * The name under which the core keeps a quarantined file: the final component of the former
 * path with "/" as the only separator, as the core computes it. The displayed `fileName` also
 * splits at backslashes; for a name containing one the two differ, and only this one finds the
 * file. Empty and "." pieces are skipped like the core's path reading does; no name at all, or
 * a path ending in "..", gives "unknown".
 */
export function coreQuarantineName(originalPath: string): string {
  const pieces = originalPath.split("/").filter((p) => p !== "" && p !== ".");
  const last = pieces[pieces.length - 1];
  return last === undefined || last === ".." ? "unknown" : last;
}

/** The name restore and delete send for an entry. */
export function quarantineFileNameOf(entry: QuarantineEntry): string {
  return typeof entry.originalPath === "string" && entry.originalPath !== ""
    ? coreQuarantineName(entry.originalPath)
    : entry.fileName;
}

/** Quarantine actions keep the stored `scan_type` of old; `activity` says what they were. */
function log(logs: readonly LogEntry[], stamp: string, scan_type: LogEntry["scan_type"], details: string): LogEntry[] {
  return appendLog(logs, { timestamp: stamp, scan_type, result: "clean", details, activity: "quarantine" });
}

// ---- remove ------------------------------------------------------------------------------

export interface RemovalPlan {
  stamp: string;
  threats: ThreatEntry[];
  /** The `paths` argument of quarantine_files, in list order. */
  paths: string[];
}

/** Selects the listed threats with these ids, in list order; null when none is listed. */
export function planRemoval(s: RootState, ids: readonly number[], now: Date): RemovalPlan | null {
  const wanted = new Set(ids);
  const threats = s.threats.filter((t) => wanted.has(t.id));
  if (threats.length === 0) return null;
  return { stamp: logStamp(now), threats, paths: threats.map((t) => t.filePath) };
}

/** Quarantine entries for the plan; ids are taken from the list as it is now. */
export function quarantineEntriesFor(plan: RemovalPlan, list: readonly QuarantineEntry[]): QuarantineEntry[] {
  const ids = nextQuarantineIds(list, plan.threats.length);
  return plan.threats.map((t, i) => ({
    id: ids[i] as number,
    fileName: t.fileName,
    originalPath: t.filePath,
    quarantinedAt: plan.stamp,
    detection: t.detection || "Threat",
    source: t.source,
    ...(t.scan !== undefined ? { scan: t.scan } : {}),
  }));
}

export type CommandOutcome = { ok: true } | { ok: false; error: unknown };

/**
 * Applies the answer of quarantine_files ("preview" without a bridge). The threats leave the
 * list whatever the answer; only a success (or preview) adds quarantine entries.
 */
export function settleRemoval(s: RootState, plan: RemovalPlan, outcome: CommandOutcome | "preview"): Transition {
  const n = plan.threats.length;
  const patch: Partial<RootState> = {};
  const effects: Transition["effects"] = [];
  if (outcome === "preview" || outcome.ok) {
    patch.quarantine = [...quarantineEntriesFor(plan, s.quarantine), ...s.quarantine];
    const details =
      outcome === "preview"
        ? `${n}${threatWord(n)} removed from list (demo only).`
        : `${n}${threatWord(n)} moved to quarantine.`;
    patch.logs = log(s.logs, plan.stamp, "full_scan", details);
  } else {
    effects.push({ kind: "diagnostic", text: "Quarantine error:", detail: errorText(outcome.error) });
    patch.logs = log(s.logs, plan.stamp, "full_scan", "Failed to move threats to quarantine.");
  }
  const removed = new Set(plan.threats.map((t) => t.id));
  patch.threats = s.threats.filter((t) => !removed.has(t.id));
  if (patch.threats.length === 0) {
    patch.status = restingStatus(s.realtimeEnabled);
    patch.threatReviewOpen = false;
  }
  return { patch, effects };
}

// ---- restore -----------------------------------------------------------------------------

export interface RestorePlan {
  stamp: string;
  entry: QuarantineEntry;
  /** The `items` argument of restore_from_quarantine. */
  items: Array<{ fileName: string; originalPath: string }>;
}

export function planRestore(s: RootState, id: number, now: Date): RestorePlan | null {
  const entry = s.quarantine.find((q) => q.id === id);
  if (entry === undefined) return null;
  return {
    stamp: logStamp(now),
    entry,
    items: [{ fileName: quarantineFileNameOf(entry), originalPath: entry.originalPath }],
  };
}

export function settleRestore(s: RootState, plan: RestorePlan, outcome: CommandOutcome | "preview"): Transition {
  const name = plan.entry.fileName;
  if (outcome !== "preview" && !outcome.ok) {
    return {
      patch: { logs: log(s.logs, plan.stamp, "realtime", `Failed to restore file from quarantine: ${name}`) },
      effects: [{ kind: "diagnostic", text: "Restore error:", detail: errorText(outcome.error) }],
    };
  }
  return {
    patch: {
      quarantine: s.quarantine.filter((q) => q.id !== plan.entry.id),
      logs: log(s.logs, plan.stamp, "realtime", `Restored file from quarantine: ${name}`),
    },
    effects: [],
  };
}

// ---- delete ------------------------------------------------------------------------------

export interface DeletePlan {
  pendingId: number;
  /** The `fileNames` argument of delete_quarantine_files; null when the entry is gone. */
  fileNames: string[] | null;
}

/** "DELETE": nothing to do without a pending id. */
export function planDelete(s: RootState): DeletePlan | null {
  if (s.pendingDeleteId === null) return null;
  const entry = s.quarantine.find((q) => q.id === s.pendingDeleteId);
  return { pendingId: s.pendingDeleteId, fileNames: entry ? [quarantineFileNameOf(entry)] : null };
}

/** The entry leaves the list whether or not the core managed to delete the file. */
export function settleDelete(s: RootState, plan: DeletePlan, outcome: CommandOutcome | null): Transition {
  const patch: Partial<RootState> = {
    quarantine: s.quarantine.filter((q) => q.id !== plan.pendingId),
  };
  // A dialog opened for another entry while the command ran stays open.
  if (s.pendingDeleteId === plan.pendingId) {
    patch.deleteDialogOpen = false;
    patch.pendingDeleteId = null;
  }
  return {
    patch,
    effects:
      outcome !== null && !outcome.ok
        ? [{ kind: "diagnostic", text: "Failed to delete quarantine file", detail: errorText(outcome.error) }]
        : [],
  };
}

export function logsCleared(): Transition {
  return { patch: { logs: [] }, effects: [] };
}
