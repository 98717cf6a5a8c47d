// The core's record of detections is what the threat list, the quarantine view and the log's
// lines about threats show. The page's own copies are a cache for the moment before the core
// answers (and for a core without a record): whatever the core lists replaces them.

import { appendLog, logStamp } from "../state/helpers";
import { settledStatus } from "../state/logic";
import { isRecordId } from "../state/validate";
import type { LogEntry, QuarantineEntry, RootState, ScanOrigin, ThreatEntry, ThreatSource } from "../state/types";
import type { Transition } from "./effects";
import { realtimeThreatText, scanLabel, threatPlace } from "./scan";

/** One detection as list_detections answers it. */
export interface CoreDetection {
  id: number;
  path: string;
  fileName: string;
  detectionName: string;
  source: string;
  detectedAt: string;
  state: string;
  /** Where the threat is inside the archive at `path`; absent when the file is the threat. */
  member?: string;
}

/** One file in quarantine as list_quarantine answers it; `id` only for a file the record knows. */
export interface CoreQuarantined {
  id?: number;
  quarantineName: string;
  originalPath: string;
  fileName: string;
  detectionName: string;
  source: string;
  quarantinedAt: string;
}

type Obj = Record<string, unknown>;
const text = (v: unknown): string => (typeof v === "string" ? v : "");

/** The objects of a list answer, each read by `read` (null leaves it out); null when it is no list. */
function objectsOf<T>(value: unknown, read: (e: Obj) => T | null): T[] | null {
  if (!Array.isArray(value)) return null;
  const out: T[] = [];
  for (const raw of value as unknown[]) {
    if (typeof raw !== "object" || raw === null) continue;
    const item = read(raw as Obj);
    if (item !== null) out.push(item);
  }
  return out;
}

/** list_detections' answer, or null when it is not a list (nothing is then replaced). */
export function parseDetections(value: unknown): CoreDetection[] | null {
  return objectsOf(value, (e) => {
    if (!isRecordId(e["id"]) || text(e["path"]) === "") return null;
    const d: CoreDetection = {
      id: e["id"],
      path: text(e["path"]),
      fileName: text(e["fileName"]),
      detectionName: text(e["detectionName"]),
      source: text(e["source"]),
      detectedAt: text(e["detectedAt"]),
      state: text(e["state"]),
    };
    if (text(e["member"]) !== "") d.member = text(e["member"]);
    return d;
  });
}

/** list_quarantine's answer, or null when it is not a list. */
export function parseQuarantine(value: unknown): CoreQuarantined[] | null {
  return objectsOf(value, (e) => {
    if (text(e["quarantineName"]) === "") return null;
    const row: CoreQuarantined = {
      quarantineName: text(e["quarantineName"]),
      originalPath: text(e["originalPath"]),
      fileName: text(e["fileName"]),
      detectionName: text(e["detectionName"]),
      source: text(e["source"]),
      quarantinedAt: text(e["quarantinedAt"]),
    };
    if (isRecordId(e["id"])) row.id = e["id"];
    return row;
  });
}

function threatSource(source: string): ThreatSource {
  return source === "realtime" || source === "catch_up" ? "realtime" : "full_scan";
}

function scanOrigin(source: string): ScanOrigin | undefined {
  if (source === "quick_scan") return "quick";
  if (source === "full_scan") return "full";
  if (source === "folder_scan") return "folder";
  return undefined;
}

/** "2026-01-02T03:04:05Z" as the log and the quarantine table show times: "2026-01-02 03:04". */
export function stampOf(rfc3339: string, fallback: string): string {
  return /^\d{4}-\d\d-\d\dT\d\d:\d\d/.test(rfc3339) ? rfc3339.slice(0, 16).replace("T", " ") : fallback;
}

export function threatOf(d: CoreDetection, now: Date): ThreatEntry {
  const source = threatSource(d.source);
  const entry: ThreatEntry = {
    id: d.id,
    fileName: d.fileName || d.path,
    filePath: d.path,
    detection: d.detectionName,
    recommendedAction: source === "realtime" ? "quarantine" : "delete",
    detectedAt: d.detectedAt || now.toISOString(),
    source,
    status: "active",
    detectionId: d.id,
  };
  const scan = scanOrigin(d.source);
  if (scan !== undefined) entry.scan = scan;
  if (d.member !== undefined) entry.member = d.member;
  return entry;
}

/**
 * The quarantine rows: the record's files by their ids, newest first; a file the record does not
 * know keeps what the page's cache says of it (where it came from), under a negative id.
 */
