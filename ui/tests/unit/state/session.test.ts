import { describe, expect, it, vi } from "vitest";
import {
  DASHBOARD_REFRESH_MS,
  FOLDER_ALERT_HEAD,
  FOLDER_ALERT_TAIL,
  PROBE_FAILED_ALERT,
  SESSION_READ_TIMEOUT_MS,
} from "../../../src/state/session";
import { Endpoints } from "../../../src/api/endpoints";
import { firstScreen } from "../../../src/state/firstScreen";
import { memorySessionStore } from "../../../src/state/storage";
import { fakeBridge, jsonResponse, makeController } from "../fakes";
import { LOG, OPEN_DETECTION, QUARANTINED, THREAT, flush, quietPage } from "./fixtures";

quietPage();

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

describe("signed out", () => {
  it("a notification clicked meanwhile opens its review right after the sign-in", async () => {
    const fake = fakeBridge({
      read_session_token: null,
      store_session_token: null,
      "autostart.is_enabled": true,
      list_detections: [OPEN_DETECTION],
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
    await controller.session.completeSignIn("tok");
    await flush();
    expect(controller.getState()).toMatchObject({ screen: "antivirus_dashboard", threatReviewOpen: true });
    // Asked once: a later sign-in opens nothing by itself.
    controller.threats.closeThreatReview();
    controller.session.logout();
    await controller.session.completeSignIn("tok2");
    expect(controller.getState().threatReviewOpen).toBe(false);
    controller.dispose();
  });
});

describe("onboarding flow", () => {
  it("NEXT stores the seen flag when leaving step 2", async () => {
    const { controller, store } = makeController({});
    await controller.start();
    controller.session.next();
    expect(controller.getState().screen).toBe("onboarding_step2");
    expect(store.getItem("halvorn_onboarding_seen")).toBeNull();
    controller.session.next();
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
      await controller.session.completeSignIn("tok-a");
      expect(controller.getState()).toMatchObject({ screen, sessionToken: "tok-a" });
      await expect(session.read()).resolves.toBe("tok-a");
      controller.dispose();
    }
  });

  it("ALLOW in preview mode opens the dashboard at once", async () => {
    const { controller, store } = makeController({ session: memorySessionStore("t") });
    await controller.start();
    expect(controller.getState().screen).toBe("onboarding_step4");
    await expect(controller.session.allow()).resolves.toBe(true);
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
    await expect(controller.session.allow()).resolves.toBe(false);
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
    await expect(controller.session.allow()).resolves.toBe(true);
    expect(fake.commands().includes("notification.request_permission")).toBe(asks);
    expect(store.getItem("halvorn_permissions_granted")).toBe("1");
    controller.dispose();
  });

  it("ALLOW counts a missing probe result as all readable", async () => {
    const fake = fakeBridge({ read_session_token: "t", "autostart.is_enabled": true, probe_fs_access: null });
    const { controller } = makeController({ bridge: fake.bridge });
    await controller.start();
    await expect(controller.session.allow()).resolves.toBe(true);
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
    controller.session.goView("settings");
    controller.session.logout();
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
    controller.session.logout();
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

    controller.session.logout();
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
    controller.session.logout();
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
    await controller.session.completeSignIn("fresh");
    await flush();
    const [url, init] = fetchImpl.mock.calls[0]!;
    expect(url).toBe("https://accounts.test" + Endpoints.dashboardHome);
    expect(init).toMatchObject({ method: "POST", body: "{}", headers: { Authorization: "Bearer fresh" } });
    controller.dispose();
  });
});
