// The scans domain: starting, stopping and retrying scans, the folder chooser, and the core's
// progress and finish events. The transitions live in src/logic/scan.ts; a scan's end also
// lists its threats and logs a line, so they work on the joined state.

import { Commands, Events, type Bridge } from "../bridge";
import { PROTECTED_FOLDERS, runningScanFound } from "../logic/scan";
import type { LogicContext, LogicHandlers } from "./logic";
import type { Store } from "./store";
import type { ScanKind, ScanState } from "./types";

export const FOLDER_CHOOSER_TITLE = "Choose a folder to scan";

export class ScansController {
  /** Tags of the scans whose end this page heard. */
  private readonly ended = new Set<string>();

  constructor(
    readonly store: Store<ScanState>,
    private readonly ctx: LogicContext,
    private readonly logic: LogicHandlers,
  ) {}

  getState(): ScanState {
    return this.store.getState();
  }

  subscribe(listener: (state: ScanState) => void): () => void {
    return this.store.subscribe(listener);
  }

  /** Hears the core's scan events for the page's life; returns what stops hearing them. */
  listen(bridge: Bridge): Array<() => void> {
    return [
      bridge.listen(Events.scanProgress, (p) => this.logic.onScanProgress(this.ctx, p)),
      bridge.listen(Events.scanFinished, (p) => {
        const id = typeof p === "object" && p !== null ? (p as { scanId?: unknown }).scanId : undefined;
        if (typeof id === "string") this.ended.add(id);
        this.logic.onScanFinished(this.ctx, p);
      }),
    ];
  }

  /**
   * Shows the scan the page started before it was made again, with its progress (the events
   * bring every change after). A core that cannot say leaves the card as it is.
   */
  async loadRunning(): Promise<void> {
    let list: unknown;
    try {
      list = await this.ctx.bridge.invoke<unknown>(Commands.getRunningScans);
    } catch {
      return;
    }
    this.ctx.setState((s) => runningScanFound(s, list, this.ended, this.ctx.now()).patch);
  }

  startScan(kind: Exclude<ScanKind, null>, folder?: string): Promise<void> {
    return this.logic.startScan(this.ctx, kind, folder);
  }

  /** "RETRY SCAN": the failed scan again, with its folder. */
  retry(): Promise<void> {
    const failure = this.getState().scanFailure;
    return this.startScan(failure?.kind ?? "quick", failure?.folder);
  }

  stopScan(): void {
    this.logic.stopScan(this.ctx);
  }

  /**
   * "Scan a folder…": the desktop's folder chooser picks the folder, then it is scanned. A
   * cancelled chooser does nothing; a chooser that cannot be shown says so on the scan card.
   */
  async chooseFolderAndScan(): Promise<void> {
    const { bridge } = this.ctx;
    const { choosingFolder, status } = this.getState();
    if (choosingFolder || status === "scanning") return;
    if (!bridge.present) {
      await this.startScan("folder", "/home/preview/Projects");
      return;
    }
    this.store.setState({ choosingFolder: true, chooserError: null });
    let chosen: unknown;
    try {
      chosen = await bridge.invoke<unknown>(Commands.chooseFolder, { title: FOLDER_CHOOSER_TITLE });
    } catch (err) {
      const error = err instanceof Error ? err.message : String(err);
      console.error("Folder chooser failed:", error);
      this.store.setState({ choosingFolder: false, chooserError: `The folder chooser could not be shown: ${error}` });
      return;
    }
    this.store.setState({ choosingFolder: false });
    if (typeof chosen !== "string" || chosen === "") return;
    await this.startScan("folder", chosen);
  }

  /**
   * The one-click scan of what a quick or full scan left out: every protected folder, without
   * the quick and full scans' limits.
   */
  async scanWithoutLimits(): Promise<void> {
    if (this.getState().status === "scanning") return;
    await this.startScan("folder", PROTECTED_FOLDERS);
  }
}
