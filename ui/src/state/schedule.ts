// The schedule domain: the scan the core runs by itself. The core owns the schedule and its
// runs; the page shows the state it sends and asks it to change the schedule. A domain of its
// own rather than a part of settings: the dashboard shows it too, and the core's events about
// it should wake neither the real-time switch nor the login item.

import { Commands, Events, type Bridge } from "../bridge";
import type { Store } from "./store";
import type { ScanSchedule, ScheduleError, ScheduledRun, ScheduleState, ScheduleStatus, Weekday } from "./types";

export const WEEKDAYS: readonly Weekday[] = [
  "monday",
  "tuesday",
  "wednesday",
  "thursday",
  "friday",
  "saturday",
  "sunday",
];

const FIELDS: ReadonlyArray<keyof ScanSchedule> = ["frequency", "day", "time", "kind", "pauseOnBattery", "notifyClean"];

export class ScheduleController {
  constructor(
    readonly store: Store<ScheduleState>,
    private readonly bridge: Bridge,
  ) {}

  getState(): ScheduleState {
    return this.store.getState();
  }

  subscribe(listener: (state: ScheduleState) => void): () => void {
    return this.store.subscribe(listener);
  }

  /** Hears the core's schedule state for the page's life; returns what stops hearing it. */
  listen(): () => void {
    return this.bridge.listen(Events.scanSchedule, (p) => this.apply(p));
  }

  /** Asks the core once; an older core without the command leaves the schedule unknown. */
  async load(): Promise<void> {
    try {
      this.apply(await this.bridge.invoke<unknown>(Commands.getScanSchedule));
    } catch {
      // Nothing is claimed about a schedule the core does not report.
    }
  }

  /**
   * Asks the core to run `schedule` from now on. A refusal is kept with the member it names, and
   * the state stays the core's last: the form keeps what the user typed so it can be corrected.
   */
  async save(schedule: ScanSchedule): Promise<boolean> {
    if (schedule.frequency === "weekly" && schedule.day === undefined) {
      this.store.setState({ scheduleError: { field: "day", message: "Choose the day of the weekly scan." } });
      return false;
    }
    this.store.setState({ scheduleSaving: true, scheduleError: null });
    try {
      const reply = await this.bridge.invoke<unknown>(Commands.setScanSchedule, { ...schedule });
      this.store.setState({ scheduleSaving: false });
      this.apply(reply);
      return true;
    } catch (err) {
      this.store.setState({ scheduleSaving: false, scheduleError: refusal(err) });
      return false;
    }
  }

  private apply(payload: unknown): void {
    const state = parseStatus(payload);
    if (state !== null) this.store.setState({ scanSchedule: state });
  }
}

/** The core names a bad member as "invalid args `time` for command …: why"; keep the member and the why. */
export function refusal(err: unknown): ScheduleError {
  const text = err instanceof Error ? err.message : String(err);
  const m = /^invalid args `([A-Za-z]+)`[^:]*:\s*(.+)$/s.exec(text);
  const field = FIELDS.find((f) => f === m?.[1]) ?? null;
  if (m === null || field === null) return { field: null, message: text };
  const why = m[2] ?? "";
  return { field, message: why.charAt(0).toUpperCase() + why.slice(1) };
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;

function parseSchedule(v: unknown): ScanSchedule | null {
  if (!isObject(v)) return null;
  const { frequency, day, time, kind, pauseOnBattery, notifyClean } = v;
  if (frequency !== "off" && frequency !== "daily" && frequency !== "weekly") return null;
  if (typeof time !== "string" || (kind !== "quick" && kind !== "full")) return null;
  if (typeof pauseOnBattery !== "boolean" || typeof notifyClean !== "boolean") return null;
  const schedule: ScanSchedule = { frequency, time, kind, pauseOnBattery, notifyClean };
  if (WEEKDAYS.includes(day as Weekday)) schedule.day = day as Weekday;
  return schedule;
}

function parseRun(v: unknown): ScheduledRun | undefined {
  if (!isObject(v)) return undefined;
  const { at, result, threats, error } = v;
  const results = ["clean", "threats", "failed", "cancelled", "interrupted"];
  if (typeof at !== "string" || !results.includes(result as string)) return undefined;
  const run: ScheduledRun = {
    at,
    result: result as ScheduledRun["result"],
    threats: typeof threats === "number" && threats >= 0 ? threats : 0,
  };
  if (typeof error === "string" && error !== "") run.error = error;
  return run;
}

/** The core's state, or null when it is not of the documented form (then it is ignored). */
export function parseStatus(payload: unknown): ScheduleStatus | null {
  if (!isObject(payload)) return null;
  const schedule = parseSchedule(payload["schedule"]);
  const { status, waitingFor, next } = payload;
  const statuses = ["off", "idle", "waiting", "running", "paused"];
  if (schedule === null || !statuses.includes(status as string)) return null;
  const state: ScheduleStatus = { schedule, status: status as ScheduleStatus["status"] };
  if (waitingFor === "user_scan" || waitingFor === "battery") state.waitingFor = waitingFor;
  if (typeof next === "string") state.next = next;
  const last = parseRun(payload["last"]);
  if (last !== undefined) state.last = last;
  return state;
}
