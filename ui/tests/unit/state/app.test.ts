import { describe, expect, it, vi } from "vitest";
import { memorySessionStore } from "../../../src/state/storage";
import { UpdateCheck } from "../../../src/state/updateCheck";
import { fakeBridge, jsonResponse, makeController, noLogic } from "../fakes";
import { OPEN_DETECTION, flush, quietPage } from "./fixtures";

quietPage();

describe("notification clicks", () => {
  it.each([
    [
      "antivirus_settings",
      { target: "review" },
      [OPEN_DETECTION],
      { screen: "antivirus_settings", threatReviewOpen: true },
    ],
    // The threat was dealt with since: the record has none open, so the dashboard opens.
    [
      "antivirus_settings",
      { target: "review" },
      [{ ...OPEN_DETECTION, state: "quarantined" }],
      { screen: "antivirus_dashboard", threatReviewOpen: false },
    ],
    [
      "antivirus_logs",
      { target: "dashboard" },
      [OPEN_DETECTION],
      { screen: "antivirus_dashboard", threatReviewOpen: false },
    ],
    ["antivirus_logs", {}, [], { screen: "antivirus_dashboard", threatReviewOpen: false }],
    // Before sign-in there is no review or dashboard to open.
    [
      "onboarding_step3",
      { target: "review" },
      [OPEN_DETECTION],
      { screen: "onboarding_step3", threatReviewOpen: false },
    ],
  ] as const)("on %s, notification_activated %j with the record %j", async (screen, payload, record, expected) => {
    const fake = fakeBridge({
      read_session_token: null,
      "autostart.is_enabled": true,
      list_detections: record,
      list_quarantine: [],
    });
    const { controller } = makeController({ bridge: fake.bridge });
    await controller.start();
    controller.ctx.setState({ screen });
    fake.emit("notification_activated", payload);
    await flush();
    expect(controller.getState()).toMatchObject(expected);
    controller.dispose();
  });
});

describe("the core's events", () => {
  it("reach the domain they are about, from before the session is read until the page is gone", async () => {
    const logic = noLogic();
    const fake = fakeBridge({ "autostart.is_enabled": true });
    let answerSession: (token: string | null) => void = () => {};
    fake.bridge.invoke = ((command: string) =>
      command === "read_session_token"
        ? new Promise<string | null>((r) => (answerSession = r))
        : Promise.reject(new Error("no"))) as typeof fake.bridge.invoke;
    const { controller } = makeController({ bridge: fake.bridge, logic });
    const started = controller.start();
    // The credential store has not answered yet: the events are heard all the same.
    fake.emit("scan_progress", { current: 1, total: 2, file: "/f" });
    fake.emit("scan_finished", { threats: [] });
    fake.emit("realtime_threat_detected", { threats: [["E", "/x"]] });
    fake.emit("service_status", { state: "unreachable" });
    expect(logic.onScanProgress).toHaveBeenCalledWith(controller.ctx, { current: 1, total: 2, file: "/f" });
    expect(logic.onScanFinished).toHaveBeenCalledTimes(1);
    expect(logic.onRealtimeThreat).toHaveBeenCalledTimes(1);
    expect(controller.service.getState().service.state).toBe("unreachable");
    answerSession(null);
    await started;
    controller.dispose();
    fake.emit("scan_progress", { current: 2, total: 2, file: "/g" });
    fake.emit("service_status", { state: "reachable" });
    expect(logic.onScanProgress).toHaveBeenCalledTimes(1);
    expect([...fake.handlers.values()].every((set) => set.size === 0)).toBe(true);
  });
});

