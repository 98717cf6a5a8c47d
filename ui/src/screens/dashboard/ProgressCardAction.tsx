import { progressCardAction } from "../../logic/progress";
import { useApp, useDomain } from "../../state/AppContext";

/** The progress card's one button: STOP SCAN, RETRY SCAN, REVIEW THREATS or SCAN WITHOUT LIMITS. */
export function ProgressCardAction() {
  const { scans, threats } = useApp();
  const { status, scanFailure, leftOut } = useDomain(scans);
  const { threats: listed } = useDomain(threats);
  const action = progressCardAction({
    scanning: status === "scanning",
    failed: scanFailure !== null,
    threats: listed.length,
    leftOut: leftOut !== null,
  });
  switch (action) {
    case "stop":
      return (
        <button type="button" class="stop-scan" onClick={() => scans.stopScan()}>
          STOP SCAN
        </button>
      );
    case "retry":
      return (
        <button type="button" class="stop-scan card-action" onClick={() => void scans.retry()}>
          RETRY SCAN
        </button>
      );
    case "review":
      return (
        <button type="button" class="stop-scan card-action" onClick={() => threats.openThreatReview()}>
          REVIEW THREATS
        </button>
      );
    case "withoutLimits":
      return (
        <button
          type="button"
          class="stop-scan card-action"
          data-testid="scan-without-limits"
          onClick={() => void scans.scanWithoutLimits()}
        >
          SCAN WITHOUT LIMITS
        </button>
      );
    case null:
      return null;
  }
}
