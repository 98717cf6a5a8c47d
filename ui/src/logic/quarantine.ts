// Remove (threats into quarantine), restore, delete and clear logs, as transitions from the
// root state. Each command-backed operation has a plan taken before the command and a settle
// step applied to the state as it is when the answer arrives.

import { appendLog, logStamp, threatWord } from "../state/helpers";
import { settledStatus } from "../state/logic";
import type { LogEntry, QuarantineEntry, QuarantineOutcome, RootState, ThreatEntry } from "../state/types";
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

/** The name restore and delete send for an entry: the one the core reported, else derived. */
export function quarantineFileNameOf(entry: QuarantineEntry): string {
  if (typeof entry.quarantineName === "string" && entry.quarantineName !== "") return entry.quarantineName;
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
  /** The arguments of quarantine_files: the record ids of the threats, in list order (their paths for entries the record never gave an id). */
  args: { ids: number[] } | { paths: string[] };
}

/** Names files by their record ids when every one has one, else by their paths. */
function fileArgs(
  entries: ReadonlyArray<{ detectionId?: number }>,
  paths: string[],
): { ids: number[] } | { paths: string[] } {
  const ids = entries.map((e) => e.detectionId);
  return ids.every((id): id is number => typeof id === "number") ? { ids } : { paths };
}

/**
 * Selects the listed threats with these ids, in list order, leaving out those whose removal
 * already runs (a double click sends one command); null when none is left.
 */
export function planRemoval(s: RootState, ids: readonly number[], now: Date): RemovalPlan | null {
  const wanted = new Set(ids);
  const busy = new Set(s.busyThreatIds);
  const threats = s.threats.filter((t) => wanted.has(t.id) && !busy.has(t.id));
  if (threats.length === 0) return null;
  return {
    stamp: logStamp(now),
    threats,
    args: fileArgs(
      threats,
      threats.map((t) => t.filePath),
    ),
  };
}

/** The plan's threats turn busy, and their previous errors go. */
export function removalStarted(s: RootState, plan: RemovalPlan): Transition {
  const removalErrors = { ...s.removalErrors };
  for (const t of plan.threats) delete removalErrors[t.id];
  return {
    patch: { busyThreatIds: [...s.busyThreatIds, ...plan.threats.map((t) => t.id)], removalErrors },
    effects: [],
  };
}

export type CommandOutcome = { ok: true; value?: unknown } | { ok: false; error: unknown };

const UNREADABLE_ANSWER = "the core's answer for this file could not be read";

/** The answer's entry for the i-th file sent, or a failure when it is missing or malformed. */
function outcomeAt(value: unknown, i: number, threat: ThreatEntry): QuarantineOutcome {
  const path = threat.filePath;
  const raw: unknown = Array.isArray(value) ? value[i] : undefined;
  const e = (typeof raw === "object" && raw !== null ? raw : {}) as Record<string, unknown>;
  const same = threat.detectionId !== undefined ? e["id"] === threat.detectionId : e["path"] === path;
  if (!same) return { path, status: "failed", error: UNREADABLE_ANSWER };
  switch (e["status"]) {
    case "moved":
      return typeof e["quarantineName"] === "string" && e["quarantineName"] !== ""
        ? { path, status: "moved", quarantineName: e["quarantineName"] }
        : { path, status: "failed", error: UNREADABLE_ANSWER };
    case "missing":
      return { path, status: "missing" };
    case "skipped":
      return { path, status: "skipped", reason: typeof e["reason"] === "string" ? e["reason"] : "" };
    case "refused":
      return { path, status: "refused", reason: typeof e["reason"] === "string" ? e["reason"] : "" };
    case "failed":
      return { path, status: "failed", error: typeof e["error"] === "string" ? e["error"] : "" };
    case "notAttempted":
      return { path, status: "notAttempted" };
    default:
      return { path, status: "failed", error: UNREADABLE_ANSWER };
  }
}

/** One outcome per planned threat: the core's answer, or what stands in for it. */
export function removalOutcomes(plan: RemovalPlan, outcome: CommandOutcome | "preview"): QuarantineOutcome[] {
  return plan.threats.map((t, i) => {
    if (outcome === "preview")
      return { path: t.filePath, status: "moved", quarantineName: coreQuarantineName(t.filePath) };
    if (!outcome.ok) return { path: t.filePath, status: "failed", error: errorText(outcome.error) };
    return outcomeAt(outcome.value, i, t);
  });
}

