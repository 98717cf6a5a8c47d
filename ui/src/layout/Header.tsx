import { VENDOR_TAGLINE } from "../config";
import { headerTagline } from "../logic/claims";
import { offlineListDate, offlineTitle, privateListDate, privateModeTitle, waitingText } from "../logic/status";
import { useApp, useDomain } from "../state/AppContext";
import "./layout.css";

export function StatusPill(props: { enabled: boolean }) {
  return props.enabled ? (
    <div class="status-pill status-pill--on" data-testid="status-pill">
      <img src="/dashboard/protection.svg" alt="" width={16} height={16} />
      <span>Real-time protection enabled</span>
    </div>
  ) : (
    <div class="status-pill status-pill--off" data-testid="status-pill">
      <span class="status-pill__dot" />
      <span>Real-time protection disabled</span>
    </div>
  );
}

/** Switched on but unable to check files: the switch alone must not read as "protected". */
export function DegradedPill(props: { listDate: string | null; text?: string }) {
  return (
    <div class="status-pill status-pill--degraded" data-testid="status-pill">
      <span class="status-pill__dot status-pill__dot--degraded" />
      <span>
        {props.text ??
          (props.listDate === null ? "Protection degraded: files cannot be checked" : offlineTitle(props.listDate))}
      </span>
    </div>
  );
}

/** While threats are listed the badge says how many wait, and opens the review. */
export function ThreatsWaitingPill(props: { count: number; onOpen: () => void }) {
  return (
    <button type="button" class="status-pill status-pill--risk" data-testid="status-pill" onClick={props.onOpen}>
      <span class="status-pill__dot" />
      <span>{waitingText(props.count)} · Review</span>
    </button>
  );
}

export function Header() {
  const app = useApp();
  const { threats } = useDomain(app.threats);
  const { realtimeEnabled, privateMode } = useDomain(app.settings);
  const { service } = useDomain(app.service);
  // In private mode the service is never asked: only a missing complete list leaves files unchecked.
  const privateWaiting = privateMode === true && privateListDate(service) === null;
  return (
    <header class="header">
      <div class="header__left">
        <div class="header__title">Halvorn Antivirus</div>
        <div class="header__tagline" data-testid="header-tagline">
          {headerTagline(VENDOR_TAGLINE)}
        </div>
      </div>
      {threats.length > 0 ? (
        <ThreatsWaitingPill count={threats.length} onOpen={() => app.threats.openThreatReview()} />
      ) : realtimeEnabled && privateWaiting ? (
        <DegradedPill listDate={null} text={privateModeTitle(null)} />
      ) : realtimeEnabled && privateMode !== true && service.state === "unreachable" ? (
        <DegradedPill listDate={offlineListDate(service)} />
      ) : (
        <StatusPill enabled={realtimeEnabled} />
      )}
    </header>
  );
}
