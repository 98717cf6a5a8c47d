import { describe, expect, it } from "vitest";
import { heldText, lastRunText, nextRunText } from "../../../src/logic/schedule";
import type { ScanSchedule, ScheduleStatus } from "../../../src/state/types";
import { quietPage, startedController } from "./fixtures";

quietPage();

const DAILY: ScanSchedule = {
  frequency: "daily",
  time: "03:00",
  kind: "quick",
  pauseOnBattery: true,
  notifyClean: false,
};
const STATE: ScheduleStatus = {
  schedule: DAILY,
  status: "idle",
  next: "2026-12-17T03:00:00Z",
  last: { at: "2026-12-16T03:00:00Z", result: "threats", threats: 2 },
};
const TIME_REFUSED = new Error(
  'invalid args `time` for command `set_scan_schedule`: expected a time of day as "HH:MM" (00:00 to 23:59)',
);

async function started(answers: Record<string, unknown>) {
  const { fake, controller } = await startedController(answers);
  return { fake, controller, schedule: controller.schedule };
}

describe("schedule state", () => {
  it("takes the core's state at start and from its events; ignores malformed ones", async () => {
    const { fake, controller, schedule } = await started({ get_scan_schedule: STATE });
    expect(schedule.getState().scanSchedule).toEqual(STATE);
    const waiting = { ...STATE, status: "waiting", waitingFor: "user_scan" };
    fake.emit("scan_schedule", waiting);
    expect(schedule.getState().scanSchedule).toEqual(waiting);
    for (const bad of [
      null,
      { ...STATE, status: "sleeping" },
      { ...STATE, schedule: { ...DAILY, frequency: "hourly" } },
      { ...STATE, schedule: { ...DAILY, pauseOnBattery: "yes" } },
      { status: "idle" },
    ]) {
      fake.emit("scan_schedule", bad);
    }
    expect(schedule.getState().scanSchedule).toEqual(waiting);
    controller.dispose();
  });

  it("a core without the schedule leaves it unknown", async () => {
    const { controller, schedule } = await started({});
    expect(schedule.getState().scanSchedule).toBeNull();
    controller.dispose();
  });

  it("saves through the core and takes its reply as the new state", async () => {
    const weekly: ScanSchedule = { ...DAILY, frequency: "weekly", day: "sunday", time: "21:30", kind: "full" };
    const { fake, controller, schedule } = await started({
      get_scan_schedule: STATE,
      set_scan_schedule: (args: Record<string, unknown>) => ({
        ...STATE,
        schedule: args,
        next: "2026-12-20T21:30:00Z",
      }),
    });
    expect(await schedule.save(weekly)).toBe(true);
    expect(fake.calls.find((c) => c.command === "set_scan_schedule")?.args).toEqual(weekly);
    expect(schedule.getState()).toMatchObject({
      scanSchedule: { schedule: weekly, next: "2026-12-20T21:30:00Z" },
      scheduleSaving: false,
      scheduleError: null,
    });
    controller.dispose();
  });

  it("a refusal is kept with the field it names, and the state stays the core's", async () => {
    const cases: Array<[string, Error, { field: string | null; message: string }]> = [
      ["a bad time", TIME_REFUSED, { field: "time", message: 'Expected a time of day as "HH:MM" (00:00 to 23:59)' }],
      [
        "an unwritable file",
        new Error("cannot write the settings file"),
        { field: null, message: "cannot write the settings file" },
      ],
      [
        "a member the page does not have",
        new Error("invalid args `colour` for command `set_scan_schedule`: unknown"),
        { field: null, message: "invalid args `colour` for command `set_scan_schedule`: unknown" },
      ],
    ];
    for (const [name, refusal, shown] of cases) {
      const { controller, schedule } = await started({ get_scan_schedule: STATE, set_scan_schedule: refusal });
      expect(await schedule.save({ ...DAILY, time: "25:00" }), name).toBe(false);
      expect(schedule.getState(), name).toEqual({ scanSchedule: STATE, scheduleSaving: false, scheduleError: shown });
      controller.dispose();
    }
  });

  it("a weekly scan needs a day: refused on the page, nothing sent", async () => {
    const { fake, controller, schedule } = await started({ get_scan_schedule: STATE, set_scan_schedule: STATE });
    expect(await schedule.save({ ...DAILY, frequency: "weekly" })).toBe(false);
    expect(fake.commands()).not.toContain("set_scan_schedule");
    expect(schedule.getState().scheduleError).toEqual({ field: "day", message: "Choose the day of the weekly scan." });
    expect(schedule.getState().scanSchedule).toEqual(STATE);
    controller.dispose();
  });
});

describe("schedule text", () => {
  it("says the last run's result, the next run, and why a run is held", () => {
    const cases: Array<[string, ScheduleStatus, string, string, string | null]> = [
      ["threats", STATE, "2 threats found", "Dec", null],
      [
        "failed",
        { ...STATE, last: { at: STATE.last!.at, result: "failed", threats: 0, error: "service unreachable" } },
        "Failed: service unreachable",
        "Dec",
        null,
      ],
      ["off, never run", { schedule: { ...DAILY, frequency: "off" }, status: "off" }, "None yet", "None", null],
      [
        "waiting for the user's scan",
        { ...STATE, status: "waiting", waitingFor: "user_scan" },
        "2 threats",
        "Dec",
        "Waiting for your scan to finish",
      ],
      [
        "paused on battery",
        { ...STATE, status: "paused", waitingFor: "battery" },
        "2 threats",
        "Dec",
        "Paused while on battery",
      ],
    ];
    for (const [name, state, last, next, held] of cases) {
      expect(lastRunText(state, "en-GB"), name).toContain(last);
      expect(nextRunText(state, "en-GB"), name).toContain(next);
      expect(heldText(state), name).toBe(held);
    }
  });
});
