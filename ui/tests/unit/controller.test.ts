import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  DASHBOARD_REFRESH_MS,
  FOLDER_ALERT_HEAD,
  FOLDER_ALERT_TAIL,
  PROBE_FAILED_ALERT,
  SESSION_READ_TIMEOUT_MS,
} from "../../src/state/controller";
import { PROTECTED_FOLDERS } from "../../src/logic/scan";
import { Endpoints } from "../../src/api/endpoints";
import { firstScreen } from "../../src/state/firstScreen";
import { memorySessionStore } from "../../src/state/storage";
import { fakeBridge, jsonResponse, makeController, noLogic } from "./fakes";

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const flush = () => new Promise((r) => setTimeout(r, 0));

const LOG = { id: 1, timestamp: "2025-01-02 03:04", scan_type: "realtime", result: "clean", details: "d" };
const THREAT = {
  id: 1,
  fileName: "a.exe",
  filePath: "/home/u/a.exe",
  detection: "Eicar",
  recommendedAction: "delete",
  detectedAt: "2025-01-02T03:04:05.000Z",
  source: "full_scan",
  status: "active",
};
const QUARANTINED = {
  id: 1,
  fileName: "a",
  originalPath: "/home/u/a",
  quarantinedAt: "2025-01-02 03:05",
  detection: "Eicar",
  source: "realtime",
};

describe("first screen", () => {
  it.each([
    ["tok", "1", null, "antivirus_dashboard"],
    ["tok", "1", "1", "antivirus_dashboard"],
    ["tok", null, "1", "onboarding_step4"],
    ["tok", "0", null, "onboarding_step4"],
    [null, "1", "1", "onboarding_step3"],
    [null, null, "1", "onboarding_step3"],
    [null, "1", null, "onboarding_step1"],
    ["", "1", null, "onboarding_step1"],
  ])("token %j, permissions %j, seen %j → %s", (token, granted, seen, screen) => {
    expect(firstScreen(token, granted, seen)).toBe(screen);
  });

  it("reads the token through the bridge before deciding", async () => {
    const { bridge } = fakeBridge({
      read_session_token: "tok",
      "autostart.is_enabled": true,
      get_realtime_enabled: true,
    });
    const { controller } = makeController({ bridge, store: { halvorn_permissions_granted: "1" } });
    expect(controller.getState().ready).toBe(false);
    await controller.start();
    expect(controller.getState()).toMatchObject({ ready: true, screen: "antivirus_dashboard", sessionToken: "tok" });
    controller.dispose();
  });

  it("starts signed out, with a line in the log, when the credential store does not answer", async () => {
    vi.useFakeTimers();
    const { bridge } = fakeBridge({ "autostart.is_enabled": true, get_realtime_enabled: true });
    bridge.invoke = ((command: string) =>
      command === "read_session_token" ? new Promise(() => {}) : Promise.resolve(true)) as typeof bridge.invoke;
    const { controller } = makeController({ bridge, store: { halvorn_permissions_granted: "1" } });
    const started = controller.start();
    await vi.advanceTimersByTimeAsync(SESSION_READ_TIMEOUT_MS - 1);
    expect(controller.getState().ready).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await started;
    expect(controller.getState()).toMatchObject({ ready: true, screen: "onboarding_step1", sessionToken: null });
    expect(console.error).toHaveBeenCalledWith("The credential store did not answer within 5 s; starting signed out.");
    controller.dispose();
  });

  it("treats a failing credential store as no session", async () => {
    const { bridge } = fakeBridge({ read_session_token: new Error("no keyring"), "autostart.is_enabled": true });
    const { controller } = makeController({ bridge, store: { halvorn_onboarding_seen: "1" } });
    await controller.start();
    expect(controller.getState().screen).toBe("onboarding_step3");
    controller.dispose();
  });
});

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
    controller.setState({ logs: [entry] });
    expect(setItem.mock.calls).toEqual([["halvorn_logs", JSON.stringify([entry])]]);
    controller.setState({ status: "scanning" });
    expect(setItem).toHaveBeenCalledTimes(1);
  });
});

