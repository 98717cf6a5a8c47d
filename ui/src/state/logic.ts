import type { Bridge } from "../bridge";
import type { RootState, ScanKind } from "./types";

/**
 * What the dashboard / threat-review logic gets from the root controller. The logic functions
 * (src/logic/) read the state at the moment they run and change it only through setState, so
 * they can be tested with a fake context and no DOM.
 */
export interface LogicContext {
  readonly bridge: Bridge;
  getState(): RootState;
  /** Shallow-merges a patch; changed lists are written to the interface store. */
  setState(patch: Partial<RootState> | ((s: RootState) => Partial<RootState>)): void;
  now(): Date;
  /** notifyUser over this context's bridge; never rejects. */
  notify(title: string, body: string): void;
  /** Starts the one preview-scan timer, stopping any running one first. */
  startPreviewTimer(tick: () => void, periodMs: number): void;
  stopPreviewTimer(): void;
  /** One-shot timer (the 1200 ms completion reset); cleared only when the controller is disposed. */
  later(fn: () => void, ms: number): void;
}

/**
 * The handlers the controller calls for the dashboard, threat review, quarantine and activity
 * log. Each is implemented in src/logic/ and plugged in via src/logic/index.ts.
 */
export interface LogicHandlers {
  onScanProgress(ctx: LogicContext, payload: unknown): void;
  onScanFinished(ctx: LogicContext, payload: unknown): void;
  onRealtimeThreat(ctx: LogicContext, payload: unknown): void;
  /** A folder scan needs the folder; the other scans have theirs. */
  startScan(ctx: LogicContext, kind: Exclude<ScanKind, null>, folder?: string): Promise<void>;
  stopScan(ctx: LogicContext): void;
  /** Click on the real-time switch. */
  toggleRealtime(ctx: LogicContext): void;
  /** "TURN OFF ANYWAY". */
  confirmRealtimeOff(ctx: LogicContext): void;
  removeThreats(ctx: LogicContext, ids: readonly number[]): Promise<void>;
  restoreFromQuarantine(ctx: LogicContext, id: number): Promise<void>;
  /** "DELETE" in the delete dialog (the pending id is in the state). */
  confirmDelete(ctx: LogicContext): Promise<void>;
  clearLogs(ctx: LogicContext): void;
  /** "Allow" on a threat card or "Restore and allow" on a quarantine row: asks first. */
  requestAllow(ctx: LogicContext, target: "threat" | "quarantine", id: number): void;
  /** The confirmation's ALLOW. */
  confirmAllow(ctx: LogicContext): Promise<void>;
  /** Reads the core's allow-list into the state. */
  loadAllowlist(ctx: LogicContext): Promise<void>;
  removeAllowed(ctx: LogicContext, sha256: string): Promise<void>;
}

/**
 * The status when no scan runs: at risk while any threat is listed, else the resting status of
 * the real-time flag. Nothing may say "protected" while a threat waits in the list.
 */
export function settledStatus(s: Pick<RootState, "threats" | "realtimeEnabled">): RootState["status"] {
  return s.threats.length > 0 ? "at_risk" : restingStatus(s.realtimeEnabled);
}

/** The resting status for a real-time flag. */
export function restingStatus(realtimeEnabled: boolean): RootState["status"] {
  return realtimeEnabled ? "protected" : "not_protected";
}
