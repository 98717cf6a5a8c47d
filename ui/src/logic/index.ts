// The controller's handlers for the dashboard, threat review, quarantine and activity log: thin
// wrappers that run the pure transitions of this folder against the live state and carry out
// their effects.

import { Commands } from "../bridge/types";
import type { LogicContext, LogicHandlers } from "../state/logic";
import type { Effect, Transition } from "./effects";
import {
  planDelete,
  planRemoval,
  planRestore,
  quarantineActionStarted,
  removalStarted,
  settleDelete,
  settleRemoval,
  settleRestore,
  logsCleared,
  type CommandOutcome,
} from "./quarantine";
import {
  SCAN_COMMAND,
  PREVIEW_SCAN,
  previewTick,
  progressReset,
  realtimeOffConfirmed,
  realtimeSwitchClicked,
  realtimeThreatReceived,
  scanCommandSettled,
  scanFinishedReceived,
  scanProgressReceived,
  scanStarted,
  scanStopped,
  type StartedScan,
} from "./scan";

function run(ctx: LogicContext, effects: readonly Effect[]): void {
  for (const e of effects) {
    switch (e.kind) {
      case "notify":
        ctx.notify(e.title, e.body);
        break;
      case "diagnostic":
        console.error(e.text, e.detail);
        break;
      case "invoke":
        if (ctx.bridge.present) ctx.bridge.invoke(e.command, e.args).catch(() => {});
        break;
      case "resetProgressAfter":
        ctx.later(() => apply(ctx, progressReset()), e.ms);
        break;
    }
  }
}

function apply(ctx: LogicContext, t: Transition): void {
  if (Object.keys(t.patch).length > 0) ctx.setState(t.patch);
  run(ctx, t.effects);
}

async function outcomeOf(promise: Promise<unknown>): Promise<CommandOutcome> {
  try {
    return { ok: true, value: await promise };
  } catch (error) {
    return { ok: false, error };
  }
}

let scanCounter = 0;

/** A tag unique for the page's life (at most 64 characters, as the bridge allows). */
export function newScanId(now: Date): string {
  scanCounter += 1;
  return `scan-${now.getTime().toString(36)}-${scanCounter}`;
}

function startPreviewScan(ctx: LogicContext, kind: StartedScan): void {
  let counter = 0;
  ctx.startPreviewTimer(() => {
    const t = previewTick(ctx.getState(), kind, counter);
    counter = t.counter;
    if (t.done) ctx.stopPreviewTimer();
    apply(ctx, t);
  }, PREVIEW_SCAN[kind].periodMs);
}

export const logicHandlers: LogicHandlers = {
  onScanProgress(ctx, payload) {
    apply(ctx, scanProgressReceived(ctx.getState(), payload));
  },

  onScanFinished(ctx, payload) {
    apply(ctx, scanFinishedReceived(ctx.getState(), payload, ctx.now()));
  },

  onRealtimeThreat(ctx, payload) {
    apply(ctx, realtimeThreatReceived(ctx.getState(), payload, ctx.now()));
  },

  async startScan(ctx, kind) {
    ctx.stopPreviewTimer();
    const preview = !ctx.bridge.present;
    const scanId = newScanId(ctx.now());
    apply(ctx, scanStarted(ctx.getState(), kind, preview, scanId));
    if (preview) {
      startPreviewScan(ctx, kind);
      return;
    }
    // The outcome normally arrives first as scan_finished; the reply settles what is left.
    const outcome = await outcomeOf(ctx.bridge.invoke(SCAN_COMMAND[kind], { scanId }));
    apply(ctx, scanCommandSettled(ctx.getState(), scanId, kind, outcome, ctx.now()));
  },

  stopScan(ctx) {
    ctx.stopPreviewTimer();
    apply(ctx, scanStopped(ctx.getState()));
  },

  toggleRealtime(ctx) {
    apply(ctx, realtimeSwitchClicked(ctx.getState()));
  },

  confirmRealtimeOff(ctx) {
    apply(ctx, realtimeOffConfirmed(ctx.getState(), ctx.now()));
  },

  async removeThreats(ctx, ids) {
    const s = ctx.getState();
    const plan = planRemoval(s, ids, ctx.now());
    if (plan === null) {
      // Nothing of the selection is listed any more; a selection still being removed waits.
      if (!s.threats.some((t) => ids.includes(t.id))) ctx.setState({ threatReviewOpen: false });
      return;
    }
    apply(ctx, removalStarted(s, plan));
    const outcome = ctx.bridge.present
      ? await outcomeOf(ctx.bridge.invoke(Commands.quarantineFiles, { paths: plan.paths }))
      : "preview";
    apply(ctx, settleRemoval(ctx.getState(), plan, outcome));
  },

  async restoreFromQuarantine(ctx, id) {
    const plan = planRestore(ctx.getState(), id, ctx.now());
    if (plan === null) return;
    apply(ctx, quarantineActionStarted(ctx.getState(), id));
    const outcome = ctx.bridge.present
      ? await outcomeOf(ctx.bridge.invoke(Commands.restoreFromQuarantine, { items: plan.items }))
      : "preview";
    apply(ctx, settleRestore(ctx.getState(), plan, outcome));
  },

  async confirmDelete(ctx) {
    const plan = planDelete(ctx.getState());
    if (plan === null) {
      ctx.setState({ deleteDialogOpen: false });
      return;
    }
    if (ctx.getState().busyQuarantineIds.includes(plan.pendingId)) return;
    apply(ctx, quarantineActionStarted(ctx.getState(), plan.pendingId));
    const outcome =
      ctx.bridge.present && plan.fileNames !== null
        ? await outcomeOf(ctx.bridge.invoke(Commands.deleteQuarantineFiles, { fileNames: plan.fileNames }))
        : null;
    apply(ctx, settleDelete(ctx.getState(), plan, outcome));
  },

  clearLogs(ctx) {
    apply(ctx, logsCleared());
  },
};
