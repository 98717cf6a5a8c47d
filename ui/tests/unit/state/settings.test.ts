import { describe, expect, it } from "vitest";
import { fakeBridge, makeController } from "../fakes";
import { flush, quietPage } from "./fixtures";

quietPage();

describe("start-up actions with the bridge", () => {
  it("enables autostart when off and takes the real-time flag", async () => {
    const fake = fakeBridge({
      read_session_token: null,
      "autostart.is_enabled": false,
      "autostart.enable": null,
      get_realtime_enabled: false,
    });
    const { controller } = makeController({ bridge: fake.bridge });
    await controller.start();
    await flush();
    expect(fake.commands()).toEqual(
      expect.arrayContaining([
        "autostart.is_enabled",
        "autostart.enable",
        "get_realtime_enabled",
        "read_session_token",
      ]),
    );
    expect(console.log).toHaveBeenCalledWith("Autostart enabled for Halvorn Antivirus");
    expect(controller.getState()).toMatchObject({ realtimeEnabled: false, status: "not_protected" });
    controller.dispose();
  });

  it("leaves autostart alone when on, and keeps the flag on when the core does not answer", async () => {
    const fake = fakeBridge({
      read_session_token: null,
      "autostart.is_enabled": true,
      get_realtime_enabled: new Error("boom"),
    });
    const { controller } = makeController({ bridge: fake.bridge });
    await controller.start();
    await flush();
    expect(fake.commands()).not.toContain("autostart.enable");
    expect(controller.getState()).toMatchObject({ realtimeEnabled: true, status: "protected" });
    controller.dispose();
  });

  it("writes autostart failures as a diagnostic line", async () => {
    const fake = fakeBridge({ read_session_token: null, "autostart.is_enabled": new Error("denied") });
    const { controller } = makeController({ bridge: fake.bridge });
    await controller.start();
    await flush();
    expect(console.error).toHaveBeenCalledWith("Failed to configure autostart:", new Error("denied"));
    controller.dispose();
  });
});

describe("start at login", () => {
  it.each([
    // stored choice, entry present -> commands about the login item
    [null, false, ["autostart.is_enabled", "autostart.enable"]],
    ["1", true, ["autostart.is_enabled"]],
    // Switched off: the entry is removed at every start and never written back.
    ["0", true, ["autostart.disable"]],
    ["0", false, ["autostart.disable"]],
  ])("stored %j, entry present %j: %j", async (stored, present, expected) => {
    const fake = fakeBridge({
      read_session_token: null,
      "autostart.is_enabled": present,
      "autostart.enable": null,
      "autostart.disable": null,
    });
    const store: Record<string, string> = stored === null ? {} : { halvorn_start_at_login: stored };
    const { controller } = makeController({ bridge: fake.bridge, store });
    await controller.start();
    await flush();
    expect(fake.commands().filter((c) => c.startsWith("autostart."))).toEqual(expected);
    expect(controller.getState().startAtLogin).toBe(stored !== "0");
    controller.dispose();
  });

  it("the switch stores the choice and adds or removes the entry; a refused change is undone", async () => {
    let refuse = false;
    const answer = () => (refuse ? new Error("read-only folder") : null);
    const fake = fakeBridge({
      read_session_token: null,
      "autostart.is_enabled": true,
      "autostart.enable": answer,
      "autostart.disable": answer,
    });
    const { controller, store } = makeController({ bridge: fake.bridge });
    await controller.start();
    await controller.settings.setStartAtLogin(false);
    expect(store.getItem("halvorn_start_at_login")).toBe("0");
    expect(controller.getState().startAtLogin).toBe(false);
    expect(fake.commands()).toContain("autostart.disable");

    refuse = true;
    await controller.settings.setStartAtLogin(true);
    expect(fake.commands().at(-1)).toBe("autostart.enable");
    expect(controller.getState().startAtLogin).toBe(false);
    expect(store.getItem("halvorn_start_at_login")).toBe("0");
    controller.dispose();
  });
});