describe("start-up actions with the bridge", () => {
  it("enables autostart when off, takes the real-time flag and subscribes to the events", async () => {
    const logic = noLogic();
    const fake = fakeBridge({
      read_session_token: null,
      "autostart.is_enabled": false,
      "autostart.enable": null,
      get_realtime_enabled: false,
    });
    const { controller } = makeController({ bridge: fake.bridge, logic });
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

    fake.emit("scan_progress", { current: 1, total: 2, file: "/f" });
    fake.emit("scan_finished", { threats: [] });
    fake.emit("realtime_threat_detected", { threats: [["E", "/x"]] });
    expect(logic.onScanProgress).toHaveBeenCalledWith(controller.ctx, { current: 1, total: 2, file: "/f" });
    expect(logic.onScanFinished).toHaveBeenCalledTimes(1);
    expect(logic.onRealtimeThreat).toHaveBeenCalledTimes(1);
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
    await controller.setStartAtLogin(false);
    expect(store.getItem("halvorn_start_at_login")).toBe("0");
    expect(controller.getState().startAtLogin).toBe(false);
    expect(fake.commands()).toContain("autostart.disable");

    refuse = true;
    await controller.setStartAtLogin(true);
    expect(fake.commands().at(-1)).toBe("autostart.enable");
    expect(controller.getState().startAtLogin).toBe(false);
    expect(store.getItem("halvorn_start_at_login")).toBe("0");
    controller.dispose();
  });
});

describe("service state and notification clicks", () => {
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

  const OPEN = {
    id: 3,
    path: "/home/u/Downloads/halvorn-test.bin",
    fileName: "halvorn-test.bin",
    detectionName: "Halvorn.Test.FileNameRule",
    source: "realtime",
    detectedAt: "2026-01-02T03:04:05Z",
    state: "open",
  };
  it.each([
    ["antivirus_settings", { target: "review" }, [OPEN], { screen: "antivirus_settings", threatReviewOpen: true }],
    // The threat was dealt with since: the record has none open, so the dashboard opens.
    [
      "antivirus_settings",
      { target: "review" },
      [{ ...OPEN, state: "quarantined" }],
      { screen: "antivirus_dashboard", threatReviewOpen: false },
    ],
    ["antivirus_logs", { target: "dashboard" }, [OPEN], { screen: "antivirus_dashboard", threatReviewOpen: false }],
    ["antivirus_logs", {}, [], { screen: "antivirus_dashboard", threatReviewOpen: false }],
    // Before sign-in there is no review or dashboard to open.
    ["onboarding_step3", { target: "review" }, [OPEN], { screen: "onboarding_step3", threatReviewOpen: false }],
  ] as const)("on %s, notification_activated %j with the record %j", async (screen, payload, record, expected) => {
    const fake = fakeBridge({
      read_session_token: null,
      "autostart.is_enabled": true,
      list_detections: record,
      list_quarantine: [],
    });
    const { controller } = makeController({ bridge: fake.bridge });
    await controller.start();
    controller.setState({ screen });
    fake.emit("notification_activated", payload);
    await flush();
    expect(controller.getState()).toMatchObject(expected);
    controller.dispose();
  });
});

describe("signed out", () => {
  it("a notification clicked meanwhile opens its review right after the sign-in", async () => {
    const fake = fakeBridge({
      read_session_token: null,
      store_session_token: null,
      "autostart.is_enabled": true,
      list_detections: [
        {
          id: 3,
          path: "/home/u/Downloads/halvorn-test.bin",
          fileName: "halvorn-test.bin",
          detectionName: "Halvorn.Test.FileNameRule",
          source: "realtime",
          detectedAt: "2026-01-02T03:04:05Z",
          state: "open",
        },
      ],
      list_quarantine: [],
    });
    const { controller } = makeController({
      bridge: fake.bridge,
      store: { halvorn_onboarding_seen: "1", halvorn_permissions_granted: "1" },
    });
    await controller.start();
    expect(controller.getState().screen).toBe("onboarding_step3");
    fake.emit("notification_activated", { target: "review" });
    fake.emit("notification_activated", { target: "dashboard" });
    expect(controller.getState().threatReviewOpen).toBe(false);
    await controller.completeSignIn("tok");
    await flush();
    expect(controller.getState()).toMatchObject({ screen: "antivirus_dashboard", threatReviewOpen: true });
    // Asked once: a later sign-in opens nothing by itself.
    controller.closeThreatReview();
    controller.logout();
    await controller.completeSignIn("tok2");
    expect(controller.getState().threatReviewOpen).toBe(false);
    controller.dispose();
  });
});

