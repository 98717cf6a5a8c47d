import { useState } from "preact/hooks";
import { WEEKDAYS } from "../../state/schedule";
import { useApp, useDomain } from "../../state/AppContext";
import type { ScanSchedule, ScheduleFrequency, Weekday } from "../../state/types";
import { Switch } from "../dashboard/Switch";

const FREQUENCIES: Array<[ScheduleFrequency, string]> = [
  ["off", "Off"],
  ["daily", "Every day"],
  ["weekly", "Every week"],
];

const dayName = (day: Weekday) => day.charAt(0).toUpperCase() + day.slice(1);

/**
 * The scan the core runs by itself. The form edits a copy: it shows the core's schedule until the
 * user changes something, and keeps the user's values when the core refuses them.
 */
export function ScheduledScan() {
  const { schedule: domain } = useApp();
  const { scanSchedule, scheduleSaving, scheduleError } = useDomain(domain);
  const [draft, setDraft] = useState<ScanSchedule | null>(null);
  if (scanSchedule === null) return null;
  const shown = draft ?? scanSchedule.schedule;
  const edit = (patch: Partial<ScanSchedule>) => setDraft({ ...shown, ...patch });
  const save = async () => {
    if (await domain.save(shown)) setDraft(null);
  };
  const errorOf = (field: keyof ScanSchedule | null) =>
    scheduleError !== null && scheduleError.field === field ? (
      <p class="sched-form__error" role="alert" data-testid={`schedule-error-${field ?? "save"}`}>
        {scheduleError.message}
      </p>
    ) : null;

  return (
    <section class="set-card" data-testid="schedule-settings">
      <div class="set-title">
        <img src="/settings/schedule.svg" alt="" width={20} height={20} />
        <span>Scheduled scan</span>
      </div>
      <p class="set-card__text">
        Halvorn Antivirus scans by itself while it is running, at low priority. A scan missed while the computer was off
        or asleep runs once soon after it starts again.
      </p>
      <div class="sched-form">
        <label class="sched-field">
          <span class="sched-field__label">Frequency</span>
          <select
            class="sched-field__input"
            data-testid="schedule-frequency"
            value={shown.frequency}
            onChange={(e) => edit({ frequency: e.currentTarget.value as ScheduleFrequency })}
          >
            {FREQUENCIES.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
          {errorOf("frequency")}
        </label>
        {shown.frequency === "weekly" && (
          <label class="sched-field">
            <span class="sched-field__label">Day</span>
            <select
              class="sched-field__input"
              data-testid="schedule-day"
              value={shown.day ?? ""}
              onChange={(e) => {
                const day = e.currentTarget.value as Weekday | "";
                if (day === "") {
                  const { day: _dropped, ...rest } = shown;
                  setDraft(rest);
                } else edit({ day });
              }}
            >
              {shown.day === undefined && <option value="">Choose a day</option>}
              {WEEKDAYS.map((day) => (
                <option key={day} value={day}>
                  {dayName(day)}
                </option>
              ))}
            </select>
            {errorOf("day")}
          </label>
        )}
        <label class="sched-field">
          <span class="sched-field__label">Time</span>
          <input
            type="time"
            class="sched-field__input"
            data-testid="schedule-time"
            value={shown.time}
            onChange={(e) => edit({ time: e.currentTarget.value })}
          />
          {errorOf("time")}
        </label>
        <div class="sched-field" role="radiogroup" aria-label="Scan">
          <span class="sched-field__label">Scan</span>
          <div class="sched-kind">
            {(["quick", "full"] as const).map((kind) => (
              <button
                key={kind}
                type="button"
                role="radio"
                aria-checked={shown.kind === kind}
                class={"sched-kind__option" + (shown.kind === kind ? " sched-kind__option--on" : "")}
                data-testid={`schedule-kind-${kind}`}
                onClick={() => edit({ kind })}
              >
                {kind === "quick" ? "Quick" : "Full"}
              </button>
            ))}
          </div>
          {errorOf("kind")}
        </div>
      </div>
      <div class="sched-switch">
        <span>Pause on battery</span>
        <Switch
          on={shown.pauseOnBattery}
          disabled={false}
          label="Pause on battery"
          testId="schedule-pause-on-battery"
          onClick={() => edit({ pauseOnBattery: !shown.pauseOnBattery })}
        />
      </div>
      {errorOf("pauseOnBattery")}
      <div class="sched-switch">
        <span>Notify when nothing is found</span>
        <Switch
          on={shown.notifyClean}
          disabled={false}
          label="Notify when nothing is found"
          testId="schedule-notify-clean"
          onClick={() => edit({ notifyClean: !shown.notifyClean })}
        />
      </div>
      {errorOf("notifyClean")}
      <div class="sched-save">
        {errorOf(null)}
        <button
          type="button"
          class="pill sched-save__button"
          data-testid="schedule-save"
          disabled={scheduleSaving || draft === null}
          onClick={() => void save()}
        >
          {scheduleSaving ? "Saving…" : "Save schedule"}
        </button>
      </div>
    </section>
  );
}
