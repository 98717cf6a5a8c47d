import { describe, expect, it, vi } from "vitest";
import { makeController } from "../fakes";
import { LOG, QUARANTINED, THREAT, quietPage } from "./fixtures";

quietPage();

describe("persisted lists", () => {
  it("ignores unreadable values and writes clean lists back at start", () => {
    const { controller, store } = makeController({
      store: {
        halvorn_logs: "{not json",
        halvorn_threats: '{"an":"object"}',
        halvorn_quarantine: JSON.stringify([QUARANTINED, { id: 2, fileName: "a" }, 5, null]),
        halvorn_dashboard: "[1,2]",
      },
    });
    const s = controller.getState();
    expect(s.logs).toEqual([]);
    expect(s.threats).toEqual([]);
    expect(s.quarantine).toEqual([QUARANTINED]);
    expect(s.dashboard).toBeNull();
    expect(store.getItem("halvorn_logs")).toBe("[]");
    expect(store.getItem("halvorn_threats")).toBe("[]");
    expect(store.getItem("halvorn_quarantine")).toBe(JSON.stringify([QUARANTINED]));
    expect(console.error).toHaveBeenCalledWith("Dropped 3 malformed entries from halvorn_quarantine");
  });

  it.each<[string, Record<string, unknown>]>([
    ["a log line without a timestamp", { id: 1, scan_type: "full_scan", result: "clean", details: "x" }],
    ["a log line with an unknown result", { ...LOG, result: "maybe" }],
    ["a threat without a path", { ...THREAT, filePath: "" }],
    ["a threat with a text id", { ...THREAT, id: "1" }],
    ["a quarantine row without its former path", { ...QUARANTINED, originalPath: undefined }],
  ])("drops %s with one diagnostic line and keeps the good entries", (_name, bad) => {
    const key = "scan_type" in bad ? "halvorn_logs" : "filePath" in bad ? "halvorn_threats" : "halvorn_quarantine";
    const good = key === "halvorn_logs" ? LOG : key === "halvorn_threats" ? THREAT : QUARANTINED;
    const { controller } = makeController({ store: { [key]: JSON.stringify([bad, good]) } });
    const s = controller.getState();
    expect([...s.logs, ...s.threats, ...s.quarantine]).toEqual([good]);
    expect(console.error).toHaveBeenCalledTimes(1);
    expect(console.error).toHaveBeenCalledWith(`Dropped 1 malformed entry from ${key}`);
  });

  it("keeps what a custom scan and the allowed files wrote across a restart", () => {
    const lines = [
      { ...LOG, id: 2, activity: "folder_scan", details: "Custom scan found 1 threat." },
      { ...LOG, id: 1, activity: "allowlist", details: "Allowed file: /home/u/a.exe (Eicar)." },
    ];
    const threats = [{ ...THREAT, scan: "folder" }];
    const quarantine = [{ ...QUARANTINED, scan: "folder" }];
    const { controller } = makeController({
      store: {
        halvorn_logs: JSON.stringify(lines),
        halvorn_threats: JSON.stringify(threats),
        halvorn_quarantine: JSON.stringify(quarantine),
      },
    });
    const s = controller.getState();
    expect([s.logs, s.threats, s.quarantine]).toEqual([lines, threats, quarantine]);
    expect(console.error).not.toHaveBeenCalled();
  });

  it("starts at risk when threats from an earlier run are listed", () => {
    const { controller } = makeController({ store: { halvorn_threats: JSON.stringify([THREAT]) } });
    expect(controller.getState().status).toBe("at_risk");
  });

  it("writes a list whole after every change, and only the changed one", () => {
    const { controller, store } = makeController({ store: { halvorn_threats: "[]" } });
    const setItem = vi.spyOn(store, "setItem");
    const entry = {
      id: 1,
      timestamp: "2025-01-01 00:00",
      scan_type: "realtime" as const,
      result: "clean" as const,
      details: "x",
    };
    controller.ctx.setState({ logs: [entry] });
    expect(setItem.mock.calls).toEqual([["halvorn_logs", JSON.stringify([entry])]]);
    controller.ctx.setState({ status: "scanning" });
    expect(setItem).toHaveBeenCalledTimes(1);
  });
});

describe("the domains' stores", () => {
  it("hands each key of a patch to the store that owns it and wakes only those stores' listeners", () => {
    const { controller } = makeController({});
    const woken: string[] = [];
    for (const name of ["session", "scans", "threats", "settings", "service"] as const) {
      controller[name].subscribe(() => woken.push(name));
    }
    controller.ctx.setState({ progress: { current: 1, total: 4, file: "/f" } });
    expect(woken).toEqual(["scans"]);
    woken.length = 0;
    // A scan's end changes the status, the threat list and the log in one patch.
    controller.ctx.setState({ status: "at_risk", threats: [THREAT], logs: [LOG] });
    expect(woken.sort()).toEqual(["scans", "threats"]);
    expect(controller.threats.getState().threats).toEqual([THREAT]);
    expect(controller.scans.getState().status).toBe("at_risk");
    expect(controller.getState()).toMatchObject({ status: "at_risk", threats: [THREAT], logs: [LOG] });
  });

  it("refuses a key no domain owns, and changes nothing of that patch", () => {
    const { controller } = makeController({});
    const before = controller.getState();
    expect(() => controller.ctx.setState({ status: "scanning", typo: 1 } as never)).toThrow(
      "No store owns the state key typo",
    );
    expect(controller.getState()).toEqual(before);
  });

  it("takes no patch after the page is gone", () => {
    const { controller, store } = makeController({});
    controller.dispose();
    controller.ctx.setState({ threats: [THREAT] });
    expect(controller.getState().threats).toEqual([]);
    expect(store.getItem("halvorn_threats")).toBe("[]");
  });
});
