// What the progress card shows, derived afresh from the status and the progress.

export interface ProgressView {
  scanning: boolean;
  known: boolean;
  percent: number;
  complete: boolean;
  finalizing: boolean;
  active: boolean;
}

export function deriveProgress(status: string, progress: { current: number; total: number }): ProgressView {
  const scanning = status === "scanning";
  const known = progress.total > 0;
  const percent = known ? Math.min(100, Math.max(0, Math.round((progress.current / progress.total) * 100))) : 0;
  // NaN (a non-numeric current) would otherwise leak into the ring and the bar.
  const safePercent = Number.isFinite(percent) ? percent : 0;
  const complete = !scanning && known && safePercent >= 100;
  const finalizing = scanning && safePercent >= 100;
  return {
    scanning,
    known,
    percent: safePercent,
    complete,
    finalizing,
    active: scanning || complete || finalizing,
  };
}

export interface ProgressTexts {
  label: string;
  title: string;
  body: string;
}

export function progressTexts(view: ProgressView, status: string): ProgressTexts {
  if (view.finalizing) {
    return {
      label: "FINALIZING RESULTS",
      title: "Halvorn Antivirus is finishing up",
      body: "Almost done. Every file is read; the check service's answers are coming in.",
    };
  }
  if (view.complete) {
    return {
      label: "SCAN COMPLETE",
      title: status === "at_risk" ? "Scan finished, threats found" : "Scan finished, no threats found",
      body: "Scan completed successfully. Check your activity for details.",
    };
  }
  if (view.scanning) {
    return {
      label: "SCANNING IN PROGRESS",
      title: "Halvorn Antivirus is scanning your device",
      body: "You can keep using your computer while the scan runs. You will be notified if any threats are found.",
    };
  }
  return {
    label: "READY",
    title: "Ready to scan your device",
    body: "Run a Quick scan for common locations, or Full scan for a deeper check.",
  };
}

/** The percentage drawn by the ring: the percent while active, else 0. */
export function ringPercent(view: ProgressView): number {
  return view.active ? view.percent : 0;
}

/** The word under the ring's percentage: what the card is doing, not a fixed "Ready". */
export function ringCaption(view: ProgressView): string {
  if (view.finalizing) return "Finishing";
  if (view.scanning) return "Scanning";
  if (view.complete) return "Done";
  return "Ready";
}

/** The bar's fill and text; null when the track stays empty and there is no text. */
export function barState(view: ProgressView): { fill: number; prefix: string; value: string } | null {
  if (!(view.active && view.known)) return null;
  if (view.complete) return { fill: view.percent, prefix: "Completed - ", value: "100%" };
  return { fill: view.percent, prefix: "Scanning files - ", value: `${view.percent}%` };
}

/** Below this much scanning time the rate says too little for an estimate. */
export const ETA_MIN_ELAPSED_MS = 2000;

/**
 * "About 3 minutes left" for a scan that reports its bytes, from the rate so far; null while
 * there is too little to go on (no bytes yet, the first seconds) or nothing is left.
 */
export function timeLeftText(
  progress: { bytesDone?: number; bytesTotal?: number },
  startedAt: number | null,
  nowMs: number,
): string | null {
  const done = progress.bytesDone ?? 0;
  const total = progress.bytesTotal ?? 0;
  if (startedAt === null || done <= 0 || total <= done) return null;
  const elapsed = nowMs - startedAt;
  if (elapsed < ETA_MIN_ELAPSED_MS) return null;
  const seconds = ((total - done) * elapsed) / done / 1000;
  if (!Number.isFinite(seconds)) return null;
  if (seconds < 60) return "Less than a minute left";
  const minutes = Math.round(seconds / 60);
  if (minutes < 90) return minutes === 1 ? "About 1 minute left" : `About ${minutes} minutes left`;
  const hours = Math.round(minutes / 60);
  return `About ${hours} hours left`;
}

/** The one button the progress card offers: each state has at most one thing to do next. */
export type CardAction = "stop" | "retry" | "review" | "withoutLimits" | null;

export function progressCardAction(s: {
  scanning: boolean;
  failed: boolean;
  threats: number;
  leftOut: boolean;
}): CardAction {
  if (s.scanning) return "stop";
  // A failed scan is retried first: its threats, if any, are not the whole story.
  if (s.failed) return "retry";
  if (s.threats > 0) return "review";
  return s.leftOut ? "withoutLimits" : null;
}
