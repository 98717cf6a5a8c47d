import { useApp, useDomain } from "../../state/AppContext";
import type { DriveScanMode } from "../../state/types";

const CHOICES: Array<[DriveScanMode, string, string]> = [
  ["off", "Off", "Drives are left alone: nothing on them is read."],
  ["offer", "Ask", "A notification offers to scan the drive; nothing on it is read unless you choose to."],
  ["scan", "Scan at once", "Every file on the drive is checked as soon as it is connected."],
];

/** What the core does when a USB stick or another removable drive is connected. */
export function RemovableDrives() {
  const { settings } = useApp();
  const { driveScan, driveScanError } = useDomain(settings);
  if (driveScan === null) return null;
  const chosen = CHOICES.find(([mode]) => mode === driveScan);
  return (
    <section class="set-card" data-testid="drive-settings">
      <div class="set-title">
        <img src="/settings/drives.svg" alt="" width={20} height={20} />
        <span>Removable drives</span>
      </div>
      <p class="set-card__text">
        When a USB stick or another removable drive is connected, Halvorn Antivirus can scan it with the rules of every
        folder scan, archives included.
      </p>
      <div class="drive-choice" role="radiogroup" aria-label="Removable drives">
        <div class="sched-kind">
          {CHOICES.map(([mode, label]) => (
            <button
              key={mode}
              type="button"
              role="radio"
              aria-checked={driveScan === mode}
              class={"sched-kind__option" + (driveScan === mode ? " sched-kind__option--on" : "")}
              data-testid={`drive-scan-${mode}`}
              onClick={() => void settings.setDriveScan(mode)}
            >
              {label}
            </button>
          ))}
        </div>
        {chosen && (
          <p class="drive-choice__text" data-testid="drive-scan-text">
            {chosen[2]}
          </p>
        )}
        {driveScanError !== null && (
          <p class="sched-form__error" role="alert" data-testid="drive-scan-error">
            {driveScanError}
          </p>
        )}
      </div>
    </section>
  );
}
