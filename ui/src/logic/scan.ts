// Scans, the core's scan and real-time events, the real-time switch and the preview simulation,
// as transitions from the root state to a patch plus the effects to run.

import { type CommandName, Commands } from "../bridge/types";
import { appendLog, baseName, logStamp, threatWord } from "../state/helpers";
import { mergeThreats } from "../state/helpers";
import { settledStatus } from "../state/logic";
import {
  ZERO_PROGRESS,
  type LogEntry,
  type RootState,
  type ScanOrigin,
  type ScanCounts,
  type ScanProgress,
  type ThreatEntry,
  type ThreatSource,
} from "../state/types";
import { isRecordId } from "../state/validate";
import type { Effect, Transition } from "./effects";
import { errorText } from "./effects";

export type StartedScan = "quick" | "full" | "folder";

/**
 * The folder of a folder scan of every protected folder without limits ("SCAN WITHOUT LIMITS");
 * not a path: every path the page sends is absolute.
 */
export const PROTECTED_FOLDERS = "(protected folders)";

/** How long the card shows a finished scan at 100 % before returning to zero. */
export const COMPLETION_DISPLAY_MS = 1200;

export const SCAN_COMMAND: Record<StartedScan, CommandName> = {
  quick: Commands.quickScan,
  full: Commands.fakeFullScan,
  folder: Commands.scanFolder,
};

/** Preview-mode simulation of each kind of scan. */
export const PREVIEW_SCAN: Record<StartedScan, { total: number; periodMs: number; step: number }> = {
  full: { total: 100, periodMs: 200, step: 5 },
  quick: { total: 40, periodMs: 120, step: 2 },
  folder: { total: 60, periodMs: 120, step: 3 },
};

const SCAN_LABELS: Record<StartedScan, string> = { quick: "Quick scan", full: "Full scan", folder: "Custom scan" };

export function scanLabel(kind: RootState["lastScan"]): string {
  return SCAN_LABELS[kind ?? "full"];
}

/** The kind of the shown scan; a scan of unknown kind counts as a full scan, as it always did. */
function shownKind(s: RootState): StartedScan {
  return s.lastScan ?? "full";
}

