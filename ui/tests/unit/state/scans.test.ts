import { describe, expect, it, vi } from "vitest";
import { PROTECTED_FOLDERS } from "../../../src/logic/scan";
import type { ScanFailure } from "../../../src/state/types";
import { fakeBridge, makeController, noLogic } from "../fakes";
import { quietPage } from "./fixtures";

quietPage();

describe("scan a folder", () => {
  it.each([
    ["a chosen folder is scanned", "/home/u/Projects", [["folder", "/home/u/Projects"]], null],
    ["a cancelled chooser does nothing", null, [], null],
    [
      "a chooser that fails says so",
      new Error("command dialog.choose_folder not allowed"),
      [],
      "The folder chooser could not be shown: command dialog.choose_folder not allowed",
    ],
  ])("%s", async (_n, answer, scans, chooserError) => {
    const { bridge, calls } = fakeBridge({ "dialog.choose_folder": answer, read_session_token: null });
    const logic = noLogic();
    const { controller } = makeController({ bridge, logic });
    await controller.scans.chooseFolderAndScan();
    expect(calls.filter((c) => c.command === "dialog.choose_folder").map((c) => c.args)).toEqual([
      { title: "Choose a folder to scan" },
    ]);
    expect(vi.mocked(logic.startScan).mock.calls.map((c) => c.slice(1))).toEqual(scans);
    expect(controller.getState()).toMatchObject({ choosingFolder: false, chooserError });
  });

  it("the scan of what the limits left out is the protected folders', without a folder the page names", async () => {
    const { bridge, commands } = fakeBridge({});
    const logic = noLogic();
    await makeController({ bridge, logic }).controller.scans.scanWithoutLimits();
    expect(vi.mocked(logic.startScan).mock.calls.map((c) => c.slice(1))).toEqual([["folder", PROTECTED_FOLDERS]]);
    expect(commands()).not.toContain("probe_fs_access");
  });
});

describe("the progress card's commands", () => {
  it.each([
    [
      "a failed folder scan",
      { kind: "folder", error: "e", folder: "/home/u/Projects" },
      ["folder", "/home/u/Projects"],
    ],
    ["a failed full scan", { kind: "full", error: "e" }, ["full", undefined]],
    ["no failure on record", null, ["quick", undefined]],
  ] as Array<[string, ScanFailure | null, unknown[]]>)(
    "RETRY SCAN after %s starts %j",
    async (_name, failure, started) => {
      const logic = noLogic();
      const { controller } = makeController({ logic });
      controller.ctx.setState({ scanFailure: failure });
      await controller.scans.retry();
      expect(vi.mocked(logic.startScan).mock.calls.map((c) => c.slice(1))).toEqual([started]);
    },
  );

  it("a second scan is not started while one runs, by the chooser or without limits", async () => {
    const { bridge, commands } = fakeBridge({ "dialog.choose_folder": "/home/u/x" });
    const logic = noLogic();
    const { controller } = makeController({ bridge, logic });
    controller.ctx.setState({ status: "scanning" });
    await controller.scans.chooseFolderAndScan();
    await controller.scans.scanWithoutLimits();
    expect(commands()).toEqual([]);
    expect(logic.startScan).not.toHaveBeenCalled();
  });
});