/** The sentence shown on the card of a threat that stays listed. */
export function removalErrorText(o: QuarantineOutcome): string {
  switch (o.status) {
    case "skipped":
    case "refused":
      return "Not moved to quarantine" + (o.reason ? `: ${o.reason}` : ".");
    case "failed":
      return "Could not move to quarantine" + (o.error ? `: ${o.error}` : ".");
    case "notAttempted":
      return "Not moved: the removal stopped at an earlier file. Try again.";
    default:
      return "";
  }
}

/**
 * Applies quarantine_files' answer ("preview" without a bridge): only threats the core moved, or
 * found already gone, leave the list; every other one stays on its card with the reason. The
 * status stays at risk while any threat is listed.
 */
export function settleRemoval(s: RootState, plan: RemovalPlan, outcome: CommandOutcome | "preview"): Transition {
  const outcomes = removalOutcomes(plan, outcome);
  const effects: Transition["effects"] = [];
  const moved: Array<{ threat: ThreatEntry; quarantineName: string }> = [];
  const gone = new Set<number>();
  const removalErrors = { ...s.removalErrors };
  let failed = 0;
  let missing = 0;
  plan.threats.forEach((t, i) => {
    const o = outcomes[i] as QuarantineOutcome;
    if (o.status === "moved") {
      moved.push({ threat: t, quarantineName: o.quarantineName });
      gone.add(t.id);
    } else if (o.status === "missing") {
      missing += 1;
      gone.add(t.id);
    } else {
      failed += 1;
      removalErrors[t.id] = removalErrorText(o);
      if (o.status === "failed") effects.push({ kind: "diagnostic", text: "Quarantine error:", detail: o.error });
    }
  });
  for (const id of gone) delete removalErrors[id];

  let logs: LogEntry[] = s.logs as LogEntry[];
  const patch: Partial<RootState> = {};
  if (moved.length > 0) {
    const ids = nextQuarantineIds(s.quarantine, moved.length);
    const taken = new Set(s.quarantine.map((q) => q.id));
    const rows: QuarantineEntry[] = moved.map(({ threat, quarantineName }, i) => ({
      // A recorded file's row takes its record id, as the core's list_quarantine names it.
      id: threat.detectionId !== undefined && !taken.has(threat.detectionId) ? threat.detectionId : (ids[i] as number),
      fileName: threat.fileName,
      originalPath: threat.filePath,
      quarantinedAt: plan.stamp,
      detection: threat.detection || "Threat",
      source: threat.source,
      ...(threat.scan !== undefined ? { scan: threat.scan } : {}),
      quarantineName,
      ...(threat.detectionId !== undefined ? { detectionId: threat.detectionId } : {}),
    }));
    patch.quarantine = [...rows, ...s.quarantine];
    const n = moved.length;
    logs = log(
      logs,
      plan.stamp,
      "full_scan",
      outcome === "preview"
        ? `${n}${threatWord(n)} removed from list (demo only).`
        : `${n}${threatWord(n)} moved to quarantine.`,
    );
  }
  if (missing > 0) {
    logs = log(
      logs,
      plan.stamp,
      "full_scan",
      `${missing}${threatWord(missing)} no longer on disk, removed from the list.`,
    );
  }
  if (failed > 0) {
    logs = appendLog(logs, {
      timestamp: plan.stamp,
      scan_type: "full_scan",
      result: "failed",
      details: `Failed to move ${failed}${threatWord(failed)} to quarantine.`,
      activity: "quarantine",
    });
  }
  patch.logs = logs;
  patch.threats = s.threats.filter((t) => !gone.has(t.id));
  patch.removalErrors = removalErrors;
  const planned = new Set(plan.threats.map((t) => t.id));
  patch.busyThreatIds = s.busyThreatIds.filter((id) => !planned.has(id));
  if (s.status !== "scanning") patch.status = settledStatus({ ...s, threats: patch.threats });
  if (patch.threats.length === 0) patch.threatReviewOpen = false;
  return { patch, effects };
}

// ---- restore -----------------------------------------------------------------------------

export interface RestorePlan {
  stamp: string;
  entry: QuarantineEntry;
  /** The arguments of restore_from_quarantine: the record id, or the item of a file without one. */
  args: { ids: number[] } | { items: Array<{ fileName: string; originalPath: string }> };
}

/** restore_from_quarantine's arguments for a row. */
export function restoreArgs(entry: QuarantineEntry): RestorePlan["args"] {
  return entry.detectionId !== undefined
    ? { ids: [entry.detectionId] }
    : { items: [{ fileName: quarantineFileNameOf(entry), originalPath: entry.originalPath }] };
}

