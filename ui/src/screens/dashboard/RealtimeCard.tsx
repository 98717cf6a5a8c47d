import { useApp, useDomain } from "../../state/AppContext";
import { Switch } from "./Switch";

/** The real-time switch; it waits while a scan runs. */
export function RealtimeCard() {
  const app = useApp();
  const { realtimeEnabled } = useDomain(app.settings);
  const { status } = useDomain(app.scans);
  return (
    <section class="card rt-card" data-testid="realtime-card">
      <div class="card-kicker">REAL-TIME PROTECTION</div>
      <h2 class="card-heading">Live file monitoring</h2>
      <p class="rt-card__lead" data-testid="realtime-lead">
        Checks new and changed files in Downloads, Documents and Desktop as they arrive, and tells you at once when one
        is a threat.
      </p>
      <div class="rt-card__foot">
        <div>
          <div class="rt-card__status-label">Status</div>
          <div
            class={"rt-card__status" + (realtimeEnabled ? " rt-card__status--on" : "")}
            data-testid="realtime-status"
          >
            {realtimeEnabled ? "Enabled" : "Disabled"}
          </div>
        </div>
        <Switch on={realtimeEnabled} disabled={status === "scanning"} onClick={() => app.settings.toggleRealtime()} />
      </div>
    </section>
  );
}