describe("onboarding flow", () => {
  it("NEXT stores the seen flag when leaving step 2", async () => {
    const { controller, store } = makeController({});
    await controller.start();
    controller.next();
    expect(controller.getState().screen).toBe("onboarding_step2");
    expect(store.getItem("halvorn_onboarding_seen")).toBeNull();
    controller.next();
    expect(controller.getState().screen).toBe("onboarding_step3");
    expect(store.getItem("halvorn_onboarding_seen")).toBe("1");
  });

  it("sign-in completion stores the token and opens step 4 or the dashboard", async () => {
    for (const [granted, screen] of [
      [null, "onboarding_step4"],
      ["1", "antivirus_dashboard"],
    ] as const) {
      const session = memorySessionStore();
      const { controller } = makeController({
        session,
        store: granted ? { halvorn_permissions_granted: granted } : {},
      });
      await controller.start();
      await controller.completeSignIn("tok-a");
      expect(controller.getState()).toMatchObject({ screen, sessionToken: "tok-a" });
      await expect(session.read()).resolves.toBe("tok-a");
      controller.dispose();
    }
  });

  it("ALLOW in preview mode opens the dashboard at once", async () => {
    const { controller, store } = makeController({ session: memorySessionStore("t") });
    await controller.start();
    expect(controller.getState().screen).toBe("onboarding_step4");
    await expect(controller.allow()).resolves.toBe(true);
    expect(controller.getState().screen).toBe("antivirus_dashboard");
    expect(store.getItem("halvorn_permissions_granted")).toBe("1");
    controller.dispose();
  });

  const records = (desktopOk: boolean, error: string | null = "Permission denied (os error 13)") => [
    { label: "Downloads", path: "/home/u/Downloads", ok: true, error: null },
    { label: "Documents", path: "/home/u/Documents", ok: true, error: null },
    { label: "Desktop", path: "/home/u/Desktop", ok: desktopOk, error: desktopOk ? null : error },
  ];

  it.each([
    [
      "an unreadable Desktop",
      records(false),
      FOLDER_ALERT_HEAD + "\n\nDesktop: /home/u/Desktop\nPermission denied (os error 13)\n\n" + FOLDER_ALERT_TAIL,
    ],
    [
      "an unreadable Desktop without error text",
      records(false, null),
      FOLDER_ALERT_HEAD + "\n\nDesktop: /home/u/Desktop\nblocked\n\n" + FOLDER_ALERT_TAIL,
    ],
    ["a failing probe", new Error("probe exploded"), PROBE_FAILED_ALERT],
  ])("ALLOW with %s alerts and stays on step 4", async (_name, answer, alertText) => {
    const alert = vi.fn();
    const fake = fakeBridge({
      read_session_token: "t",
      "autostart.is_enabled": true,
      get_realtime_enabled: true,
      "notification.permission": "granted",
      probe_fs_access: answer,
    });
    const { controller, store } = makeController({ bridge: fake.bridge, alert });
    await controller.start();
    await expect(controller.allow()).resolves.toBe(false);
    expect(alert.mock.calls).toEqual([[alertText]]);
    expect(controller.getState().screen).toBe("onboarding_step4");
    expect(store.getItem("halvorn_permissions_granted")).toBeNull();
    controller.dispose();
  });

  it.each([
    ["default", true],
    ["granted", false],
    ["denied", false],
  ])("ALLOW with notification permission %s asks again: %s", async (permission, asks) => {
    const fake = fakeBridge({
      read_session_token: "t",
      "autostart.is_enabled": true,
      get_realtime_enabled: true,
      "notification.permission": permission,
      "notification.request_permission": "denied",
      probe_fs_access: records(true),
    });
    const { controller, store } = makeController({ bridge: fake.bridge });
    await controller.start();
    await expect(controller.allow()).resolves.toBe(true);
    expect(fake.commands().includes("notification.request_permission")).toBe(asks);
    expect(store.getItem("halvorn_permissions_granted")).toBe("1");
    controller.dispose();
  });

  it("ALLOW counts a missing probe result as all readable", async () => {
    const fake = fakeBridge({ read_session_token: "t", "autostart.is_enabled": true, probe_fs_access: null });
    const { controller } = makeController({ bridge: fake.bridge });
    await controller.start();
    await expect(controller.allow()).resolves.toBe(true);
    controller.dispose();
  });
});

