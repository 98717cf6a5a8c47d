import { useEffect } from "preact/hooks";
import { PathText } from "../../components/PathText";
import { detectionTime } from "../../logic/format";
import { baseName } from "../../state/helpers";
import { useApp, useDomain } from "../../state/AppContext";

/** The files the user allowed, read from the core each time Settings opens, each removable. */
export function AllowedFiles() {
  const controller = useApp().threats;
  const { allowlist, allowlistError, busyAllowed, allowedErrors } = useDomain(controller);
  useEffect(() => {
    void controller.loadAllowlist();
  }, [controller]);

  let body;
  if (allowlist === null && allowlistError === null) {
    body = <p class="set-card__text">Loading…</p>;
  } else if (allowlistError !== null) {
    body = (
      <div class="allow-failed" role="alert" data-testid="allowlist-error">
        <span>The allowed files could not be read: {allowlistError}</span>
        <button type="button" class="pill set-allow__retry" onClick={() => void controller.loadAllowlist()}>
          Try again
        </button>
      </div>
    );
  } else if (allowlist === null || allowlist.length === 0) {
    body = (
      <p class="set-card__text">
        No allowed files. Files you allow from the threat review or the quarantine appear here.
      </p>
    );
  } else {
    body = (
      <ul class="allow-list" data-testid="allowed-list">
        {allowlist.map((e) => {
          const busy = busyAllowed.includes(e.sha256);
          const name = baseName(e.path) || e.sha256.slice(0, 12);
          const error = allowedErrors[e.sha256];
          return (
            <li key={e.sha256} class="allow-row" data-testid="allowed-row">
              <div class="allow-row__main">
                <div class="allow-row__name">{name}</div>
                <div class="allow-row__path">
                  <PathText path={e.path} />
                </div>
                <div class="allow-row__meta">
                  {e.detectionName || "Threat"} • allowed {detectionTime(e.allowedAt)}
                </div>
                {error && (
                  <div class="q-error" role="alert" data-testid="allowed-error">
                    {error}
                  </div>
                )}
              </div>
              <button
                type="button"
                class="text-button text-button--delete"
                disabled={busy}
                aria-busy={busy}
                aria-label={`Remove ${name} from the allowed files`}
                onClick={() => void controller.removeAllowed(e.sha256)}
              >
                {busy ? "Removing…" : "Remove"}
              </button>
            </li>
          );
        })}
      </ul>
    );
  }

  return (
    <section class="set-card" data-testid="allowed-files">
      <div class="set-title">
        <img src="/settings/allowed.svg" alt="" width={20} height={20} />
        <span>Allowed files</span>
      </div>
      <p class="set-card__text set-allow__lead">
        Files you trust are not reported by scans or real-time protection while their content stays the same. Remove a
        file here to have it checked again.
      </p>
      {body}
    </section>
  );
}
