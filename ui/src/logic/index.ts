// The controller's handlers for the dashboard, threat review, quarantine and activity log: thin
// wrappers that run the pure transitions of this folder against the live state and carry out
// their effects.

import { Commands } from "../bridge/types";
import type { LogicContext, LogicHandlers } from "../state/logic";
import type { Effect, Transition } from "./effects";
import {
  allowRemovalStarted,
  allowRequested,
  allowThreatStarted,
  allowlistLoaded,
  planAllowRemoval,
  planAllowThreat,
  planRestoreAllow,
  restoreAllowStarted,
  settleAllowRemoval,
  settleAllowThreat,
  settleRestoreAllow,
} from "./allowlist";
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
  PROTECTED_FOLDERS,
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

  async startScan(ctx, kind, folder) {
    if (kind === "folder" && (folder === undefined || folder === "")) return;
    ctx.stopPreviewTimer();
    const preview = !ctx.bridge.present;
    const now = ctx.now();
    const scanId = newScanId(now);
    apply(ctx, scanStarted(ctx.getState(), kind, preview, scanId, now, folder ?? null));
    if (preview) {
      startPreviewScan(ctx, kind);
      return;
    }
    const args: Record<string, unknown> =
      kind !== "folder"
        ? { scanId }
        : folder === PROTECTED_FOLDERS
          ? { protectedFolders: true, scanId }
          : { path: folder, scanId };
    // The outcome normally arrives first as scan_finished; the reply settles what is left.
    const outcome = await outcomeOf(ctx.bridge.invoke(SCAN_COMMAND[kind], args));
    apply(ctx, scanCommandSettled(ctx.getState(), scanId, kind, outcome, ctx.now()));
  },

  stopScan(ctx) {
    ctx.stopPreviewTimer();
    apply(ctx, scanStopped(ctx.getState()));
  },

  toggleRealtime(ctx) {
    apply(ctx, realtimeSwitchClicked(ctx.getState(), ctx.now()));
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
      ? await outcomeOf(ctx.bridge.invoke(Commands.quarantineFiles, plan.args))
      : "preview";
    apply(ctx, settleRemoval(ctx.getState(), plan, outcome));
  },

  async restoreFromQuarantine(ctx, id) {
    const plan = planRestore(ctx.getState(), id, ctx.now());
    if (plan === null) return;
    apply(ctx, quarantineActionStarted(ctx.getState(), id));
    const outcome = ctx.bridge.present
      ? await outcomeOf(ctx.bridge.invoke(Commands.restoreFromQuarantine, plan.args))
      : "preview";
    apply(ctx, settleRestore(ctx.getState(), plan, outcome));
  },

  async confirmDelete(ctx) {
    const plan = planDelete(ctx.getState(), ctx.now());
    if (plan === null) {
      ctx.setState({ deleteDialogOpen: false });
      return;
    }
    if (ctx.getState().busyQuarantineIds.includes(plan.pendingId)) return;
    apply(ctx, quarantineActionStarted(ctx.getState(), plan.pendingId));
    const outcome =
      ctx.bridge.present && plan.args !== null
        ? await outcomeOf(ctx.bridge.invoke(Commands.deleteQuarantineFiles, plan.args))
        : null;
    apply(ctx, settleDelete(ctx.getState(), plan, outcome));
  },

  requestAllow(ctx, target, id) {
    apply(ctx, allowRequested(ctx.getState(), target, id));
  },

  async confirmAllow(ctx) {
    const request = ctx.getState().pendingAllow;
    if (request === null) return;
    const preview = !ctx.bridge.present;
    if (request.target === "threat") {
      const plan = planAllowThreat(ctx.getState(), request.id, ctx.now());
      if (plan === null) {
        ctx.setState({ pendingAllow: null });
        return;
      }
      apply(ctx, allowThreatStarted(ctx.getState(), plan));
      const outcome = preview ? "preview" : await outcomeOf(ctx.bridge.invoke(Commands.allowlistAdd, plan.args));
      apply(ctx, settleAllowThreat(ctx.getState(), plan, outcome, ctx.now()));
      return;
    }
    const plan = planRestoreAllow(ctx.getState(), request.id, ctx.now());
    if (plan === null) {
      ctx.setState({ pendingAllow: null });
      return;
    }
    apply(ctx, restoreAllowStarted(ctx.getState(), plan));
    // Allowed first: the file that comes back must not be reported again by real-time protection.
    const added = preview ? "preview" : await outcomeOf(ctx.bridge.invoke(Commands.allowlistAdd, plan.addArgs));
    let restored: CommandOutcome | "preview" | null = null;
    if (added === "preview" || added.ok) {
      restored = preview
        ? "preview"
        : await outcomeOf(ctx.bridge.invoke(Commands.restoreFromQuarantine, plan.restoreArgs));
    }
    apply(ctx, settleRestoreAllow(ctx.getState(), plan, added, restored, ctx.now()));
  },

  async loadAllowlist(ctx) {
    if (!ctx.bridge.present) {
      if (ctx.getState().allowlist === null) ctx.setState({ allowlist: [] });
      return;
    }
    apply(ctx, allowlistLoaded(ctx.getState(), await outcomeOf(ctx.bridge.invoke(Commands.allowlistList))));
  },

  async removeAllowed(ctx, sha256) {
    const plan = planAllowRemoval(ctx.getState(), sha256, ctx.now());
    if (plan === null) return;
    apply(ctx, allowRemovalStarted(ctx.getState(), plan));
    const outcome = ctx.bridge.present
      ? await outcomeOf(ctx.bridge.invoke(Commands.allowlistRemove, { sha256 }))
      : "preview";
    apply(ctx, settleAllowRemoval(ctx.getState(), plan, outcome));
  },

  clearLogs(ctx) {
    apply(ctx, logsCleared());
  },
};