describe("log-out", () => {
  it("ends the session and keeps the lists and the seen flag", async () => {
    const fake = fakeBridge({
      read_session_token: "tok",
      delete_session_token: null,
      "autostart.is_enabled": true,
      get_realtime_enabled: true,
    });
    const lists = {
      halvorn_logs: JSON.stringify([LOG]),
      halvorn_threats: JSON.stringify([THREAT]),
      halvorn_quarantine: JSON.stringify([QUARANTINED]),
    };
    const {
      controller,
      store,
      fetch: fetchImpl,
    } = makeController({
      bridge: fake.bridge,
      store: {
        ...lists,
        halvorn_onboarding_seen: "1",
        halvorn_permissions_granted: "1",
        halvorn_dashboard: '{"user":{"email":"a@b.c"}}',
        halvorn_user: "{}",
        halvorn_subscription_id: "5",
      },
    });
    await controller.start();
    controller.goView("settings");
    controller.logout();
    await flush();
    expect(fake.commands()).toContain("delete_session_token");
    // The account service is told with the ending session's token.
    const [url, init] = vi.mocked(fetchImpl).mock.calls.at(-1) as [string, RequestInit];
    expect(url).toBe("https://accounts.test" + Endpoints.logout);
    expect(init).toMatchObject({ method: "POST", headers: { Authorization: "Bearer tok" } });
    // Back at the sign-in step: this device's onboarding and folder access stay done.
    expect(controller.getState()).toMatchObject({ screen: "onboarding_step3", sessionToken: null, dashboard: null });
    expect(store.dump()).toEqual({ ...lists, halvorn_onboarding_seen: "1", halvorn_permissions_granted: "1" });
    expect(controller.getState().logs).toHaveLength(1);
    controller.dispose();
  });

  it.each([
    ["the service refuses", () => Promise.resolve(jsonResponse(500, { message: "down" }))],
    ["the service cannot be reached", () => Promise.reject(new TypeError("Failed to fetch"))],
  ])("signs out locally when %s, and no console line carries the token", async (_name, answer) => {
    const fake = fakeBridge({
      read_session_token: "secret-tok",
      delete_session_token: null,
      "autostart.is_enabled": true,
    });
    const fetchImpl = vi.fn(answer);
    const logged: unknown[][] = [];
    vi.mocked(console.error).mockImplementation((...a) => void logged.push(a));
    vi.mocked(console.log).mockImplementation((...a) => void logged.push(a));
    const { controller } = makeController({
      bridge: fake.bridge,
      fetch: fetchImpl as unknown as typeof fetch,
      store: { halvorn_permissions_granted: "1" },
    });
    await controller.start();
    controller.logout();
    await flush();
    await flush();
    expect(controller.getState()).toMatchObject({ screen: "onboarding_step3", sessionToken: null });
    expect(fake.commands()).toContain("delete_session_token");
    expect(console.error).toHaveBeenCalledWith("Log-out request failed:", expect.any(String));
    expect(JSON.stringify(logged)).not.toContain("secret-tok");
    controller.dispose();
  });
});

