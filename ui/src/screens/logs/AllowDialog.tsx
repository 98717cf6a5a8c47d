import { Dialog } from "../../components/Dialog";
import { MaskIcon } from "../../components/MaskIcon";
import { PathText } from "../../components/PathText";
import { fileTypeTag } from "../../logic/claims";
import { useApp, useDomain } from "../../state/AppContext";
import "./logs.css";

/**
 * Confirmation before a file is allowed: what allowing means (never reported again while its
 * content stays the same, wherever it is) and how to undo it.
 */
export function AllowDialog() {
  const controller = useApp().threats;
  const { pendingAllow, threats, quarantine } = useDomain(controller);
  if (pendingAllow === null) return null;
  const restoring = pendingAllow.target === "quarantine";
  const item = restoring
    ? quarantine.find((q) => q.id === pendingAllow.id)
    : threats.find((t) => t.id === pendingAllow.id);
  const path = item === undefined ? "" : "originalPath" in item ? item.originalPath : item.filePath;
  const detection = item?.detection ?? "";
  const title = restoring ? "Restore and allow this file?" : "Allow this file?";
  return (
    <Dialog
      width={720}
      height={400}
      radius={12}
      label={title}
      class="del-panel allow-panel"
      onCancel={() => controller.cancelAllow()}
    >
      <div class="del-head">
        <div class="dlg-kicker">
          <img src="/reala-time-protection.svg" alt="" width={16} height={16} />
          <span>ALLOW A FILE</span>
        </div>
        <button type="button" class="dlg-close" aria-label="Close" onClick={() => controller.cancelAllow()}>
          <MaskIcon src="/Icon-x-circle.svg" size={16} />
        </button>
      </div>
      <div class="del-body">
        <h2 class="dlg-title">{title}</h2>
        <p data-testid="allow-meaning">
          Halvorn Antivirus will no longer report this file in scans or by real-time protection, wherever it is on your
          device. Only this exact content is allowed: if the file changes, it is checked again.
          {restoring ? " The file goes back to where it was found." : " The file stays where it is."} Allow a file only
          if you trust it; you can take it off the allowed files in Settings at any time.
        </p>
        {item !== undefined && (
          <div class="del-card" data-testid="allow-card">
            <div class="del-card__name">
              [{fileTypeTag(path || item.fileName)}] {detection || item.fileName}
            </div>
            <div class="del-card__row">
              <span class="del-card__path">
                <PathText path={path} />
              </span>
            </div>
          </div>
        )}
      </div>
      <div class="del-foot">
        <button type="button" class="del-button del-button--cancel" onClick={() => controller.cancelAllow()}>
          CANCEL
        </button>
        <button type="button" class="del-button allow-button" onClick={() => void controller.confirmAllow()}>
          {restoring ? "RESTORE AND ALLOW" : "ALLOW"}
        </button>
      </div>
    </Dialog>
  );
}
