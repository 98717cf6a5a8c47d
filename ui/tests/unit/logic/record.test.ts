import { describe, expect, it } from "vitest";
import { quarantined, rootState, threat } from "./fixtures";
import {
  parseDetections,
  parseQuarantine,
  recordSynced,
  type CoreDetection,
  type CoreQuarantined,
} from "../../../src/logic/record";
import { realtimeThreatReceived } from "../../../src/logic/scan";
import type { RootState } from "../../../src/state/types";

const NOW = new Date("2026-01-05T12:00:00Z");
const after = (s: RootState, t: { patch: Partial<RootState> }): RootState => ({ ...s, ...t.patch });

function detection(id: number, path: string, more: Partial<CoreDetection> = {}): CoreDetection {
  return {
    id,
    path,
    fileName: path.split("/").pop() ?? "",
    detectionName: "Eicar",
    source: "realtime",
    detectedAt: "2026-01-05T10:00:00Z",
    state: "open",
    ...more,
  };
}

describe("the record replaces the page's lists", () => {
  it("lists the open detections, twins by their ids, and drops what the page kept on its own", () => {
    const twin = "/home/u/Downloads/\uFFFD.exe";
    const s = after(
      rootState({ threats: [threat(1700000000000, "/home/u/old.exe")], status: "at_risk" }),
      recordSynced(
        rootState({ threats: [threat(1700000000000, "/home/u/old.exe")], status: "at_risk" }),
        [
          detection(3, twin),
          detection(4, twin, { source: "quick_scan", detectedAt: "2026-01-05T11:00:00Z" }),
          detection(5, "/home/u/q.exe", { state: "quarantined" }),
        ],
        [],
        NOW,
      ),
    );
    expect(s.threats.map((t) => [t.id, t.detectionId, t.filePath, t.source, t.scan])).toEqual([
      [3, 3, twin, "realtime", undefined],
      [4, 4, twin, "full_scan", "quick"],
    ]);
    expect(s.status).toBe("at_risk");
  });

  it("an empty record leaves the page protected and closes the review", () => {
    const base = rootState({ threats: [threat(1, "/d/a")], status: "at_risk", threatReviewOpen: true });
    const s = after(base, recordSynced(base, [], [], NOW));
    expect(s.threats).toEqual([]);
    expect(s.status).toBe("protected");
    expect(s.threatReviewOpen).toBe(false);
  });

  it("a threat whose removal runs stays until its answer settles it", () => {
    const busy = { ...threat(9, "/d/busy.exe"), detectionId: 9 };
    const base = rootState({ threats: [busy], busyThreatIds: [9] });
    const s = after(base, recordSynced(base, [], [], NOW));
    expect(s.threats).toEqual([busy]);
  });

  it("an answer made before a real-time find neither drops it, closes its review, nor logs it twice", () => {
    // The read was asked (page showing nothing), then the find's event came, then the old answer.
    const asked = new Set<number>();
    const payload = { threats: [["Eicar", "/home/u/Downloads/e.com"]], ids: [7] };
    const told = after(rootState(), realtimeThreatReceived(rootState(), payload, NOW));
    const stale = after(
      told,
      recordSynced(told, [detection(6, "/home/u/Downloads/e.com", { state: "restored" })], [], NOW, asked),
    );
    expect(stale.threats.map((t) => t.id)).toEqual([7]);
    expect(stale.threatReviewOpen).toBe(true);
    expect(stale.status).toBe("at_risk");
    // The next read lists it; a later one without it (dealt with elsewhere) lets it go.
    const fresh = after(stale, recordSynced(stale, [detection(7, "/home/u/Downloads/e.com")], [], NOW, new Set([7])));
    expect(fresh.logs).toEqual(stale.logs);
    expect(fresh.threats.map((t) => t.id)).toEqual([7]);
    const gone = after(fresh, recordSynced(fresh, [], [], NOW, new Set([7])));
    expect(gone.threats).toEqual([]);
  });

  it("quarantine rows: the record's by id, newest first; an unknown file keeps what the cache knew of it", () => {
    const cachedOld = { ...quarantined(2, "/home/u/Desktop/old.bin"), quarantineName: "old.bin" };
    const rows: CoreQuarantined[] = [
      {
        id: 7,
        quarantineName: "a.exe",
        originalPath: "/home/u/a.exe",
        fileName: "a.exe",
        detectionName: "",
        source: "folder_scan",
        quarantinedAt: "2026-01-05T09:00:00Z",
      },
      {
        id: 8,
        quarantineName: "b.exe",
        originalPath: "/home/u/b.exe",
        fileName: "b.exe",
        detectionName: "Worm",
        source: "catch_up",
        quarantinedAt: "2026-01-05T09:30:00Z",
      },
      { quarantineName: "old.bin", originalPath: "", fileName: "", detectionName: "", source: "", quarantinedAt: "" },
      { quarantineName: "stray.bin", originalPath: "", fileName: "", detectionName: "", source: "", quarantinedAt: "" },
    ];
    const base = rootState({ quarantine: [cachedOld] });
    const s = after(base, recordSynced(base, [], rows, NOW));
    expect(s.quarantine).toEqual([
      {
        id: 8,
        fileName: "b.exe",
        originalPath: "/home/u/b.exe",
        quarantinedAt: "2026-01-05 09:30",
        detection: "Worm",
        source: "realtime",
        quarantineName: "b.exe",
        detectionId: 8,
      },
      {
        id: 7,
        fileName: "a.exe",
        originalPath: "/home/u/a.exe",
        quarantinedAt: "2026-01-05 09:00",
        detection: "Threat",
        source: "full_scan",
        quarantineName: "a.exe",
        detectionId: 7,
        scan: "folder",
      },
      { ...cachedOld, id: -1 },
      {
        id: -2,
        fileName: "stray.bin",
        originalPath: "",
        quarantinedAt: "",
        detection: "Threat",
        source: "full_scan",
        quarantineName: "stray.bin",
      },
    ]);
  });
});

