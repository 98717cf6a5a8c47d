import { describe, expect, it } from "vitest";
import { arrivedAtMain, notificationClicked } from "../../../src/logic/session";

describe("a click on a notification", () => {
  it.each([
    ["antivirus_settings", { target: "review" }, null, { threatReviewOpen: true }, null],
    ["antivirus_logs", { target: "dashboard" }, null, { screen: "antivirus_dashboard" }, null],
    ["antivirus_logs", {}, "review", { screen: "antivirus_dashboard" }, null],
    // Signed out: it waits for the sign-in; a review asked for is not given up for a dashboard.
    ["onboarding_step3", { target: "review" }, null, {}, "review"],
    ["onboarding_step3", { target: "dashboard" }, "review", {}, "review"],
    ["onboarding_step1", "junk", null, {}, "dashboard"],
  ] as const)("on %s, %j (waiting %j)", (screen, payload, waiting, patch, after) => {
    expect(notificationClicked(screen, payload, waiting)).toEqual({ patch, waiting: after });
  });

  it("opens what waited once a main screen is reached", () => {
    expect(arrivedAtMain("review")).toEqual({ threatReviewOpen: true });
    expect(arrivedAtMain("dashboard")).toEqual({ screen: "antivirus_dashboard" });
    expect(arrivedAtMain(null)).toEqual({});
  });
});
