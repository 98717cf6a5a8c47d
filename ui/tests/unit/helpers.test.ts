import { describe, expect, it } from "vitest";
import {
  appendLog,
  baseName,
  entrySourceLabel,
  isScanLine,
  logSourceLabel,
  logStamp,
  mergeThreats,
} from "../../src/state/helpers";
import type { LogEntry, ThreatEntry } from "../../src/state/types";

const line = (details: string, extra: Partial<LogEntry> = {}): Omit<LogEntry, "id"> => ({
  timestamp: "2025-01-02 03:04",
  scan_type: "full_scan",
  result: "clean",
  details,
  ...extra,
});

describe("appendLog", () => {
  it("puts new entries at the front with id = length + 1", () => {
    let log: LogEntry[] = [];
    log = appendLog(log, line("a"));
    log = appendLog(log, line("b"));
    expect(log.map((e) => [e.id, e.details])).toEqual([
      [2, "b"],
      [1, "a"],
    ]);
    expect(Object.keys(log[0]!)).toEqual(["id", "timestamp", "scan_type", "result", "details"]);
  });

  it("drops an entry equal to the newest one in the four compared fields", () => {
    const log = appendLog(appendLog([], line("a")), line("b"));
    const again = appendLog(log, line("b"));
    expect(again).toBe(log);
  });

  it.each([
    ["timestamp", { timestamp: "2025-01-02 03:05" }],
    ["scan_type", { scan_type: "realtime" as const }],
    ["result", { result: "threats_found" as const }],
  ])("adds an entry that differs from the newest only in %s", (_name, diff) => {
    const log = appendLog([], line("a"));
    expect(appendLog(log, line("a", diff))).toHaveLength(2);
  });

  it("repeats an entry after a different one, with the next id", () => {
    const log = appendLog(appendLog(appendLog([], line("a")), line("b")), line("a"));
    expect(log.map((e) => [e.id, e.details])).toEqual([
      [3, "a"],
      [2, "b"],
      [1, "a"],
    ]);
  });
});

function threat(id: number, filePath: string, detection = "Eicar"): ThreatEntry {
  return {
    id,
    fileName: baseName(filePath),
    filePath,
    detection,
    recommendedAction: "delete",
    detectedAt: "2025-01-02T03:04:05.000Z",
    source: "full_scan",
    status: "active",
  };
}

describe("mergeThreats", () => {
  it("replaces a known path in place and appends new ones", () => {
    const list = [threat(1, "/a"), threat(2, "/b"), threat(3, "/c")];
    const merged = mergeThreats(list, [threat(10, "/d"), { ...threat(11, "/b", "Other"), source: "realtime" }]);
    expect(merged.map((t) => [t.id, t.filePath, t.detection])).toEqual([
      [1, "/a", "Eicar"],
      [11, "/b", "Other"],
      [3, "/c", "Eicar"],
      [10, "/d", "Eicar"],
    ]);
    expect(merged[1]!.source).toBe("realtime");
  });

  it("keeps the last of several batch entries with the same path", () => {
    expect(mergeThreats([], [threat(1, "/x", "one"), threat(2, "/x", "two")]).map((t) => t.detection)).toEqual(["two"]);
  });

  it("drops entries without a path, also ones already listed", () => {
    const broken = { ...threat(5, "/z") } as Partial<ThreatEntry>;
    delete broken.filePath;
    const list = [threat(1, "/a"), broken as ThreatEntry, threat(2, "")];
    expect(mergeThreats(list, [threat(3, "/b")]).map((t) => t.filePath)).toEqual(["/a", "/b"]);
  });
});

describe("baseName", () => {
  it.each([
    ["/home/u/Downloads/a.exe", "a.exe"],
    ["C:\\dir\\a.exe", "a.exe"],
    ["mixed/dir\\b.bin", "b.bin"],
    ["/home/u/dir/", "/home/u/dir/"],
    ["C:\\dir\\", "C:/dir/"],
    ["plain", "plain"],
    ["", ""],
    [undefined, ""],
  ])("baseName(%j) = %j", (path, expected) => {
    expect(baseName(path)).toBe(expected);
  });
});

describe("logStamp", () => {
  it("is UTC to the minute", () => {
    // 23:59:59.999 UTC on New Year's Eve; any local zone would show another date or hour.
    expect(logStamp(new Date(Date.UTC(2024, 11, 31, 23, 59, 59, 999)))).toBe("2024-12-31 23:59");
    expect(logStamp(new Date(Date.UTC(2025, 0, 2, 3, 4, 0)))).toBe("2025-01-02 03:04");
  });
});

describe("labels say what really happened", () => {
  it.each([
    // scan_type, details, activity -> label, counts as a scan
    ["full_scan", "Quick scan found 1 threat.", "quick_scan", "Quick scan", true],
    ["full_scan", "Full scan completed. No threats found.", "full_scan", "Full scan", true],
    ["full_scan", "2 threats moved to quarantine.", "quarantine", "Quarantine", false],
    ["realtime", "Restored file from quarantine: a.exe", "quarantine", "Quarantine", false],
    ["realtime", "Real-time protection blocked 1 threat.", "realtime", "Real-time protection", false],
    // Lines stored before `activity` existed are read from their wording.
    ["full_scan", "Quick scan completed. No threats found.", undefined, "Quick scan", true],
    ["full_scan", "1 threat moved to quarantine.", undefined, "Quarantine", false],
    ["realtime", "Restored file from quarantine: a.exe", undefined, "Quarantine", false],
    ["full_scan", "Scan failed or WebKitGTK backend not available.", undefined, "Full scan", true],
    ["realtime", "Real-time protection was turned off by the user.", undefined, "Real-time protection", false],
  ] as const)("%s %j (%s) -> %s", (scan_type, details, activity, label, scan) => {
    const entry = { scan_type, details, ...(activity ? { activity } : {}) };
    expect(logSourceLabel(entry)).toBe(label);
    expect(isScanLine(entry)).toBe(scan);
  });

  it.each([
    [{ source: "full_scan", scan: "quick" }, "Quick scan"],
    [{ source: "full_scan", scan: "full" }, "Full scan"],
    [{ source: "full_scan" }, "Full scan"],
    [{ source: "realtime" }, "Real-time protection"],
  ] as const)("threat %j -> %s", (entry, label) => {
    expect(entrySourceLabel(entry)).toBe(label);
  });
});