describe("the log's lines about threats", () => {
  it("a detection the page never heard of gets its line at the time it was found, once", () => {
    const base = rootState({
      logs: [
        { id: 2, timestamp: "2026-01-05 11:30", scan_type: "full_scan", result: "clean", details: "later" },
        { id: 1, timestamp: "2026-01-05 08:00", scan_type: "full_scan", result: "clean", details: "earlier" },
      ],
    });
    const record = [
      detection(3, "/home/u/Downloads/caught.exe", { source: "catch_up" }),
      detection(4, "/home/u/Desktop/x.exe", { source: "full_scan", state: "quarantined" }),
      detection(5, "/home/u/old.exe", { source: "earlier", state: "quarantined" }),
      detection(6, "/home/u/Desktop/kit.7z", { source: "folder_scan", member: "a/b.exe" }),
    ];
    const s = after(base, recordSynced(base, record, [], NOW));
    expect(s.threats.find((t) => t.id === 6)).toMatchObject({ filePath: "/home/u/Desktop/kit.7z", member: "a/b.exe" });
    expect(s.logs.map((l) => [l.timestamp, l.details, l.result])).toEqual([
      ["2026-01-05 11:30", "later", "clean"],
      ["2026-01-05 10:00", "Custom scan found a threat: /home/u/Desktop/kit.7z \u203A a/b.exe", "threats_found"],
      ["2026-01-05 10:00", "Full scan found a threat: /home/u/Desktop/x.exe", "threats_found"],
      ["2026-01-05 10:00", "Threat found by real-time protection: /home/u/Downloads/caught.exe", "threats_found"],
      ["2026-01-05 08:00", "earlier", "clean"],
    ]);
    expect(s.loggedDetections).toEqual([3, 4, 5, 6]);
    // A second read adds nothing.
    expect(after(s, recordSynced(s, record, [], NOW)).logs).toHaveLength(5);
  });

  it("a detection the page was told of by its event is not logged again", () => {
    const payload = { threats: [["Eicar", "/home/u/Downloads/e.com"]], ids: [12] };
    const s = after(rootState(), realtimeThreatReceived(rootState(), payload, NOW));
    expect(s.threats.map((t) => [t.id, t.detectionId])).toEqual([[12, 12]]);
    expect(s.loggedDetections).toEqual([12]);
    const synced = after(s, recordSynced(s, [detection(12, "/home/u/Downloads/e.com")], [], NOW));
    expect(synced.logs).toEqual(s.logs);
    expect(synced.threats.map((t) => t.id)).toEqual([12]);
  });
});

describe("answers that are not lists", () => {
  it.each([null, {}, "x", 3])("%j replaces nothing", (value) => {
    expect(parseDetections(value)).toBeNull();
    expect(parseQuarantine(value)).toBeNull();
  });

  it("entries without an id or a path are left out", () => {
    expect(parseDetections([{ id: 0, path: "/a" }, { id: 2, path: "" }, { id: 3, path: "/b" }, null])).toEqual([
      detection(3, "/b", { fileName: "", detectionName: "", source: "", detectedAt: "", state: "" }),
    ]);
    expect(
      parseDetections([
        { id: 4, path: "/z.zip", member: "in/x.exe" },
        { id: 5, path: "/y", member: 7 },
      ]),
    ).toEqual([
      detection(4, "/z.zip", {
        fileName: "",
        detectionName: "",
        source: "",
        detectedAt: "",
        state: "",
        member: "in/x.exe",
      }),
      detection(5, "/y", { fileName: "", detectionName: "", source: "", detectedAt: "", state: "" }),
    ]);
    expect(parseQuarantine([{ quarantineName: "" }, { id: "7", quarantineName: "a" }])).toEqual([
      { quarantineName: "a", originalPath: "", fileName: "", detectionName: "", source: "", quarantinedAt: "" },
    ]);
  });
});
