import { Dialog } from "../../components/Dialog";
import { MaskIcon } from "../../components/MaskIcon";
import { fileTypeTag } from "../../logic/claims";
import { PathText } from "../../components/PathText";
import { displayStamp } from "../../logic/format";
import { entrySourceLabel } from "../../state/helpers";
import { useApp, useDomain } from "../../state/AppContext";
import "./logs.css";

/** Confirmation before a quarantined file is deleted for good. */
export function DeleteDialog() {
  const controller = useApp().threats;
  const { quarantine, pendingDeleteId, busyQuarantineIds } = useDomain(controller);
  const entry = quarantine.find((q) => q.id === pendingDeleteId);
  const busy = pendingDeleteId !== null && busyQuarantineIds.includes(pendingDeleteId);
  return (
    <Dialog
      width={960}
      height={500}
      radius={12}
      label="Delete file permanently?"
      class="del-panel"
      onCancel={() => controller.cancelDelete()}
    >
      <div class="del-head">
        <div class="dlg-kicker">
          <img src="/Icon-toffee.svg" alt="" width={20} height={20} />
          <span>ACTIVITY &amp; QUARANTINE</span>
        </div>
        <button type="button" class="dlg-close" aria-label="Close" onClick={() => controller.cancelDelete()}>
          <MaskIcon src="/Icon-x-circle.svg" size={16} />
        </button>
      </div>
      <div class="del-body">
        <h2 class="dlg-title">Delete file permanently?</h2>
        <p>This will permanently delete the selected file from quarantine.</p>
        {entry && (
          <div class="del-card" data-testid="delete-card">
            <div class="del-card__name">
              [{fileTypeTag(entry.originalPath || entry.fileName)}] {entry.fileName}
            </div>
            <div class="del-card__row">
              <span class="del-card__path">
                <PathText path={entry.originalPath} />
              </span>
              <span class="del-card__meta">
                {displayStamp(entry.quarantinedAt)} • {entrySourceLabel(entry)}
              </span>
            </div>
          </div>
        )}
      </div>
      <div class="del-foot">
        <button type="button" class="del-button del-button--cancel" onClick={() => controller.cancelDelete()}>
          CANCEL
        </button>
        <button
          type="button"
          class="del-button del-button--delete"
          disabled={busy}
          aria-busy={busy}
          onClick={() => void controller.confirmDelete()}
        >
          {busy ? "DELETING…" : "DELETE"}
        </button>
      </div>
    </Dialog>
  );
}
