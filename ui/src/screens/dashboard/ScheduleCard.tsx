import { heldText, lastRunText, nextRunText } from "../../logic/schedule";
import { useApp, useDomain } from "../../state/AppContext";

/** The last and next scheduled scan; nothing while the core has not said (or has no schedule). */
export function ScheduleCard() {
  const app = useApp();
  const { scanSchedule } = useDomain(app.schedule);
  if (scanSchedule === null) return null;
  const held = heldText(scanSchedule);
  const failed = scanSchedule.last?.result === "failed";
  return (
    <section class="card sched-card" data-testid="schedule-card">
      <div class="card-kicker">SCHEDULED SCAN</div>
      <div class="sched-card__item">
        <div class="sched-card__label">Last</div>
        <div class={"sched-card__value" + (failed ? " sched-card__value--failed" : "")} data-testid="schedule-last">
          {lastRunText(scanSchedule)}
        </div>
      </div>
      <div class="sched-card__item">
        <div class="sched-card__label">Next</div>
        <div class="sched-card__value" data-testid="schedule-next">
          {nextRunText(scanSchedule)}
        </div>
      </div>
      {held !== null && (
        <div class="sched-card__held" role="status" data-testid="schedule-held">
          {held}
        </div>
      )}
    </section>
  );
}