function num(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/** " › ": between an archive's path and the path of a member inside it. */
export const MEMBER_SEPARATOR = " \u203A ";

/** A threat's place as the user reads it: the path, or the archive's path and the member's. */
export function threatPlace(path: string, member?: string): string {
  return member ? `${path}${MEMBER_SEPARATOR}${member}` : path;
}

/**
 * The member paths of a payload's threats, one per pair: a threat inside an archive carries a
 * third element, its place in the archive (undefined for a file that is itself the threat).
 */
export function threatMembers(payload: unknown): Array<string | undefined> {
  const raw = typeof payload === "object" && payload !== null ? (payload as { threats?: unknown }).threats : undefined;
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((item) => Array.isArray(item))
    .map((item) => {
      const member = (item as unknown[])[2];
      return typeof member === "string" && member !== "" ? member : undefined;
    });
}

/** The [detection, path] pairs of a scan_finished or realtime_threat_detected payload. */
export function threatPairs(payload: unknown): Array<[string, string]> {
  const raw = typeof payload === "object" && payload !== null ? (payload as { threats?: unknown }).threats : undefined;
  if (!Array.isArray(raw)) return [];
  const pairs: Array<[string, string]> = [];
  for (const item of raw) {
    if (!Array.isArray(item)) continue;
    const [detection, path] = item as unknown[];
    pairs.push([typeof detection === "string" ? detection : "", typeof path === "string" ? path : ""]);
  }
  return pairs;
}

/**
 * The core's record ids of a payload's threats, one per pair (undefined where there is none: an
 * older core, or a record that could not keep them).
 */
export function threatIds(payload: unknown): Array<number | undefined> {
  const raw = typeof payload === "object" && payload !== null ? (payload as { ids?: unknown }).ids : undefined;
  const ids = Array.isArray(raw) ? raw : [];
  return threatPairs(payload).map((_, i) => (isRecordId(ids[i]) ? (ids[i] as number) : undefined));
}

/** The ids the log now has a line for, with these added. */
export function withLogged(logged: readonly number[], ids: ReadonlyArray<number | undefined>): number[] {
  const added = ids.filter((id): id is number => id !== undefined && !logged.includes(id));
  return added.length === 0 ? (logged as number[]) : [...logged, ...added];
}

/**
 * One entry per pair. A threat the core recorded takes its record id; the others take the epoch
 * milliseconds plus the pair's index. An id already held by another listed threat is stepped
 * past, because removal selects threats by id and two threats sharing one would be quarantined
 * together.
 */
export function makeThreatEntries(
  pairs: ReadonlyArray<[string, string]>,
  now: Date,
  source: ThreatSource,
  existing: readonly ThreatEntry[] = [],
  scan?: ScanOrigin,
  recordIds: ReadonlyArray<number | undefined> = [],
  members: ReadonlyArray<string | undefined> = [],
): ThreatEntry[] {
  const used = new Set(existing.filter((t) => t.detectionId === undefined).map((t) => t.id));
  const detectedAt = now.toISOString();
  let next = now.getTime();
  return pairs.map(([detection, filePath], i) => {
    const recordId = recordIds[i];
    let id: number;
    if (recordId !== undefined) {
      id = recordId;
    } else {
      while (used.has(next)) next += 1;
      id = next;
      used.add(id);
      next += 1;
    }
    const entry: ThreatEntry = {
      id,
      fileName: baseName(filePath),
      filePath,
      detection,
      recommendedAction: source === "realtime" ? "quarantine" : "delete",
      detectedAt,
      source,
      status: "active",
    };
    if (scan !== undefined && source === "full_scan") entry.scan = scan;
    if (recordId !== undefined) entry.detectionId = recordId;
    const member = members[i];
    if (member !== undefined) entry.member = member;
    return entry;
  });
}

function log(
  logs: readonly LogEntry[],
  now: Date,
  scan_type: LogEntry["scan_type"],
  result: LogEntry["result"],
  details: string,
  activity: NonNullable<LogEntry["activity"]>,
  counts?: ScanCounts,
): LogEntry[] {
  const entry: Omit<LogEntry, "id"> = { timestamp: logStamp(now), scan_type, result, details, activity };
  if (counts !== undefined) entry.counts = counts;
  return appendLog(logs, entry);
}

function scanActivity(lastScan: RootState["lastScan"]): NonNullable<LogEntry["activity"]> {
  if (lastScan === "folder") return "folder_scan";
  return lastScan === "quick" ? "quick_scan" : "full_scan";
}

/** "1 file was …" / "212 files were …": the left-out sentence of the log and the card. */
export function notCheckedText(count: number): string {
  return count === 1
    ? "1 file was not checked because of this scan's limits."
    : `${count} files were not checked because of this scan's limits.`;
}

function allowedText(count: number): string {
  return count === 1 ? "1 allowed file was passed over." : `${count} allowed files were passed over.`;
}

/** "1 file or folder could not be read." / "3 files or folders could not be read." */
export function unreadableText(count: number): string {
  return count === 1
    ? "1 file or folder could not be read."
    : `${countText(count)} files or folders could not be read.`;
}

/** 3000 → "3,000": counts as the texts show them. */
export function countText(n: number): string {
  return Math.max(0, Math.floor(n)).toLocaleString("en-US");
}

/** "1 file" / "3,000 files". */
export function filesText(n: number): string {
  return n === 1 ? "1 file" : `${countText(n)} files`;
}

/** Archive members a scan could not unpack, by reason. */
export interface ArchiveNotChecked {
  encrypted: number;
  damaged: number;
  tooLarge: number;
  tooMany: number;
  tooDeep: number;
}

/** What a completed scan's payload says beyond its threats. */
export interface ScanExtras {
  notChecked: number;
  allowed: number;
  unreadable: number;
  /** Members of archives that could not be checked; absent when there were none. */
  archiveNotChecked?: ArchiveNotChecked;
  /** Files hashed and looked up; absent from a core that does not count them. */
  filesScanned?: number;
}

const count = (v: unknown) => Math.max(0, Math.floor(num(v)));

export function scanExtras(payload: unknown): ScanExtras {
  const p = (typeof payload === "object" && payload !== null ? payload : {}) as Record<string, unknown>;
  const left = p["notChecked"];
  const extras: ScanExtras = {
    notChecked: typeof left === "object" && left !== null ? count((left as Record<string, unknown>)["count"]) : 0,
    allowed: count(p["allowed"]),
    unreadable: count(p["unreadable"]),
  };
  if (typeof p["filesScanned"] === "number") extras.filesScanned = count(p["filesScanned"]);
  const archives = p["archiveNotChecked"];
  if (typeof archives === "object" && archives !== null) {
    const a = archives as Record<string, unknown>;
    const left: ArchiveNotChecked = {
      encrypted: count(a["encrypted"]),
      damaged: count(a["damaged"]),
      tooLarge: count(a["tooLarge"]),
      tooMany: count(a["tooMany"]),
      tooDeep: count(a["tooDeep"]),
    };
    if (ARCHIVE_REASONS.some(([key]) => left[key] > 0)) extras.archiveNotChecked = left;
  }
  return extras;
}

const ARCHIVE_REASONS: ReadonlyArray<[keyof ArchiveNotChecked, string]> = [
  ["encrypted", "encrypted"],
  ["damaged", "damaged archive"],
  ["tooLarge", "too large to unpack"],
  ["tooMany", "too many members"],
  ["tooDeep", "archives nested too deeply"],
];

/** "3 archive members not checked: encrypted." for each reason that applies, joined by blanks. */
export function archiveNotCheckedText(left: ArchiveNotChecked | undefined): string {
  if (left === undefined) return "";
  return ARCHIVE_REASONS.filter(([key]) => left[key] > 0)
    .map(([key, reason]) => {
      const n = left[key];
      return `${countText(n)} archive ${n === 1 ? "member" : "members"} not checked: ${reason}.`;
    })
    .join(" ");
}

/** The sentences of what a scan left out, each led by a blank; empty when it left nothing out. */
export function leftOutText(
  extras: Pick<ScanExtras, "notChecked" | "unreadable" | "allowed"> & { archiveNotChecked?: ArchiveNotChecked },
): string {
  let more = "";
  if (extras.notChecked > 0) more += " " + notCheckedText(extras.notChecked);
  if (extras.unreadable > 0) more += " " + unreadableText(extras.unreadable);
  const archives = archiveNotCheckedText(extras.archiveNotChecked);
  if (archives !== "") more += " " + archives;
  if (extras.allowed > 0) more += " " + allowedText(extras.allowed);
  return more;
}

/** The tag of the scan a payload belongs to; events of a scan started without one carry none. */
function payloadScanId(payload: unknown): string | undefined {
  const id = typeof payload === "object" && payload !== null ? (payload as { scanId?: unknown }).scanId : undefined;
  return typeof id === "string" ? id : undefined;
}

/**
 * Whether an event belongs to the scan the card shows. A tagged event must carry the shown tag;
 * an untagged one (a core that does not tag) counts only while some scan is shown.
 */
export function isShownScan(s: RootState, payload: unknown): boolean {
  const id = payloadScanId(payload);
  return s.scanId !== null && (id === undefined || id === s.scanId);
}

/**
 * A scan button. A scan of the core that still runs under an older tag (the buttons come back
 * when a real-time detection ends the scanning display) is cancelled, so that two never run.
 */
export function scanStarted(
  s: RootState,
  kind: StartedScan,
  preview: boolean,
  scanId: string,
  now: Date = new Date(),
  folder: string | null = null,
): Transition {
  const effects: Effect[] = [];
  if (s.scanId !== null && !preview) {
    effects.push({ kind: "invoke", command: Commands.cancelScan, args: { scanId: s.scanId } });
  }
  return {
    patch: {
      lastScan: kind,
      status: "scanning",
      scanId,
      scanFailure: null,
      pendingFinish: null,
      scanFolder: kind === "folder" ? folder : null,
      scanStartedAt: now.getTime(),
      leftOut: null,
      chooserError: null,
      progress: preview ? { current: 0, total: PREVIEW_SCAN[kind].total, file: "" } : ZERO_PROGRESS,
      announcement: `${scanLabel(kind)} started.`,
    },
    effects,
  };
}

/**
 * A page made while the core runs a scan the page started earlier (the window was closed and
 * opened again): the card shows that scan where it is, and its events and STOP SCAN reach it.
 * Only a scan this page's kind knows and that carries a tag is taken; the first one listed wins,
 * and nothing changes while the page already shows a scan or one of `ended` (finish events heard
 * while the list was on its way).
 */
export function runningScanFound(s: RootState, list: unknown, ended: ReadonlySet<string>, now: Date): Transition {
  const none: Transition = { patch: {}, effects: [] };
  if (s.scanId !== null || !Array.isArray(list)) return none;
  for (const item of list) {
    if (typeof item !== "object" || item === null) continue;
    const e = item as Record<string, unknown>;
    const id = e["scanId"];
    const kind = e["kind"];
    if (typeof id !== "string" || ended.has(id)) continue;
    if (kind !== "quick" && kind !== "full" && kind !== "folder") continue;
    const folder = kind === "folder" ? (typeof e["folder"] === "string" ? e["folder"] : PROTECTED_FOLDERS) : null;
    const started = typeof e["startedAt"] === "string" ? Date.parse(e["startedAt"]) : NaN;
    const progress = scanProgressReceived({ ...s, scanId: id }, e).patch.progress ?? ZERO_PROGRESS;
    return {
      patch: {
        lastScan: kind,
        status: "scanning",
        scanId: id,
        scanFailure: null,
        pendingFinish: null,
        scanFolder: folder,
        scanStartedAt: Number.isFinite(started) ? started : now.getTime(),
        leftOut: null,
        progress,
        lastProgress: progress,
      },
      effects: [],
    };
  }
  return none;
}

/** Everything a scan that ended leaves behind on the card, whatever its outcome. */
function scanEnded(): Partial<RootState> {
  return { scanId: null, lastScan: null, pendingFinish: null, scanFolder: null, scanStartedAt: null };
}

/**
 * The scan's results could not be verified: the card says so with a retry, and the log says the
 * scan failed. Never "no threats found": its files were not checked.
 */
export function scanFailed(s: RootState, kind: StartedScan, error: string, now: Date): Transition {
  const details = `${scanLabel(kind)} failed: the results could not be verified.`;
  return {
    patch: {
      ...scanEnded(),
      status: settledStatus(s),
      progress: ZERO_PROGRESS,
      lastProgress: ZERO_PROGRESS,
      scanFailure: kind === "folder" && s.scanFolder !== null ? { kind, error, folder: s.scanFolder } : { kind, error },
      logs: log(s.logs, now, "full_scan", "failed", details, scanActivity(kind)),
      announcement: details,
    },
    effects: [],
  };
}

/** The scan command settled. Only the shown scan's settlement changes the display. */
export function scanCommandSettled(
  s: RootState,
  scanId: string,
  kind: StartedScan,
  outcome: { ok: true } | { ok: false; error: unknown },
  now: Date,
): Transition {
  const diagnostic: Effect[] = outcome.ok
    ? []
    : [
        {
          kind: "diagnostic",
          text: kind === "full" ? "Scan error:" : `${scanLabel(kind)} error:`,
          detail: errorText(outcome.error),
        },
      ];
  if (s.scanId !== scanId) return { patch: {}, effects: diagnostic };
  if (!outcome.ok) {
    const t = scanFailed(s, kind, errorText(outcome.error), now);
    return { patch: t.patch, effects: diagnostic };
  }
  // A core that sends no outcome: its threats were held until the command said it succeeded.
  return scanCompleted(s, kind, s.pendingFinish ?? [], now, { notChecked: 0, allowed: 0, unreadable: 0 });
}

export function scanProgressReceived(s: RootState, payload: unknown): Transition {
  if (!isShownScan(s, payload)) return { patch: {}, effects: [] };
  const p = (typeof payload === "object" && payload !== null ? payload : {}) as Record<string, unknown>;
  const progress: ScanProgress = {
    current: num(p["current"]),
    total: num(p["total"]),
    file: typeof p["file"] === "string" ? p["file"] : "",
  };
  if (typeof p["bytesDone"] === "number" && typeof p["bytesTotal"] === "number") {
    progress.bytesDone = num(p["bytesDone"]);
    progress.bytesTotal = num(p["bytesTotal"]);
  }
  return { patch: { progress, lastProgress: progress }, effects: [] };
}

function scanCompleted(
  s: RootState,
  kind: StartedScan,
  pairs: Array<[string, string]>,
  now: Date,
  extras: ScanExtras,
  ids: ReadonlyArray<number | undefined> = [],
  members: ReadonlyArray<string | undefined> = [],
): Transition {
  const label = scanLabel(kind);
  const activity = scanActivity(kind);
  const origin: ScanOrigin = kind;
  const n = pairs.length;
  const patch: Partial<RootState> = scanEnded();
  // Never more than the scan did: how many files it checked, what its limits left out, what it
  // could not read, and what the allow-list passed over.
  const more = leftOutText(extras);
  if (extras.notChecked > 0 && kind !== "folder") patch.leftOut = { kind, count: extras.notChecked };
  const checked = extras.filesScanned;
  const counts: ScanCounts | undefined =
    checked === undefined
      ? undefined
      : { checked, threats: n, notChecked: extras.notChecked, unreadable: extras.unreadable };
  if (n > 0) {
    patch.status = "at_risk";
    patch.threats = mergeThreats(
      s.threats,
      makeThreatEntries(pairs, now, "full_scan", s.threats, origin, ids, members),
    );
    patch.loggedDetections = withLogged(s.loggedDetections, ids);
    patch.threatReviewOpen = true;
    const found = `${label} found ${n}${threatWord(n)}`;
    patch.logs = log(
      s.logs,
      now,
      "full_scan",
      "threats_found",
      (checked === undefined ? `${found}.` : `${found} among ${filesText(checked)} checked.`) + more,
      activity,
      counts,
    );
    patch.announcement = `${label} finished: ${n}${threatWord(n)} found.`;
  } else {
    patch.status = settledStatus(s);
    const details =
      checked === undefined
        ? `${label} completed. No threats found.`
        : `${label} completed: ${filesText(checked)} checked, no threats found.`;
    patch.logs = log(s.logs, now, "full_scan", "clean", details + more, activity, counts);
    patch.announcement = `${label} finished. No threats found.`;
  }
  const total = s.lastProgress.total;
  patch.progress = total > 0 ? { current: total, total, file: "" } : { current: 1, total: 1, file: "" };
  // The core shows the notification of a finished scan; the page only updates its display.
  return { patch, effects: [{ kind: "resetProgressAfter", ms: COMPLETION_DISPLAY_MS }] };
}

/**
 * A long scan asks about its files a thousand at a time as it goes, so one that is stopped or
 * fails may already know threats. They join the list whatever the card shows by then (a stopped
 * scan is forgotten at once): a threat once found is never dropped from view.
 */
function keepThreatsFoundBeforeTheEnd(
  s: RootState,
  t: Transition,
  pairs: ReadonlyArray<[string, string]>,
  kind: StartedScan | null,
  outcome: "failed" | "cancelled",
  now: Date,
  ids: ReadonlyArray<number | undefined> = [],
  members: ReadonlyArray<string | undefined> = [],
): Transition {
  const n = pairs.length;
  if (n === 0) return t;
  const threats = t.patch.threats ?? s.threats;
  const ended = outcome === "failed" ? "before it failed" : "before it was stopped";
  const text = `${kind ? scanLabel(kind) : "A scan"} found ${n}${threatWord(n)} ${ended}.`;
  return {
    patch: {
      ...t.patch,
      status: "at_risk",
      threats: mergeThreats(
        threats,
        makeThreatEntries(pairs, now, "full_scan", threats, kind ?? undefined, ids, members),
      ),
      loggedDetections: withLogged(s.loggedDetections, ids),
      threatReviewOpen: true,
      logs: log(t.patch.logs ?? s.logs, now, "full_scan", "threats_found", text, scanActivity(kind ?? "folder")),
      announcement: text,
    },
    effects: t.effects,
  };
}

export function scanFinishedReceived(s: RootState, payload: unknown, now: Date): Transition {
  const p = payload as { outcome?: unknown; error?: unknown };
  if (!isShownScan(s, payload)) {
    const none: Transition = { patch: {}, effects: [] };
    if (p.outcome !== "failed" && p.outcome !== "cancelled") return none;
    const stopped =
      s.stoppedScan !== null && s.stoppedScan.scanId === payloadScanId(payload) ? s.stoppedScan.kind : null;
    return keepThreatsFoundBeforeTheEnd(
      s,
      none,
      threatPairs(payload),
      stopped,
      p.outcome,
      now,
      threatIds(payload),
      threatMembers(payload),
    );
  }
  const kind = shownKind(s);
  switch (p.outcome) {
    case "completed":
      return scanCompleted(
        s,
        kind,
        threatPairs(payload),
        now,
        scanExtras(payload),
        threatIds(payload),
        threatMembers(payload),
      );
    case "failed":
      return keepThreatsFoundBeforeTheEnd(
        s,
        scanFailed(s, kind, typeof p.error === "string" ? p.error : "", now),
        threatPairs(payload),
        kind,
        "failed",
        now,
        threatIds(payload),
        threatMembers(payload),
      );
    case "cancelled":
      return keepThreatsFoundBeforeTheEnd(
        s,
        {
          patch: { ...scanEnded(), status: settledStatus(s), progress: ZERO_PROGRESS, lastProgress: ZERO_PROGRESS },
          effects: [],
        },
        threatPairs(payload),
        kind,
        "cancelled",
        now,
        threatIds(payload),
        threatMembers(payload),
      );
    default:
      // No outcome: wait for the command, whose failure must not follow a "no threats found".
      return { patch: { pendingFinish: threatPairs(payload) }, effects: [] };
  }
}

/** The core's own notification already says this; the page repeats it in its log and live region. */
export function realtimeThreatText(path: string): string {
  return `Threat found by real-time protection: ${path}`;
}

export function realtimeThreatReceived(s: RootState, payload: unknown, now: Date): Transition {
  const pairs = threatPairs(payload);
  if (pairs.length === 0) return { patch: {}, effects: [] };
  const members = threatMembers(payload);
  const places = pairs.map(([, path], i) => threatPlace(path, members[i]));
  let logs: LogEntry[] = s.logs as LogEntry[];
  for (const place of places) logs = log(logs, now, "realtime", "threats_found", realtimeThreatText(place), "realtime");
  const ids = threatIds(payload);
  return {
    patch: {
      threats: mergeThreats(s.threats, makeThreatEntries(pairs, now, "realtime", s.threats, undefined, ids, members)),
      loggedDetections: withLogged(s.loggedDetections, ids),
      threatReviewOpen: true,
      logs,
      status: "at_risk",
      announcement: places.map(realtimeThreatText).join(". "),
    },
    effects: [],
  };
}

/** "STOP SCAN": the core is told to stop, and the display forgets the scan at once. */
export function scanStopped(s: RootState): Transition {
  return {
    patch: {
      ...scanEnded(),
      stoppedScan: s.scanId !== null ? { scanId: s.scanId, kind: shownKind(s) } : s.stoppedScan,
      status: settledStatus(s),
      progress: ZERO_PROGRESS,
      lastProgress: ZERO_PROGRESS,
      announcement: "Scan stopped.",
    },
    effects: s.scanId !== null ? [{ kind: "invoke", command: Commands.cancelScan, args: { scanId: s.scanId } }] : [],
  };
}

export function progressReset(): Transition {
  return { patch: { progress: ZERO_PROGRESS, lastProgress: ZERO_PROGRESS }, effects: [] };
}

/**
 * One tick of the preview simulation with the counter before the tick. `done` tells the caller
 * to stop the timer.
 */
export function previewTick(
  s: RootState,
  kind: StartedScan,
  counter: number,
): Transition & { counter: number; done: boolean } {
  const { total, step } = PREVIEW_SCAN[kind];
  const next = counter + step;
  if (next < total) {
    return { patch: { progress: { current: next, total, file: "" } }, effects: [], counter: next, done: false };
  }
  return {
    patch: {
      ...scanEnded(),
      status: settledStatus(s),
      progress: { current: 1, total: 1, file: "" },
      announcement: "Preview scan finished.",
    },
    effects: [{ kind: "resetProgressAfter", ms: COMPLETION_DISPLAY_MS }],
    counter: next,
    done: true,
  };
}

/** A click on the switch: on at once (and logged, as turning it off is); off only after the confirmation dialog. */
export function realtimeSwitchClicked(s: RootState, now: Date = new Date()): Transition {
  if (s.realtimeEnabled) return { patch: { realtimeOffDialogOpen: true }, effects: [] };
  return {
    patch: {
      realtimeEnabled: true,
      status: settledStatus({ ...s, realtimeEnabled: true }),
      logs: log(s.logs, now, "realtime", "clean", "Real-time protection was turned on by the user.", "realtime"),
    },
    effects: [{ kind: "invoke", command: Commands.setRealtimeEnabled, args: { enabled: true } }],
  };
}

/** "TURN OFF ANYWAY". */
export function realtimeOffConfirmed(s: RootState, now: Date): Transition {
  return {
    patch: {
      realtimeEnabled: false,
      status: settledStatus({ ...s, realtimeEnabled: false }),
      realtimeOffDialogOpen: false,
      logs: log(s.logs, now, "realtime", "clean", "Real-time protection was turned off by the user.", "realtime"),
    },
    effects: [{ kind: "invoke", command: Commands.setRealtimeEnabled, args: { enabled: false } }],
  };
}
