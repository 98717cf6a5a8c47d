import { useState } from "preact/hooks";
import { useApp, useDomain } from "../../state/AppContext";
import { LogLine } from "./LogLine";
import { QuarantineTable } from "./QuarantineTable";
import "./logs.css";

type Tab = "activity" | "quarantine";

/** "Activity & Quarantine": the whole activity log and the quarantine list. */
export function Logs() {
  const controller = useApp().threats;
  const state = useDomain(controller);
  // Component state: the screen opens on "Activity Log" every time it is shown.
  const [tab, setTab] = useState<Tab>("activity");

  return (
    <div class="aq-panel" data-testid="logs-screen">
      <div class="aq-head">
        <div>
          <h2 class="aq-head__title">Activity &amp; Quarantine</h2>
          <p class="aq-head__lead">Review recent scans and files moved to quarantine.</p>
        </div>
        <div class="aq-head__actions">
          <button
            type="button"
            class="aq-button"
            disabled={state.logs.length === 0}
            onClick={() => controller.clearLogs()}
          >
            Clear logs
          </button>
          <button type="button" class="aq-button" onClick={() => controller.openThreatReview()}>
            {"View  threats"}
          </button>
        </div>
      </div>

      <div class="aq-tabs" role="tablist">
        <button
          type="button"
          role="tab"
          aria-selected={tab === "activity"}
          class={"aq-tab" + (tab === "activity" ? " aq-tab--chosen" : "")}
          onClick={() => setTab("activity")}
        >
          Activity Log
        </button>
        <button
          type="button"
          role="tab"
          aria-selected={tab === "quarantine"}
          class={"aq-tab" + (tab === "quarantine" ? " aq-tab--chosen" : "")}
          onClick={() => setTab("quarantine")}
        >
          Quarantine
        </button>
      </div>

      <div class="aq-body">
        {tab === "activity" ? (
          state.logs.length === 0 ? (
            <div class="aq-empty">No activity yet. Run a scan to see log entries.</div>
          ) : (
            <ul class="aq-list" data-testid="activity-list">
              {state.logs.map((entry) => (
                <LogLine key={entry.id} entry={entry} />
              ))}
            </ul>
          )
        ) : (
          <QuarantineTable />
        )}
      </div>
    </div>
  );
}
