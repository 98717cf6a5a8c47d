// The threats and quarantine domain: a view of the core's record of detections (the threat
// list, the quarantine, the allow-list) and the activity log, with the commands that act on the
// record. The transitions live in src/logic/ (quarantine.ts, allowlist.ts, record.ts).

import { Events, type Bridge } from "../bridge";
import type { LogicContext, LogicHandlers } from "./logic";
import { startRecordSync, type RecordSync, type VisibilitySource } from "./recordSync";
import type { KeyValueStore } from "./storage";
import type { Store } from "./store";
import type { RecordState } from "./types";

export class ThreatsController {
  private sync: RecordSync | null = null;

  constructor(
    readonly store: Store<RecordState>,
    private readonly ctx: LogicContext,
    private readonly logic: LogicHandlers,
  ) {}

  getState(): RecordState {
    return this.store.getState();
  }

  subscribe(listener: (state: RecordState) => void): () => void {
    return this.store.subscribe(listener);
  }

  /**
   * Hears real-time detections and starts following the core's record: it replaces the lists
   * read from the interface store as soon as the core answers.
   */
  listen(bridge: Bridge, kv: KeyValueStore, doc?: VisibilitySource): Array<() => void> {
    this.sync = startRecordSync(this.ctx, kv, doc);
    return [
      bridge.listen(Events.realtimeThreatDetected, (p) => this.logic.onRealtimeThreat(this.ctx, p)),
      () => this.sync?.dispose(),
    ];
  }

  /** Reads the record again; resolves once the lists show it (at once without a core). */
  refresh(): Promise<void> {
    return this.sync?.request() ?? Promise.resolve();
  }

  openThreatReview(): void {
    this.store.setState({ threatReviewOpen: true });
  }
  closeThreatReview(): void {
    this.store.setState({ threatReviewOpen: false });
  }
  removeThreats(ids: readonly number[]): Promise<void> {
    return this.logic.removeThreats(this.ctx, ids);
  }
  restoreFromQuarantine(id: number): Promise<void> {
    return this.logic.restoreFromQuarantine(this.ctx, id);
  }
  /** "Delete permanently": asks first. */
  askDelete(id: number): void {
    if (!this.getState().quarantine.some((q) => q.id === id)) return;
    this.store.setState({ deleteDialogOpen: true, pendingDeleteId: id });
  }
  cancelDelete(): void {
    this.store.setState({ deleteDialogOpen: false });
  }
  confirmDelete(): Promise<void> {
    return this.logic.confirmDelete(this.ctx);
  }
  clearLogs(): void {
    this.logic.clearLogs(this.ctx);
  }
  /** "Allow" on a threat card or "Restore and allow" on a quarantine row: opens the confirmation. */
  requestAllow(target: "threat" | "quarantine", id: number): void {
    this.logic.requestAllow(this.ctx, target, id);
  }
  cancelAllow(): void {
    this.store.setState({ pendingAllow: null });
  }
  confirmAllow(): Promise<void> {
    return this.logic.confirmAllow(this.ctx);
  }
  loadAllowlist(): Promise<void> {
    return this.logic.loadAllowlist(this.ctx);
  }
  removeAllowed(sha256: string): Promise<void> {
    return this.logic.removeAllowed(this.ctx, sha256);
  }
}
