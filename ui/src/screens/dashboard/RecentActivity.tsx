import { MaskIcon } from "../../components/MaskIcon";
import { useApp, useDomain } from "../../state/AppContext";
import { LogLine } from "../logs/LogLine";
import "../logs/logs.css";

/** The latest four lines of the activity log; each opens the whole log. */
export function RecentActivity() {
  const app = useApp();
  const { logs } = useDomain(app.threats);
  const openLog = () => app.session.goView("logs");
  return (
    <section class="card recent-card" data-testid="recent-activity">
      <div class="recent-card__head">
        <div>
          <div class="recent-card__title">
            <MaskIcon src="/dashboard/recent-activity.svg" size={16} />
            <span>Recent activity</span>
          </div>
          <p class="recent-card__lead">A quick view of your latest scans.</p>
        </div>
        <button type="button" class="recent-card__open" onClick={openLog}>
          Activity Log
        </button>
      </div>
      {logs.length === 0 ? (
        <div class="recent-card__empty">
          <span>Run a scan to create your first activity entry.</span>
          <span class="recent-card__empty-right">
            <span>No scans yet</span>
            <span class="recent-card__dot" />
            <span>Real-time protection</span>
          </span>
        </div>
      ) : (
        <div class="recent-card__list">
          {logs.slice(0, 4).map((entry) => (
            <LogLine key={entry.id} entry={entry} onClick={openLog} />
          ))}
        </div>
      )}
    </section>
  );
}
