import { Commands, type Bridge } from "../bridge";
import type { LogEntry, ThreatEntry, QuarantineEntry } from "./types";

/** Current time in UTC to the minute: "YYYY-MM-DD HH:MM". Log lines deliberately show UTC. */
export function logStamp(now: Date = new Date()): string {
  return now.toISOString().slice(0, 16).replace("T", " ");
}

/** ISO-8601 UTC with milliseconds and "Z", as stored in ThreatEntry.detectedAt. */
export function isoStamp(now: Date = new Date()): string {
  return now.toISOString();
}

/** A new entry goes to the front with id = length + 1, unless it repeats the newest line exactly. */
export function appendLog(list: readonly LogEntry[], entry: Omit<LogEntry, "id"> & { id?: number }): LogEntry[] {
  const head = list[0];
  if (
    head !== undefined &&
    head.scan_type === entry.scan_type &&
    head.result === entry.result &&
    head.timestamp === entry.timestamp &&
    head.details === entry.details
  ) {
    return list as LogEntry[];
  }
  const added: LogEntry = {
    id: list.length + 1,
    timestamp: entry.timestamp,
    scan_type: entry.scan_type,
    result: entry.result,
    details: entry.details,
  };
  if (entry.activity !== undefined) added.activity = entry.activity;
  if (entry.counts !== undefined) added.counts = entry.counts;
  return [added, ...list];
}

/**
 * Merges a batch into the threat list keyed by the core's record id, or by filePath for entries
 * without one: a known key is replaced in its old place, a new one is appended; entries without
 * a path are dropped. Two files shown under one text (names that are not UTF-8) have two ids and
 * stay two entries.
 */
export function mergeThreats(list: readonly ThreatEntry[], batch: readonly ThreatEntry[]): ThreatEntry[] {
  const byKey = new Map<string, ThreatEntry>();
  // An entry of the record replaces the one kept for its path before the record existed.
  const recorded = new Set(batch.filter((t) => typeof t.detectionId === "number").map((t) => t.filePath));
  const kept = list.filter((t) => typeof t.detectionId === "number" || !recorded.has(t.filePath));
  for (const entry of [...kept, ...batch]) {
    const path = (entry as { filePath?: unknown }).filePath;
    if (typeof path !== "string" || path === "") continue;
    const id = entry.detectionId;
    byKey.set(typeof id === "number" ? `id:${id}` : `path:${path}`, entry);
  }
  return [...byKey.values()];
}

/** Last segment of a path, backslashes counting as separators; the whole path when that is empty. */
export function baseName(path: string | null | undefined): string {
  const converted = (path ?? "").replace(/\\/g, "/");
  const last = converted.split("/").pop() ?? "";
  return last === "" ? converted : last;
}

/** "threat" or "threats" after a count. */
export function threatWord(n: number): string {
  return n === 1 ? " threat" : " threats";
}

const ACTIVITY_LABELS: Record<NonNullable<LogEntry["activity"]>, string> = {
  quick_scan: "Quick scan",
  full_scan: "Full scan",
  folder_scan: "Custom scan",
  realtime: "Real-time protection",
  quarantine: "Quarantine",
  allowlist: "Allowed files",
};

/** What a log line is about; lines stored without `activity` are read from their wording. */
export function logActivity(
  entry: Pick<LogEntry, "scan_type" | "details" | "activity">,
): NonNullable<LogEntry["activity"]> {
  if (entry.activity !== undefined && entry.activity in ACTIVITY_LABELS) return entry.activity;
  const details = typeof entry.details === "string" ? entry.details : "";
  if (/quarantine/i.test(details)) return "quarantine";
  if (entry.scan_type === "realtime") return "realtime";
  return /^quick scan/i.test(details) ? "quick_scan" : "full_scan";
}

/** Source label beside a log line. */
export function logSourceLabel(entry: Pick<LogEntry, "scan_type" | "details" | "activity">): string {
  return ACTIVITY_LABELS[logActivity(entry)];
}

/** True for the lines a scan wrote (its result or its failure), not quarantine actions. */
export function isScanLine(entry: Pick<LogEntry, "scan_type" | "details" | "activity">): boolean {
  const activity = logActivity(entry);
  return activity === "quick_scan" || activity === "full_scan" || activity === "folder_scan";
}

/** Source label of a threat or quarantine entry. */
export function entrySourceLabel(entry: Pick<ThreatEntry | QuarantineEntry, "source" | "scan">): string {
  if (entry.source !== "full_scan") return "Real-time protection";
  if (entry.scan === "folder") return "Custom scan";
  return entry.scan === "quick" ? "Quick scan" : "Full scan";
}

/**
 * Shows a system notification when the shell offers them and the user granted permission;
 * otherwise, and on any failure, nothing happens.
 */
export async function notifyUser(bridge: Bridge, title: string, body: string): Promise<void> {
  if (!bridge.present) return;
  try {
    const permission = await bridge.invoke<string>(Commands.notificationPermission);
    if (permission !== "granted") return;
    await bridge.invoke(Commands.notificationShow, { title, body });
  } catch {
    // Notifications are a courtesy; their failures never reach the user.
  }
}
