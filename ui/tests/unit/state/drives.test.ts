import { describe, expect, it } from "vitest";
import { quietPage, startedController } from "./fixtures";

quietPage();

async function started(answers: Record<string, unknown>) {
  const { fake, controller } = await startedController(answers);
  return { fake, controller, settings: controller.settings };
}

describe("removable drives choice", () => {
  it("shows the core's choice; an older core or a malformed answer leaves it unknown", async () => {
    for (const [answer, shown] of [
      [{ mode: "scan" }, "scan"],
      [{ mode: "sometimes" }, null],
      ["offer", null],
    ] as const) {
      const { controller, settings } = await started({ get_removable_drives: answer });
      expect(settings.getState().driveScan, JSON.stringify(answer)).toBe(shown);
      controller.dispose();
    }
    const { controller, settings } = await started({});
    expect(settings.getState().driveScan).toBeNull();
    controller.dispose();
  });

  it("stores a choice through the core, and keeps the core's choice when it refuses", async () => {
    let stored = "offer";
    const { fake, controller, settings } = await started({
      get_removable_drives: { mode: "offer" },
      set_removable_drives: (args: Record<string, unknown>) => {
        if (args["mode"] === "off") return new Error("set_removable_drives: the settings file could not be written");
        stored = String(args["mode"]);
        return { mode: stored };
      },
    });
    await settings.setDriveScan("scan");
    expect(fake.calls.at(-1)).toEqual({ command: "set_removable_drives", args: { mode: "scan" } });
    expect(settings.getState()).toMatchObject({ driveScan: "scan", driveScanError: null });

    await settings.setDriveScan("off");
    expect(settings.getState()).toMatchObject({
      driveScan: "scan",
      driveScanError: "set_removable_drives: the settings file could not be written",
    });
    await settings.setDriveScan("offer");
    expect(settings.getState()).toMatchObject({ driveScan: "offer", driveScanError: null });
    controller.dispose();
  });
});
