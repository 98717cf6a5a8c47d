import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, makeController } from "../fakes";
import { OPEN_DETECTION, flush } from "./fixtures";

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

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