describe("the release check", () => {
  it("runs once per visit of the dashboard, and leaving it or signing out drops the answer", async () => {
    const manifest = vi.fn(() => Promise.resolve(jsonResponse(200, { version: "9.0.0" })));
    const update = new UpdateCheck({
      bridge: fakeBridge({}).bridge,
      manifestUrl: "https://releases.test/latest.json",
      active: true,
      fetch: manifest as unknown as typeof fetch,
    });
    const { controller } = makeController({
      update,
      session: memorySessionStore("tok"),
      store: { halvorn_permissions_granted: "1" },
    });
    expect(manifest).not.toHaveBeenCalled();
    await controller.start();
    await flush();
    expect(manifest).toHaveBeenCalledTimes(1);
    expect(update.getState()).toMatchObject({ kind: "ready", latest: "9.0.0" });

    controller.session.goView("logs");
    expect(update.getState()).toEqual({ kind: "checking" });
    controller.session.goView("settings");
    await flush();
    expect(manifest).toHaveBeenCalledTimes(1);

    controller.session.goView("dashboard");
    await flush();
    expect(manifest).toHaveBeenCalledTimes(2);
    controller.session.logout();
    expect(update.getState()).toEqual({ kind: "checking" });
    controller.dispose();
  });
});

describe("a page made while the app runs (the window opened again)", () => {
  it("shows its first screen only once the core's state is in: the record, a running scan, the switch, the service", async () => {
    const waiting = new Map<string, () => void>();
    const answers: Record<string, unknown> = {
      read_session_token: "tok",
      "autostart.is_enabled": true,
      list_detections: [OPEN_DETECTION],
      list_quarantine: [],
      record_status: { openDetections: 1, quarantined: 0 },
      get_running_scans: [{ kind: "full", label: "Full scan", scanId: "old", current: 7, total: 9, file: "/f" }],
      get_realtime_enabled: false,
      get_service_status: { state: "unreachable" },
      get_realtime_catch_up: { active: false, checked: 0 },
      get_scan_schedule: new Error("no schedule"),
    };
    const fake = fakeBridge(answers);
    const invoke = fake.bridge.invoke.bind(fake.bridge) as unknown as (
      command: string,
      args?: Record<string, unknown>,
    ) => Promise<unknown>;
    // Every core answer waits until the test lets it through.
    fake.bridge.invoke = ((command: string, args?: Record<string, unknown>) =>
      new Promise<unknown>((resolve, reject) => {
        waiting.set(command, () => invoke(command, args).then(resolve, reject));
      })) as typeof fake.bridge.invoke;
    const { controller } = makeController({ bridge: fake.bridge, store: { halvorn_permissions_granted: "1" } });
    let atReady: Record<string, unknown> | null = null;
    controller.session.subscribe((s) => {
      if (s.ready && atReady === null) {
        const all = controller.getState();
        atReady = {
          scanId: all.scanId,
          status: all.status,
          progress: all.progress.current,
          threats: all.threats.length,
          realtime: all.realtimeEnabled,
          service: all.service.state,
        };
      }
    });
    const started = controller.start();
    await flush();
    for (const command of ["read_session_token", "list_detections", "list_quarantine", "get_running_scans"]) {
      waiting.get(command)?.();
      await flush();
      expect(controller.session.getState().ready, `ready after ${command} alone`).toBe(false);
    }
    for (const release of waiting.values()) release();
    await flush();
    for (const release of waiting.values()) release(); // the calls the first answers led to
    await started;
    expect(atReady).toEqual({
      scanId: "old",
      status: "scanning",
      progress: 7,
      threats: 1,
      realtime: false,
      service: "unreachable",
    });
    controller.dispose();
  });
});

describe("a notification click that made the page", () => {
  it.each([
    [{ target: "review" }, [OPEN_DETECTION], { screen: "antivirus_dashboard", threatReviewOpen: true }],
    [{ target: "dashboard" }, [OPEN_DETECTION], { screen: "antivirus_dashboard", threatReviewOpen: false }],
  ] as const)("heard before the first screen, %j opens once the page is ready", async (payload, record, expected) => {
    const fake = fakeBridge({
      read_session_token: "tok",
      "autostart.is_enabled": true,
      list_detections: record,
      list_quarantine: [],
    });
    const { controller } = makeController({ bridge: fake.bridge, store: { halvorn_permissions_granted: "1" } });
    const started = controller.start();
    fake.emit("notification_activated", payload);
    expect(controller.session.getState().ready).toBe(false);
    await started;
    await flush();
    expect(controller.getState()).toMatchObject(expected);
    controller.dispose();
  });
});
