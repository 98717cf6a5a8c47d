import { useApp, useDomain } from "../../state/AppContext";
import { Switch } from "../dashboard/Switch";

/** Whether lookups stay on this computer; shown once the core has told the mode in force. */
export function PrivateMode() {
  const { settings } = useApp();
  const { privateMode, privateModeError } = useDomain(settings);
  if (privateMode === null) return null;
  return (
    <section class="set-card" data-testid="private-mode-card">
      <div class="set-row">
        <div>
          <div class="set-title">
            <img src="/settings/private.svg" alt="" width={20} height={20} />
            <span>Private mode</span>
          </div>
          <p class="set-row__text">
            No file digest leaves this computer; files are checked against the local list of known threats.
          </p>
        </div>
        <Switch
          on={privateMode}
          disabled={false}
          label="Private mode"
          testId="private-mode"
          onClick={() => void settings.setPrivateMode(!privateMode)}
        />
      </div>
      {privateModeError !== null && (
        <p class="sched-form__error" role="alert" data-testid="private-mode-error">
          {privateModeError}
        </p>
      )}
    </section>
  );
}
