// What the progress card shows while no scan runs: the last scan's result, read from its
// activity-log line, instead of a percentage that means nothing at rest.

import { isScanLine, logSourceLabel, threatWord } from "../state/helpers";
import type { LogEntry } from "../state/types";
import { displayStamp } from "./format";
import type { ProgressTexts } from "./progress";
import { countText, filesText, leftOutText } from "./scan";

/** The newest line a scan wrote (its result or its failure); quarantine actions are no scans. */
export function lastScanEntry(logs: readonly LogEntry[]): LogEntry | undefined {
  return logs.find((l) => isScanLine(l));
}

export type RingTone = "none" | "clean" | "threat" | "failed";

/** The ring at rest: how full, the figure in its centre and the word under it. */
export interface RestingRing {
  percent: number;
  figure: string;
  caption: string;
  tone: RingTone;
}

/** 950 → "950", 3000 → "3,000", 12,345 → "12.3k", 2,500,000 → "2.5M": what fits the ring. */
export function ringFigure(n: number): string {
  if (n < 10_000) return countText(n);
  if (n < 1_000_000) return `${(Math.floor(n / 100) / 10).toString()}k`;
  return `${(Math.floor(n / 100_000) / 10).toString()}M`;
}

export function restingRing(logs: readonly LogEntry[]): RestingRing {
  const last = lastScanEntry(logs);
  if (last === undefined) return { percent: 0, figure: "—", caption: "No scan yet", tone: "none" };
  if (last.result === "failed") return { percent: 0, figure: "!", caption: "Last scan failed", tone: "failed" };
  const tone: RingTone = last.result === "threats_found" ? "threat" : "clean";
  if (last.counts === undefined) {
    // A check mark must never stand beside threats, even in red.
    if (tone === "threat") return { percent: 100, figure: "!", caption: "Threats found", tone };
    return { percent: 100, figure: "✓", caption: "Last scan done", tone };
  }
  const { checked } = last.counts;
  return { percent: 100, figure: ringFigure(checked), caption: checked === 1 ? "file checked" : "files checked", tone };
}

/** The card's texts for the last scan's result; null when there has been none. */
export function lastScanTexts(logs: readonly LogEntry[], locale?: string): ProgressTexts | null {
  const last = lastScanEntry(logs);
  if (last === undefined) return null;
  const when = `${logSourceLabel(last)}, ${displayStamp(last.timestamp, locale)}`;
  if (last.result === "failed") {
    return {
      label: "LAST SCAN",
      title: "The last scan failed",
      body: `${when}: its results could not be verified, so nothing was marked as clean. Run it again.`,
    };
  }
  const counts = last.counts;
  if (counts === undefined) {
    return {
      label: "LAST SCAN",
      title: last.result === "threats_found" ? "The last scan found threats" : "The last scan found no threats",
      body: `${when}. ${last.details}`,
    };
  }
  return {
    label: "LAST SCAN",
    title: counts.threats > 0 ? `${counts.threats}${threatWord(counts.threats)} found` : "No threats found",
    body: `${when}: ${filesText(counts.checked)} checked.${leftOutText({ ...counts, allowed: 0 })}`,
  };
}

/** The body under "SCAN COMPLETE" while the finished scan's 100 % is shown: what it checked. */
export function completedBody(logs: readonly LogEntry[]): string | null {
  const counts = lastScanEntry(logs)?.counts;
  if (counts === undefined) return null;
  return `${filesText(counts.checked)} checked.${leftOutText({ ...counts, allowed: 0 })}`;
}