describe("dashboard-home refresh", () => {
  it("fetches at once and every 30 minutes, and stops at log-out", async () => {
    vi.useFakeTimers();
    const fetchImpl = vi.fn(() => Promise.resolve(jsonResponse(200, { user: { email: "a@b.c" } })));
    const { controller, store } = makeController({ fetch: fetchImpl, session: memorySessionStore("tok") });
    await controller.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(fetchImpl).toHaveBeenCalledTimes(1);
    expect(controller.getState().dashboard).toEqual({ user: { email: "a@b.c" } });
    expect(store.getItem("halvorn_dashboard")).toBe('{"user":{"email":"a@b.c"}}');

    await vi.advanceTimersByTimeAsync(DASHBOARD_REFRESH_MS - 1);
    expect(fetchImpl).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchImpl).toHaveBeenCalledTimes(2);

    controller.logout();
    await vi.advanceTimersByTimeAsync(3 * DASHBOARD_REFRESH_MS);
    const homeCalls = (fetchImpl.mock.calls as unknown as Array<[string]>).filter(([url]) =>
      url.endsWith(Endpoints.dashboardHome),
    );
    expect(homeCalls).toHaveLength(2);
    controller.dispose();
  });

  it("drops an answer that arrives after log-out", async () => {
    let answer: (r: Response) => void = () => {};
    const fetchImpl = vi.fn(() => new Promise<Response>((r) => (answer = r)));
    const { controller, store } = makeController({ fetch: fetchImpl, session: memorySessionStore("tok") });
    await controller.start();
    controller.logout();
    answer(jsonResponse(200, { user: { email: "late@b.c" } }));
    await flush();
    expect(controller.getState().dashboard).toBeNull();
    expect(store.getItem("halvorn_dashboard")).toBeNull();
    controller.dispose();
  });

  it("keeps the previous record on failure and does not end the session", async () => {
    const fetchImpl = vi.fn(() => Promise.resolve(jsonResponse(401, { response_message: "expired" })));
    const { controller } = makeController({
      fetch: fetchImpl,
      session: memorySessionStore("tok"),
      store: { halvorn_dashboard: '{"user":{"email":"old@b.c"}}', halvorn_permissions_granted: "1" },
    });
    await controller.start();
    await flush();
    expect(controller.getState()).toMatchObject({
      dashboard: { user: { email: "old@b.c" } },
      sessionToken: "tok",
      screen: "antivirus_dashboard",
    });
    expect(console.error).toHaveBeenCalledWith("Failed to fetch dashboard", "expired");
    controller.dispose();
  });

  it("sends the bearer token of the new session after a sign-in", async () => {
    const fetchImpl = vi.fn((_u: string, _i: RequestInit) => Promise.resolve(jsonResponse(200, {})));
    const { controller } = makeController({ fetch: fetchImpl as unknown as typeof fetch });
    await controller.start();
    expect(fetchImpl).not.toHaveBeenCalled();
    await controller.completeSignIn("fresh");
    await flush();
    const [url, init] = fetchImpl.mock.calls[0]!;
    expect(url).toBe("https://accounts.test" + Endpoints.dashboardHome);
    expect(init).toMatchObject({ method: "POST", body: "{}", headers: { Authorization: "Bearer fresh" } });
    controller.dispose();
  });
});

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
    await controller.chooseFolderAndScan();
    expect(calls.filter((c) => c.command === "dialog.choose_folder").map((c) => c.args)).toEqual([
      { title: "Choose a folder to scan" },
    ]);
    expect(vi.mocked(logic.startScan).mock.calls.map((c) => c.slice(1))).toEqual(scans);
    expect(controller.getState()).toMatchObject({ choosingFolder: false, chooserError });
  });

  it("the scan of what the limits left out is the protected folders', without a folder the page names", async () => {
    const { bridge, commands } = fakeBridge({});
    const logic = noLogic();
    await makeController({ bridge, logic }).controller.scanWithoutLimits();
    expect(vi.mocked(logic.startScan).mock.calls.map((c) => c.slice(1))).toEqual([["folder", PROTECTED_FOLDERS]]);
    expect(commands()).not.toContain("probe_fs_access");
  });
});
