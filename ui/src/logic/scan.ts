// Scans, the core's scan and real-time events, the real-time switch and the preview simulation,
// as transitions from the root state to a patch plus the effects to run.

import { Commands } from "../bridge/types";
import { SHELL_NAME } from "../config";
import { appendLog, baseName, logStamp, threatWord } from "../state/helpers";
import { mergeThreats } from "../state/helpers";
import { restingStatus } from "../state/logic";
import {
  ZERO_PROGRESS,
  type LogEntry,
  type RootState,
  type ScanOrigin,
  type ScanProgress,
  type ThreatEntry,
  type ThreatSource,
} from "../state/types";
import type { Effect, Transition } from "./effects";
import { errorText } from "./effects";

export type StartedScan = "quick" | "full";

/** How long the card shows a finished scan at 100 % before returning to zero. */
export const COMPLETION_DISPLAY_MS = 1200;

export const SCAN_COMMAND: Record<StartedScan, string> = {
  quick: Commands.quickScan,
  full: Commands.fakeFullScan,
};

/** Preview-mode simulation of each kind of scan. */
export const PREVIEW_SCAN: Record<StartedScan, { total: number; periodMs: number; step: number }> = {
  full: { total: 100, periodMs: 200, step: 5 },
  quick: { total: 40, periodMs: 120, step: 2 },
};

export const SCAN_FAILED_DETAILS = `Scan failed or ${SHELL_NAME} backend not available.`;

function scanLabel(lastScan: RootState["lastScan"]): string {
  return lastScan === "quick" ? "Quick scan" : "Full scan";
}

function num(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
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
 * One entry per pair; ids are the epoch milliseconds plus the pair's index. An id already held by
 * a listed threat is stepped past, because removal selects threats by id and two threats sharing
 * one would be quarantined together.
 */
export function makeThreatEntries(
  pairs: ReadonlyArray<[string, string]>,
  now: Date,
  source: ThreatSource,
  existing: readonly ThreatEntry[] = [],
  scan?: ScanOrigin,
): ThreatEntry[] {
  const used = new Set(existing.map((t) => t.id));
  const detectedAt = now.toISOString();
  let next = now.getTime();
  return pairs.map(([detection, filePath]) => {
    while (used.has(next)) next += 1;
    const id = next;
    used.add(id);
    next += 1;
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
): LogEntry[] {
  return appendLog(logs, { timestamp: logStamp(now), scan_type, result, details, activity });
}

function scanActivity(lastScan: RootState["lastScan"]): NonNullable<LogEntry["activity"]> {
  return lastScan === "quick" ? "quick_scan" : "full_scan";
}

/** A scan button: in preview mode the progress starts at 0 of the simulated total. */
export function scanStarted(kind: StartedScan, preview: boolean): Transition {
  return {
    patch: {
      lastScan: kind,
      status: "scanning",
      progress: preview ? { current: 0, total: PREVIEW_SCAN[kind].total, file: "" } : ZERO_PROGRESS,
    },
    effects: [],
  };
}

/** The scan command failed; only a full scan leaves a line in the activity log. */
export function scanFailed(s: RootState, kind: StartedScan, err: unknown, now: Date): Transition {
  const patch: Partial<RootState> = {
    lastScan: null,
    status: restingStatus(s.realtimeEnabled),
    progress: ZERO_PROGRESS,
  };
  if (kind === "full") patch.logs = log(s.logs, now, "full_scan", "clean", SCAN_FAILED_DETAILS, "full_scan");
  return {
    patch,
    effects: [
      { kind: "diagnostic", text: kind === "full" ? "Scan error:" : "Quick scan error:", detail: errorText(err) },
    ],
  };
}

export function scanProgressReceived(payload: unknown): Transition {
  const p = (typeof payload === "object" && payload !== null ? payload : {}) as Record<string, unknown>;
  const progress: ScanProgress = {
    current: num(p["current"]),
    total: num(p["total"]),
    file: typeof p["file"] === "string" ? p["file"] : "",
  };
  return { patch: { progress, lastProgress: progress }, effects: [] };
}

export function scanFinishedReceived(s: RootState, payload: unknown, now: Date): Transition {
  const pairs = threatPairs(payload);
  const label = scanLabel(s.lastScan);
  const activity = scanActivity(s.lastScan);
  const origin: ScanOrigin = s.lastScan === "quick" ? "quick" : "full";
  const n = pairs.length;
  const effects: Effect[] = [];
  const patch: Partial<RootState> = {};
  if (n > 0) {
    patch.status = "at_risk";
    patch.threats = mergeThreats(s.threats, makeThreatEntries(pairs, now, "full_scan", s.threats, origin));
    patch.threatReviewOpen = true;
    // The core notifies the desktop of a finished scan itself (one notification per event).
    patch.logs = log(s.logs, now, "full_scan", "threats_found", `${label} found ${n}${threatWord(n)}.`, activity);
  } else {
    patch.status = restingStatus(s.realtimeEnabled);
    patch.logs = log(s.logs, now, "full_scan", "clean", `${label} completed. No threats found.`, activity);
  }
  patch.lastScan = null;
  const total = s.lastProgress.total;
  patch.progress = total > 0 ? { current: total, total, file: "" } : { current: 1, total: 1, file: "" };
  effects.push({ kind: "resetProgressAfter", ms: COMPLETION_DISPLAY_MS });
  return { patch, effects };
}

export function realtimeThreatReceived(s: RootState, payload: unknown, now: Date): Transition {
  const pairs = threatPairs(payload);
  const n = pairs.length;
  if (n === 0) return { patch: {}, effects: [] };
  return {
    patch: {
      threats: mergeThreats(s.threats, makeThreatEntries(pairs, now, "realtime", s.threats)),
      threatReviewOpen: true,
      logs: log(
        s.logs,
        now,
        "realtime",
        "threats_found",
        `Real-time protection blocked ${n}${threatWord(n)}.`,
        "realtime",
      ),
      status: "at_risk",
    },
    // The core has notified the desktop of the detection already.
    effects: [],
  };
}

/** "STOP SCAN" only ends the display; a scan running in the core goes on. */
export function scanStopped(s: RootState): Transition {
  return {
    patch: {
      lastScan: null,
      status: restingStatus(s.realtimeEnabled),
      progress: ZERO_PROGRESS,
      lastProgress: ZERO_PROGRESS,
    },
    effects: [],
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
    patch: { status: restingStatus(s.realtimeEnabled), progress: { current: 1, total: 1, file: "" } },
    effects: [{ kind: "resetProgressAfter", ms: COMPLETION_DISPLAY_MS }],
    counter: next,
    done: true,
  };
}

/** A click on the switch: on at once; off only after the confirmation dialog. */
export function realtimeSwitchClicked(s: RootState): Transition {
  if (s.realtimeEnabled) return { patch: { realtimeOffDialogOpen: true }, effects: [] };
  return {
    patch: { realtimeEnabled: true, status: "protected" },
    effects: [{ kind: "invoke", command: Commands.setRealtimeEnabled, args: { enabled: true } }],
  };
}

/** "TURN OFF ANYWAY". */
export function realtimeOffConfirmed(s: RootState, now: Date): Transition {
  return {
    patch: {
      realtimeEnabled: false,
      status: "not_protected",
      realtimeOffDialogOpen: false,
      logs: log(s.logs, now, "realtime", "clean", "Real-time protection was turned off by the user.", "realtime"),
    },
    effects: [{ kind: "invoke", command: Commands.setRealtimeEnabled, args: { enabled: false } }],
  };
}
