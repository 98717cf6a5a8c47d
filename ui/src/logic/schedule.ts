// What the dashboard says of the scheduled scan.

import type { ScheduledRun, ScheduleStatus } from "../state/types";
import { formatWhen } from "./format";

const when = (stamp: string, locale?: string): string => {
  const ms = Date.parse(stamp);
  return Number.isNaN(ms) ? stamp : formatWhen(new Date(ms), locale);
};

/** The outcome of the last scheduled scan: its threats, or the error of a failed one. */
export function lastRunResult(run: ScheduledRun): string {
  switch (run.result) {
    case "clean":
      return "No threats found";
    case "threats":
      return run.threats === 1 ? "1 threat found" : `${run.threats} threats found`;
    case "failed":
      return run.error !== undefined ? `Failed: ${run.error}` : "Failed";
    case "cancelled":
      return "Cancelled";
    case "interrupted":
      return "Interrupted: the app closed during the scan";
  }
}

export function lastRunText(state: ScheduleStatus, locale?: string): string {
  return state.last === undefined ? "None yet" : `${when(state.last.at, locale)} · ${lastRunResult(state.last)}`;
}

export function nextRunText(state: ScheduleStatus, locale?: string): string {
  return state.schedule.frequency === "off" || state.next === undefined ? "None" : when(state.next, locale);
}

/** Why a due or running scheduled scan is held; null when it is not. */
export function heldText(state: ScheduleStatus): string | null {
  if (state.status !== "waiting" && state.status !== "paused") return null;
  if (state.waitingFor === "user_scan") return "Waiting for your scan to finish";
  if (state.waitingFor === "battery") return "Paused while on battery";
  return null;
}
