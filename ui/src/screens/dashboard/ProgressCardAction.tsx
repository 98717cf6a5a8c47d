import { progressCardAction } from "../../logic/progress";
import { useAppState, useController } from "../../state/AppContext";

/** The progress card's button: STOP SCAN, RETRY SCAN, REVIEW THREATS or SCAN WITHOUT LIMITS. */
export function ProgressCardAction(props: { scanning: boolean }) {
  const state = useAppState();
  const controller = useController();
  const action = progressCardAction({
    scanning: props.scanning,
    failed: state.scanFailure !== null,
    threats: state.threats.length,
    leftOut: state.leftOut !== null,
  });
  switch (action) {
    case "stop":
      return (
        <button type="button" class="stop-scan" onClick={() => controller.stopScan()}>
          STOP SCAN
        </button>
      );
    case "retry":
      return (
        <button
          type="button"
          class="stop-scan card-action"
          onClick={() => {
            const failure = state.scanFailure;
            void controller.startScan(failure?.kind ?? "quick", failure?.folder);
          }}
        >
          RETRY SCAN
        </button>
      );
    case "review":
      return (
        <button type="button" class="stop-scan card-action" onClick={() => controller.openThreatReview()}>
          REVIEW THREATS
        </button>
      );
    case "withoutLimits":
      return (
        <button
          type="button"
          class="stop-scan card-action"
          data-testid="scan-without-limits"
          onClick={() => void controller.scanWithoutLimits()}
        >
          SCAN WITHOUT LIMITS
        </button>
      );
    case null:
      return null;
  }
}
