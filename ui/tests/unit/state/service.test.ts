import { describe, expect, it } from "vitest";
import { fakeBridge, makeController } from "../fakes";
import { flush, quietPage } from "./fixtures";

quietPage();

describe("service state", () => {
  it("takes the core's service state at start and from its events; ignores malformed ones", async () => {
    const fake = fakeBridge({
      read_session_token: null,
      "autostart.is_enabled": true,
      get_service_status: { state: "unreachable", checkedAt: "2026-12-15T06:00:00Z", error: "refused" },
    });
    const { controller } = makeController({ bridge: fake.bridge });
    await controller.start();
    await flush();
    expect(controller.getState().service).toEqual({
      state: "unreachable",
      checkedAt: "2026-12-15T06:00:00Z",
      error: "refused",
    });
    fake.emit("service_status", { state: "reachable", checkedAt: "2026-12-15T06:01:00Z" });
    expect(controller.getState().service).toEqual({ state: "reachable", checkedAt: "2026-12-15T06:01:00Z" });
    fake.emit("service_status", { state: "sideways" });
    fake.emit("service_status", null);
    expect(controller.getState().service.state).toBe("reachable");
    controller.dispose();
  });

  it("takes the core's offline list with the service state; a copy without a readable date counts as none", async () => {
    const fake = fakeBridge({
      read_session_token: null,
      "autostart.is_enabled": true,
      get_service_status: {
        state: "unreachable",
        offlineList: { state: "held", version: 7, listDate: "2026-12-17", updatedAt: "2026-12-17T09:00:00Z" },
      },
    });
    const { controller } = makeController({ bridge: fake.bridge });
    await controller.start();
    await flush();
    expect(controller.getState().service).toEqual({
      state: "unreachable",
      offlineList: { state: "held", listDate: "2026-12-17" },
    });
    const cases: Array<[unknown, unknown]> = [
      [{ state: "held", listDate: "17 Dec" }, { state: "none" }],
      [{ state: "held" }, { state: "none" }],
      [
        { state: "none", error: "the list update is damaged" },
        { state: "none", error: "the list update is damaged" },
      ],
      [{ state: "disabled" }, { state: "disabled" }],
      [{ state: "everything" }, undefined],
      ["held", undefined],
    ];
    for (const [sent, kept] of cases) {
      fake.emit("service_status", { state: "unreachable", offlineList: sent });
      expect(controller.getState().service.offlineList).toEqual(kept);
    }
    controller.dispose();
  });

  it("takes the core's catching-up state at start and from its events; ignores malformed ones", async () => {
    const fake = fakeBridge({
      read_session_token: null,
      "autostart.is_enabled": true,
      get_realtime_catch_up: { active: true, checked: 0 },
    });
    const { controller } = makeController({ bridge: fake.bridge });
    await controller.start();
    await flush();
    expect(controller.getState().catchUp).toEqual({ active: true, checked: 0 });
    fake.emit("realtime_catch_up", { active: true, checked: 5000 });
    expect(controller.getState().catchUp).toEqual({ active: true, checked: 5000 });
    for (const bad of [null, { active: "no", checked: 1 }, { active: false }, { active: false, checked: -1 }]) {
      fake.emit("realtime_catch_up", bad);
    }
    expect(controller.getState().catchUp).toEqual({ active: true, checked: 5000 });
    fake.emit("realtime_catch_up", { active: false, checked: 6000 });
    expect(controller.getState().catchUp).toEqual({ active: false, checked: 6000 });
    controller.dispose();
  });

  it("a core without get_service_status leaves the state unknown", async () => {
    const fake = fakeBridge({ read_session_token: null, "autostart.is_enabled": true });
    const { controller } = makeController({ bridge: fake.bridge });
    await controller.start();
    await flush();
    expect(controller.getState().service).toEqual({ state: "unknown" });
    controller.dispose();
  });
});
