// Keeps the threat list, the quarantine view and the log's lines about threats in step with the
// core's record: read when the page starts, whenever the window is shown again, and whenever the
// core says its record changed. A read asked for while one runs is made once more after it, so
// the last answer is never older than the last change.

import { Commands, Events } from "../bridge/types";
import { parseDetections, parseQuarantine, recordNoticeLogged, recordSynced } from "../logic/record";
import type { LogicContext } from "./logic";
import { Keys, safeGet, safeSet, type KeyValueStore } from "./storage";

export interface RecordSync {
  /** Reads the record; resolves once the state shows it (or the read failed and the cache stays). */
  request(): Promise<void>;
  dispose(): void;
}

/** Where the sync hears that the window came back; the page's document by default. */
export interface VisibilitySource {
  readonly visibilityState: string;
  addEventListener(type: "visibilitychange", listener: () => void): void;
  removeEventListener(type: "visibilitychange", listener: () => void): void;
}

export function startRecordSync(ctx: LogicContext, store: KeyValueStore, doc?: VisibilitySource): RecordSync {
  let running: Promise<void> | null = null;
  let again = false;
  let disposed = false;
  let noticeChecked = false;

  const readOnce = async (): Promise<void> => {
    let detections: unknown;
    let quarantined: unknown;
    const shownWhenAsked = new Set(ctx.getState().threats.map((t) => t.id));
    try {
      [detections, quarantined] = await Promise.all([
        ctx.bridge.invoke<unknown>(Commands.listDetections),
        ctx.bridge.invoke<unknown>(Commands.listQuarantine),
      ]);
    } catch (err) {
      // A core without a record (or one that failed to answer): the page's cache stays shown.
      console.error("Could not read the record of detections:", err instanceof Error ? err.message : err);
      return;
    }
    const d = parseDetections(detections);
    const q = parseQuarantine(quarantined);
    if (disposed || d === null || q === null) return;
    ctx.setState((s) => recordSynced(s, d, q, ctx.now(), shownWhenAsked).patch);
    if (!noticeChecked) {
      noticeChecked = true;
      await logNotice();
    }
  };

  const logNotice = async (): Promise<void> => {
    try {
      const status = await ctx.bridge.invoke<{ notice?: { text?: unknown; at?: unknown } }>(Commands.recordStatus);
      const notice = status?.notice;
      if (typeof notice?.text !== "string" || typeof notice.at !== "string") return;
      if (safeGet(store, Keys.recordNotice) === notice.at) return;
      safeSet(store, Keys.recordNotice, notice.at);
      const { text, at } = notice as { text: string; at: string };
      ctx.setState((s) => recordNoticeLogged(s, { text, at }));
    } catch {
      // Nothing to tell, or no way to ask: the lists above are what matters.
    }
  };

  const request = (): Promise<void> => {
    if (disposed) return Promise.resolve();
    if (running !== null) {
      again = true;
      return running;
    }
    running = (async () => {
      do {
        again = false;
        await readOnce();
      } while (again && !disposed);
      running = null;
    })();
    return running;
  };

  const source: VisibilitySource | undefined = doc ?? (typeof document !== "undefined" ? document : undefined);
  const onVisible = () => {
    if (source?.visibilityState === "visible") void request();
  };
  source?.addEventListener("visibilitychange", onVisible);
  const unlisten = ctx.bridge.listen(Events.recordChanged, () => void request());
  void request();

  return {
    request,
    dispose() {
      disposed = true;
      unlisten();
      source?.removeEventListener("visibilitychange", onVisible);
    },
  };
}
