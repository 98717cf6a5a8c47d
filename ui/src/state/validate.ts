// Shape checks for the lists kept in the interface store. A stored list may be valid JSON and
// still hold entries the screens cannot draw (an older build, a hand edit); such entries are
// dropped at start instead of breaking the layout at every start.

import type { LogEntry, QuarantineEntry, ThreatEntry } from "./types";

type Obj = Record<string, unknown>;

const isObj = (x: unknown): x is Obj => typeof x === "object" && x !== null && !Array.isArray(x);
const isId = (x: unknown) => typeof x === "number" && Number.isFinite(x);
const isText = (x: unknown) => typeof x === "string";
const isCount = (x: unknown) => typeof x === "number" && Number.isInteger(x) && x >= 0;
const oneOf =
  (...values: string[]) =>
  (x: unknown) =>
    typeof x === "string" && values.includes(x);
const isSource = oneOf("full_scan", "realtime");

function hasFields(x: unknown, checks: Record<string, (v: unknown) => boolean>): x is Obj {
  return isObj(x) && Object.entries(checks).every(([key, check]) => check(x[key]));
}

export function isLogEntry(x: unknown): x is LogEntry {
  return hasFields(x, {
    id: isId,
    timestamp: isText,
    scan_type: isSource,
    result: oneOf("clean", "threats_found", "failed"),
    details: isText,
    activity: (v) =>
      v === undefined || oneOf("quick_scan", "full_scan", "folder_scan", "realtime", "quarantine", "allowlist")(v),
    counts: (v) =>
      v === undefined || hasFields(v, { checked: isCount, threats: isCount, notChecked: isCount, unreadable: isCount }),
  });
}

export function isThreatEntry(x: unknown): x is ThreatEntry {
  return hasFields(x, {
    id: isId,
    fileName: isText,
    filePath: (v) => typeof v === "string" && v !== "",
    detection: isText,
    recommendedAction: oneOf("delete", "quarantine"),
    detectedAt: isText,
    source: isSource,
    status: oneOf("active"),
    scan: (v) => v === undefined || oneOf("quick", "full", "folder")(v),
    detectionId: (v) => v === undefined || isId(v),
    member: (v) => v === undefined || (typeof v === "string" && v !== ""),
  });
}

export function isQuarantineEntry(x: unknown): x is QuarantineEntry {
  return hasFields(x, {
    id: isId,
    fileName: isText,
    originalPath: isText,
    quarantinedAt: isText,
    detection: isText,
    source: isSource,
    quarantineName: (v) => v === undefined || isText(v),
    scan: (v) => v === undefined || oneOf("quick", "full", "folder")(v),
    detectionId: (v) => v === undefined || isId(v),
  });
}

export function isRecordId(x: unknown): x is number {
  return typeof x === "number" && Number.isInteger(x) && x > 0;
}
