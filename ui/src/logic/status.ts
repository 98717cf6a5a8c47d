// What the progress card and the header say while no scan runs and something needs the user:
// a scan whose results could not be verified, or threats still waiting in the list.

import { HASH_CHECK_BASE_URL } from "../config";
import { threatWord } from "../state/helpers";
import { isLocalAddress } from "./claims";
import type { RootState, ServiceStatus } from "../state/types";
import { lastScanEntry, lastScanTexts } from "./lastScan";
import type { ProgressTexts } from "./progress";
import { unreadableText } from "./scan";

/**
 * The card's texts at rest, or null for the plain "ready" card before any scan. A failed scan
 * comes first, then threats waiting, then what a scan's limits left out, then the last result.
 */
export function restingCardTexts(
  s: Pick<RootState, "scanFailure" | "threats" | "leftOut" | "logs">,
  localService: boolean = isLocalAddress(HASH_CHECK_BASE_URL),
): ProgressTexts | null {
  if (s.scanFailure !== null) {
    return {
      label: "SCAN FAILED",
      title: "Scan failed: the results could not be verified",
      body:
        "The files could not be checked against the threat database, so nothing was marked as clean. " +
        (localService
          ? "The reference services on this computer did not answer: start them, then try again."
          : "Check your connection and try again."),
    };
  }
  const n = s.threats.length;
  if (n > 0) {
    return {
      label: "THREATS WAITING",
      title: `${n}${threatWord(n)} waiting for your review`,
      body: "These files are still on your device. Review them to move them to quarantine.",
    };
  }
  if (s.leftOut !== null) {
    const { count, kind } = s.leftOut;
    const unreadable = lastScanEntry(s.logs)?.counts?.unreadable ?? 0;
    return {
      label: "SCAN LIMITS REACHED",
      title: count === 1 ? "1 file was not checked" : `${count} files were not checked`,
      body:
        `The ${kind} scan stopped at its limits (number of files, folder depth or file size), so ` +
        (count === 1 ? "this file was" : "these files were") +
        " not checked. Scan your home folder without limits to check them too." +
        (unreadable > 0 ? " " + unreadableText(unreadable) : ""),
    };
  }
  return lastScanTexts(s.logs);
}

/** The dashboard's words while real-time protection checks folders again whose changes it lost. */
export function catchingUpText(checked: number): string {
  const soFar = checked === 0 ? "" : ` (${checked.toLocaleString("en-US")} ${checked === 1 ? "file" : "files"} so far)`;
  return (
    "So many files changed at once that not every change could be followed. Halvorn Antivirus is checking " +
    `those folders again${soFar}; until this message goes away, a file changed there may not have been checked yet.`
  );
}

/** "1 threat waiting" / "3 threats waiting", for the header. */
export function waitingText(n: number): string {
  return `${n}${threatWord(n)} waiting`;
}

/** The date of the copy of the known-bad list that checks files while the service is unreachable; null when none does. */
export function offlineListDate(service: ServiceStatus): string | null {
  const list = service.offlineList;
  return list?.state === "held" && list.listDate !== undefined ? list.listDate : null;
}

/**
 * The date of the list private mode checks files against: only a copy the service declared complete can call a
 * file clean, so null while none is held.
 */
export function privateListDate(service: ServiceStatus): string | null {
  const list = service.offlineList;
  return list?.state === "held" && list.complete === true && list.listDate !== undefined ? list.listDate : null;
}

/** What the dashboard and the header say of private mode: the list in force, or that it waits for one. */
export function privateModeTitle(listDate: string | null): string {
  return listDate === null
    ? "Private mode is waiting for a complete list of known threats"
    : `Private mode: files are checked against the list of ${listDate}`;
}

/** What the dashboard and the header say while files are checked against that copy only. */
export function offlineTitle(listDate: string): string {
  return `Offline: files are checked against the list of ${listDate}`;
}