export function quarantineRows(
  rows: readonly CoreQuarantined[],
  cached: readonly QuarantineEntry[],
): QuarantineEntry[] {
  const recorded: QuarantineEntry[] = [];
  const unknown: QuarantineEntry[] = [];
  for (const q of rows) {
    if (q.id !== undefined) {
      const source = threatSource(q.source);
      const entry: QuarantineEntry = {
        id: q.id,
        fileName: q.fileName || q.quarantineName,
        originalPath: q.originalPath,
        quarantinedAt: stampOf(q.quarantinedAt, ""),
        detection: q.detectionName || "Threat",
        source,
        quarantineName: q.quarantineName,
        detectionId: q.id,
      };
      const scan = scanOrigin(q.source);
      if (scan !== undefined) entry.scan = scan;
      recorded.push(entry);
      continue;
    }
    const known = cached.find(
      (c) => c.detectionId === undefined && (c.quarantineName ?? c.fileName) === q.quarantineName,
    );
    unknown.push({
      ...(known ?? {
        fileName: q.quarantineName,
        originalPath: "",
        quarantinedAt: "",
        detection: "Threat",
        source: "full_scan",
      }),
      id: -(unknown.length + 1),
      quarantineName: q.quarantineName,
    });
  }
  return [...recorded.reverse(), ...unknown];
}

/** The log's line about a detection found while the page was not there to write it. */
function foundLine(d: CoreDetection): string {
  const place = threatPlace(d.path, d.member);
  if (threatSource(d.source) === "realtime") return realtimeThreatText(place);
  const scan = scanOrigin(d.source);
  return `${scanLabel(scan ?? "full")} found a threat: ${place}`;
}

/** Puts a line into the newest-first log where its time belongs. */
function insertByTime(logs: readonly LogEntry[], line: Omit<LogEntry, "id">): LogEntry[] {
  const id = logs.reduce((max, l) => Math.max(max, l.id), 0) + 1;
  const at = logs.findIndex((l) => l.timestamp <= line.timestamp);
  const entry: LogEntry = { id, ...line };
  if (at < 0) return [...logs, entry];
  return [...logs.slice(0, at), entry, ...logs.slice(at)];
}

/**
 * The state once the core has listed its record: the threat list is its open detections, the
 * quarantine view its quarantined files, and every detection the log has no line for yet gets
 * one at the time it was found. Threats whose removal or allowing runs stay until it settles.
 * `shownWhenAsked` holds the threat ids the page showed when it asked: a recorded threat it
 * was told of since then, which the answer does not list, was found after the answer was made,
 * and stays (the core's change notice for it brings the next read).
 */
export function recordSynced(
  s: RootState,
  detections: readonly CoreDetection[],
  quarantined: readonly CoreQuarantined[],
  now: Date,
  shownWhenAsked?: ReadonlySet<number>,
): Transition {
  const busy = new Set(s.busyThreatIds);
  const listed = new Set(detections.map((d) => d.id));
  const newer = (t: ThreatEntry) =>
    shownWhenAsked !== undefined &&
    typeof t.detectionId === "number" &&
    !shownWhenAsked.has(t.id) &&
    !listed.has(t.detectionId);
  const open = detections.filter((d) => d.state === "open").map((d) => threatOf(d, now));
  const openIds = new Set(open.map((t) => t.id));
  const threats = [...open, ...s.threats.filter((t) => (busy.has(t.id) || newer(t)) && !openIds.has(t.id))];

  let logs: LogEntry[] = s.logs as LogEntry[];
  const logged = new Set(s.loggedDetections);
  // Quarantined files an earlier version recorded were logged by the page of that version.
  const unlogged = detections.filter((d) => !logged.has(d.id) && d.source !== "earlier");
  for (const d of [...unlogged].sort((a, b) => a.id - b.id)) {
    logs = insertByTime(logs, {
      timestamp: stampOf(d.detectedAt, logStamp(now)),
      scan_type: threatSource(d.source),
      result: "threats_found",
      details: foundLine(d),
      activity: threatSource(d.source) === "realtime" ? "realtime" : "full_scan",
    });
  }
  const patch: Partial<RootState> = {
    threats,
    quarantine: quarantineRows(quarantined, s.quarantine),
    logs,
    // Every listed detection has its line now; ids the record no longer holds are let go, so
    // the list stays as short as the record. A threat newer than the answer keeps its line's mark.
    loggedDetections: [
      ...detections.map((d) => d.id),
      ...s.loggedDetections.filter((id) => !listed.has(id) && threats.some((t) => t.detectionId === id)),
    ],
  };
  if (s.status !== "scanning") patch.status = settledStatus({ ...s, threats });
  if (threats.length === 0) patch.threatReviewOpen = false;
  return { patch, effects: [] };
}

/** The core's notice about its record (kept aside when damaged), logged once. */
export function recordNoticeLogged(s: RootState, notice: { text: string; at: string }): Partial<RootState> {
  return {
    logs: appendLog(s.logs, {
      timestamp: stampOf(notice.at, logStamp()),
      scan_type: "full_scan",
      result: "failed",
      details: notice.text,
      activity: "quarantine",
    }),
  };
}
