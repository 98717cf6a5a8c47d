import { Dialog } from "../../components/Dialog";
import { MaskIcon } from "../../components/MaskIcon";
import { PathText } from "../../components/PathText";
import { fileTypeTag } from "../../logic/claims";
import { MEMBER_SEPARATOR } from "../../logic/scan";
import { detectionTime } from "../../logic/format";
import { entrySourceLabel } from "../../state/helpers";
import { useApp, useDomain } from "../../state/AppContext";
import "./logs.css";

/** The detected threats, each removable into quarantine, or all at once. */
export function ThreatReview() {
  const controller = useApp().threats;
  const { threats, busyThreatIds, removalErrors } = useDomain(controller);
  const busy = new Set(busyThreatIds);
  return (
    <Dialog
      width={960}
      height={600}
      radius={12}
      label="Detected threats"
      class="tr-panel"
      onCancel={() => controller.closeThreatReview()}
    >
      <div class="tr-head">
        <div class="dlg-kicker">
          <img src="/reala-time-protection.svg" alt="" width={16} height={16} />
          <span>THREAT REVIEW</span>
        </div>
        <button type="button" class="dlg-close" aria-label="Close" onClick={() => controller.closeThreatReview()}>
          <MaskIcon src="/Icon-x-circle.svg" size={16} />
        </button>
      </div>
      <div class="tr-intro">
        <h2 class="dlg-title">Detected threats</h2>
        <p>Files that have been flagged by Halvorn Antivirus.</p>
      </div>
      <div class="tr-body">
        {threats.length === 0 ? (
          <div class="tr-empty">No active threats detected.</div>
        ) : (
          <ul class="tr-list" data-testid="threat-list">
            {threats.map((t) => (
              <li key={t.id} class="tr-card" data-testid="threat-card">
                <div class="tr-card__left">
                  <div class="tr-card__name" id={`threat-name-${t.id}`}>
                    <span data-testid="file-type">[{fileTypeTag(t.filePath)}]</span>
                    <span>{t.detection || t.fileName}</span>
                  </div>
                  <div class="tr-card__path">
                    <PathText path={t.filePath} />
                    {t.member && (
                      <span class="tr-card__member" data-testid="threat-member">
                        {MEMBER_SEPARATOR}
                        {t.member}
                      </span>
                    )}
                  </div>
                  {removalErrors[t.id] && (
                    <div class="tr-card__error" id={`threat-error-${t.id}`} data-testid="removal-error">
                      {removalErrors[t.id]}
                    </div>
                  )}
                </div>
                <div class="tr-card__right">
                  <div class="tr-card__state">
                    <span>ACTIVE</span>
                    <button
                      type="button"
                      class="tr-allow"
                      disabled={busy.has(t.id)}
                      aria-describedby={`threat-name-${t.id}`}
                      onClick={() => controller.requestAllow("threat", t.id)}
                    >
                      ALLOW
                    </button>
                    <button
                      type="button"
                      class="tr-remove"
                      disabled={busy.has(t.id)}
                      aria-busy={busy.has(t.id)}
                      aria-describedby={`threat-name-${t.id}` + (removalErrors[t.id] ? ` threat-error-${t.id}` : "")}
                      onClick={() => void controller.removeThreats([t.id])}
                    >
                      {busy.has(t.id) ? "REMOVING…" : "REMOVE"}
                    </button>
                  </div>
                  <div class="tr-card__when">
                    {detectionTime(t.detectedAt)} • {entrySourceLabel(t)}
                  </div>
                </div>
              </li>
            ))}
          </ul>
        )}
      </div>
      <div class="tr-foot">
        <p class="tr-foot__note">
          Threats will be moved to quarantine when removed.
          <br />
          (Quarantined files are safely isolated).
        </p>
        <div class="tr-foot__buttons">
          <button type="button" class="tr-close-btn" onClick={() => controller.closeThreatReview()}>
            CLOSE
          </button>
          <button
            type="button"
            class="tr-remove-all"
            disabled={threats.length === 0 || busy.size > 0}
            aria-busy={busy.size > 0}
            onClick={() => void controller.removeThreats(threats.map((t) => t.id))}
          >
            {busy.size > 0 ? "REMOVING…" : "REMOVE ALL THREATS"}
          </button>
        </div>
      </div>
    </Dialog>
  );
}