/** Null when the entry is gone or a restore or delete of it already runs. */
export function planRestore(s: RootState, id: number, now: Date): RestorePlan | null {
  const entry = s.quarantine.find((q) => q.id === id);
  if (entry === undefined || s.busyQuarantineIds.includes(id)) return null;
  return { stamp: logStamp(now), entry, args: restoreArgs(entry) };
}

/** A restore or delete of this row starts: its buttons turn busy. */
export function quarantineActionStarted(s: RootState, id: number): Transition {
  return {
    patch: { busyQuarantineIds: [...s.busyQuarantineIds, id], quarantineErrors: withoutError(s, id) },
    effects: [],
  };
}

function notBusy(s: RootState, id: number): number[] {
  return s.busyQuarantineIds.filter((x) => x !== id);
}

function withoutError(s: RootState, id: number): Record<number, string> {
  const quarantineErrors = { ...s.quarantineErrors };
  delete quarantineErrors[id];
  return quarantineErrors;
}

export function settleRestore(s: RootState, plan: RestorePlan, outcome: CommandOutcome | "preview"): Transition {
  const name = plan.entry.fileName;
  if (outcome !== "preview" && !outcome.ok) {
    return {
      patch: {
        logs: appendLog(s.logs, {
          timestamp: plan.stamp,
          scan_type: "realtime",
          result: "failed",
          details: `Failed to restore file from quarantine: ${name}`,
          activity: "quarantine",
        }),
        busyQuarantineIds: notBusy(s, plan.entry.id),
        quarantineErrors: { ...s.quarantineErrors, [plan.entry.id]: `Could not restore: ${errorText(outcome.error)}` },
      },
      effects: [{ kind: "diagnostic", text: "Restore error:", detail: errorText(outcome.error) }],
    };
  }
  return {
    patch: {
      quarantine: s.quarantine.filter((q) => q.id !== plan.entry.id),
      logs: log(s.logs, plan.stamp, "realtime", `Restored file from quarantine: ${name}`),
      busyQuarantineIds: notBusy(s, plan.entry.id),
      quarantineErrors: withoutError(s, plan.entry.id),
    },
    effects: [],
  };
}

// ---- delete ------------------------------------------------------------------------------

export interface DeletePlan {
  pendingId: number;
  stamp: string;
  /** The row's file name, for the log; empty when the entry is gone. */
  name: string;
  /** The arguments of delete_quarantine_files (record id, or name); null when the entry is gone. */
  args: { ids: number[] } | { fileNames: string[] } | null;
}

/** "DELETE": nothing to do without a pending id. */
export function planDelete(s: RootState, now: Date = new Date()): DeletePlan | null {
  if (s.pendingDeleteId === null) return null;
  const entry = s.quarantine.find((q) => q.id === s.pendingDeleteId);
  return {
    pendingId: s.pendingDeleteId,
    stamp: logStamp(now),
    name: entry?.fileName ?? "",
    args: entry
      ? entry.detectionId !== undefined
        ? { ids: [entry.detectionId] }
        : { fileNames: [quarantineFileNameOf(entry)] }
      : null,
  };
}

/**
 * The entry leaves the list once the core deleted the file (or there was no entry to delete).
 * When the core fails, the file is still in quarantine: the row stays, with the reason on it.
 */
export function settleDelete(s: RootState, plan: DeletePlan, outcome: CommandOutcome | null): Transition {
  const failed = outcome !== null && !outcome.ok;
  const patch: Partial<RootState> = { busyQuarantineIds: notBusy(s, plan.pendingId) };
  if (failed) {
    const error = errorText(outcome.error);
    patch.quarantineErrors = { ...s.quarantineErrors, [plan.pendingId]: `Could not delete: ${error}` };
    patch.logs = appendLog(s.logs, {
      timestamp: plan.stamp,
      scan_type: "realtime",
      result: "failed",
      details: `Failed to delete file from quarantine: ${plan.name}`,
      activity: "quarantine",
    });
  } else {
    patch.quarantine = s.quarantine.filter((q) => q.id !== plan.pendingId);
    patch.quarantineErrors = withoutError(s, plan.pendingId);
  }
  // A dialog opened for another entry while the command ran stays open.
  if (s.pendingDeleteId === plan.pendingId) {
    patch.deleteDialogOpen = false;
    patch.pendingDeleteId = null;
  }
  return {
    patch,
    effects: failed
      ? [{ kind: "diagnostic", text: "Failed to delete quarantine file", detail: errorText(outcome.error) }]
      : [],
  };
}

export function logsCleared(): Transition {
  return { patch: { logs: [] }, effects: [] };
}
