import { describe, expect, it } from "vitest";
import { privateListDate, privateModeTitle } from "../../../src/logic/status";
import type { ServiceStatus } from "../../../src/state/types";
import { quietPage, startedController } from "./fixtures";

quietPage();

async function started(answers: Record<string, unknown>) {
  const { fake, controller } = await startedController(answers);
  return { fake, controller, settings: controller.settings };
}

describe("private mode", () => {
  it("shows the core's mode; an older core or a malformed answer leaves it unknown", async () => {
    for (const [answer, shown] of [
      [{ enabled: true }, true],
      [{ enabled: false }, false],
      [{ enabled: "yes" }, null],
      [true, null],
    ] as const) {
      const { controller, settings } = await started({ get_private_mode: answer });
      expect(settings.getState().privateMode, JSON.stringify(answer)).toBe(shown);
      controller.dispose();
    }
    const { controller, settings } = await started({});
    expect(settings.getState().privateMode).toBeNull();
    controller.dispose();
  });

  it("the switch goes through the core, and a refusal keeps the mode in force and says why", async () => {
    let writable = true;
    const { fake, controller, settings } = await started({
      get_private_mode: { enabled: false },
      set_private_mode: (args: Record<string, unknown>) =>
        writable
          ? { enabled: args["enabled"] }
          : new Error("set_private_mode: the settings file could not be written; the mode stays as it was"),
    });
    await settings.setPrivateMode(true);
    expect(fake.calls.at(-1)).toEqual({ command: "set_private_mode", args: { enabled: true } });
    expect(settings.getState()).toMatchObject({ privateMode: true, privateModeError: null });

    writable = false;
    await settings.setPrivateMode(false);
    expect(settings.getState()).toMatchObject({
      privateMode: true,
      privateModeError: "set_private_mode: the settings file could not be written; the mode stays as it was",
    });
    writable = true;
    await settings.setPrivateMode(false);
    expect(settings.getState()).toMatchObject({ privateMode: false, privateModeError: null });
    controller.dispose();
  });

  it("takes the list's completeness from the service status", async () => {
    const { fake, controller } = await started({});
    for (const [sent, complete] of [
      [{ state: "held", listDate: "2026-12-17", complete: true }, true],
      [{ state: "held", listDate: "2026-12-17", complete: false }, undefined],
      [{ state: "held", listDate: "2026-12-17", complete: "yes" }, undefined],
      [{ state: "none", complete: true }, undefined],
    ] as const) {
      fake.emit("service_status", { state: "reachable", offlineList: sent });
      expect(controller.getState().service.offlineList?.complete, JSON.stringify(sent)).toBe(complete);
    }
    controller.dispose();
  });

  it("names a list only when the service declared it complete; otherwise it says it waits", () => {
    const status = (offlineList: ServiceStatus["offlineList"]): ServiceStatus => ({ state: "reachable", offlineList });
    const cases: Array<[ServiceStatus, string]> = [
      [
        status({ state: "held", listDate: "2026-12-17", complete: true }),
        "Private mode: files are checked against the list of 2026-12-17",
      ],
      [
        status({ state: "held", listDate: "2026-12-17" }),
        "Private mode is waiting for a complete list of known threats",
      ],
      [status({ state: "none" }), "Private mode is waiting for a complete list of known threats"],
      [status(undefined), "Private mode is waiting for a complete list of known threats"],
    ];
    for (const [service, title] of cases) {
      expect(privateModeTitle(privateListDate(service)), JSON.stringify(service)).toBe(title);
    }
  });
});
