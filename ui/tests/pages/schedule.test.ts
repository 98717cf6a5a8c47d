import { describe, expect, it } from "vitest";
import { usePageFixture } from "./fixture";
import { argsOf, goTo, openMain, text, waitForCalls } from "./dashboard-helpers";

const { open } = usePageFixture();

const DAILY = { frequency: "daily", time: "03:00", kind: "quick", pauseOnBattery: true, notifyClean: false };
const STATE = {
  schedule: DAILY,
  status: "idle",
  next: "2026-12-17T12:00:00Z",
  last: { at: "2026-12-16T12:00:00Z", result: "failed", threats: 0, error: "could not verify results" },
};

describe("scheduled scan", () => {
  it("the dashboard shows the last and next run, and why a due run waits", async () => {
    const { page, mock } = await openMain(open, { answers: { get_scan_schedule: STATE } });
    await page.getByTestId("schedule-card").waitFor();
    expect(await text(page, "schedule-last")).toMatch(/16 Dec 2026.*Failed: could not verify results/);
    expect(await text(page, "schedule-next")).toMatch(/17 Dec 2026/);
    expect(await page.getByTestId("schedule-held").count()).toBe(0);

    await mock.emit(page, "scan_schedule", { ...STATE, status: "waiting", waitingFor: "user_scan" });
    expect(await text(page, "schedule-held")).toBe("Waiting for your scan to finish");
    await mock.emit(page, "scan_schedule", {
      schedule: { ...DAILY, frequency: "off" },
      status: "off",
      last: { at: "2026-12-16T12:00:00Z", result: "threats", threats: 3 },
    });
    await page.getByText("3 threats found", { exact: false }).waitFor();
    expect(await text(page, "schedule-next")).toBe("None");
  });

  it("settings: weekly shows a day; a refused time is shown beside it and the form keeps the values", async () => {
    let refuse = true;
    const { page, mock } = await openMain(open, {
      answers: {
        get_scan_schedule: STATE,
        set_scan_schedule: (args: Record<string, unknown>) =>
          refuse
            ? new Error('invalid args `time` for command `set_scan_schedule`: expected a time of day as "HH:MM"')
            : { ...STATE, schedule: args, next: "2026-12-20T12:00:00Z" },
      },
    });
    await goTo(page, "SETTINGS");
    const section = page.getByTestId("schedule-settings");
    await section.waitFor();
    expect(await page.getByTestId("schedule-day").count()).toBe(0);
    await page.getByTestId("schedule-frequency").selectOption("weekly");
    await page.getByTestId("schedule-day").selectOption("sunday");
    await page.getByTestId("schedule-time").fill("21:30");
    await page.getByTestId("schedule-kind-full").click();
    await page.getByTestId("schedule-notify-clean").click();

    await page.getByTestId("schedule-save").click();
    await waitForCalls(mock, "set_scan_schedule");
    const sent = {
      frequency: "weekly",
      day: "sunday",
      time: "21:30",
      kind: "full",
      pauseOnBattery: true,
      notifyClean: true,
    };
    expect(argsOf(mock, "set_scan_schedule")[0]).toEqual(sent);
    expect(await text(page, "schedule-error-time")).toBe('Expected a time of day as "HH:MM"');
    // Nothing else changes: the user's values stay for a correction, the dashboard keeps the core's.
    expect(await page.getByTestId("schedule-day").inputValue()).toBe("sunday");
    expect(await page.getByTestId("schedule-time").inputValue()).toBe("21:30");

    refuse = false;
    await page.getByTestId("schedule-save").click();
    await waitForCalls(mock, "set_scan_schedule", 2);
    await page.getByTestId("schedule-error-time").waitFor({ state: "detached" });
    expect(await page.getByTestId("schedule-save").isDisabled()).toBe(true);
    await goTo(page, "DASHBOARD");
    expect(await text(page, "schedule-next")).toMatch(/20 Dec 2026/);
  });
});

describe("removable drives", () => {
  it("settings: the core's choice is shown; a pick is stored through the core, a refusal shown", async () => {
    let refuse = false;
    const { page, mock } = await openMain(open, {
      answers: {
        get_removable_drives: { mode: "offer" },
        set_removable_drives: (args: Record<string, unknown>) =>
          refuse ? new Error("set_removable_drives: the settings file could not be written") : { mode: args["mode"] },
      },
    });
    await goTo(page, "SETTINGS");
    await page.getByTestId("drive-settings").waitFor();
    expect(await page.getByTestId("drive-scan-offer").getAttribute("aria-checked")).toBe("true");
    expect(await text(page, "drive-scan-text")).toMatch(/nothing on it is read unless you choose to/);

    await page.getByTestId("drive-scan-scan").click();
    await waitForCalls(mock, "set_removable_drives");
    expect(argsOf(mock, "set_removable_drives")[0]).toEqual({ mode: "scan" });
    await page.locator("[data-testid=drive-scan-scan][aria-checked=true]").waitFor();

    refuse = true;
    await page.getByTestId("drive-scan-off").click();
    await waitForCalls(mock, "set_removable_drives", 2);
    expect(await text(page, "drive-scan-error")).toBe("set_removable_drives: the settings file could not be written");
    expect(await page.getByTestId("drive-scan-scan").getAttribute("aria-checked")).toBe("true");
  });
});
