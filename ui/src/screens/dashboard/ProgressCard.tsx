import { MaskIcon } from "../../components/MaskIcon";
import { currentFileLine } from "../../logic/format";
import { completedBody, restingRing } from "../../logic/lastScan";
import {
  barState,
  deriveProgress,
  progressTexts,
  ringCaption,
  ringPercent,
  timeLeftText,
  type ProgressTexts,
  type ProgressView,
} from "../../logic/progress";
import { PROTECTED_FOLDERS } from "../../logic/scan";
import { restingCardTexts } from "../../logic/status";
import { useApp, useDomain } from "../../state/AppContext";
import type { RecordState, ScanState } from "../../state/types";
import { ProgressCardAction } from "./ProgressCardAction";
import { ProgressRing } from "./ProgressRing";

/** The card's words: a folder scan says which folder; a finished scan says what its limits left out. */
function cardTexts(scan: ScanState, record: RecordState, view: ProgressView): ProgressTexts {
  const resting = view.active ? null : restingCardTexts({ ...scan, ...record });
  const base = resting ?? progressTexts(view, scan.status);
  if (view.scanning && !view.finalizing && scan.lastScan === "folder" && scan.scanFolder !== null) {
    return scan.scanFolder === PROTECTED_FOLDERS
      ? { ...base, title: "Halvorn Antivirus is scanning without limits", body: "Downloads, Documents and Desktop" }
      : { ...base, title: "Halvorn Antivirus is scanning a folder", body: scan.scanFolder };
  }
  if (view.complete) return { ...base, body: completedBody(record.logs) ?? base.body };
  return base;
}

/** The scan that runs, or at rest what the last one found and what waits for the user. */
export function ProgressCard() {
  const app = useApp();
  const scan = useDomain(app.scans);
  const record = useDomain(app.threats);
  const view = deriveProgress(scan.status, scan.progress);
  const texts = cardTexts(scan, record, view);
  const { scanning } = view;
  const eta = scanning ? timeLeftText(scan.progress, scan.scanStartedAt, Date.now()) : null;
  const bar = barState(view);
  const shownPercent = ringPercent(view);
  const ring = restingRing(record.logs);
  return (
    <section class="card progress-card" data-testid="progress-card">
      <ProgressCardAction />
      <div class="progress-card__ringbox">
        {scanning && (
          <>
            <div class="ring-glow" />
            <div class="ring-cone" />
          </>
        )}
        {view.active ? (
          <ProgressRing percent={shownPercent} caption={ringCaption(view)} />
        ) : (
          <ProgressRing percent={ring.percent} caption={ring.caption} figure={ring.figure} tone={ring.tone} />
        )}
      </div>
      <div class="progress-card__info">
        <div class="progress-card__label">
          <MaskIcon src="/dashboard/scan.svg" size={16} />
          <span data-testid="progress-label">{texts.label}</span>
        </div>
        <h3 class="progress-card__title" data-testid="progress-title">
          {texts.title}
        </h3>
        <p class="progress-card__body" data-testid="progress-body">
          {texts.body}
        </p>
        <div
          class="pbar"
          role="progressbar"
          aria-label="Scan progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={shownPercent}
          data-testid="scan-progressbar"
        >
          <div class="pbar__track">{bar && <div class="pbar__fill" style={{ width: bar.fill + "%" }} />}</div>
          {bar && (
            <span class="pbar__text" data-testid="bar-text">
              {bar.prefix}
              <b>{bar.value}</b>
            </span>
          )}
        </div>
        {eta !== null && (
          <div class="progress-card__eta" data-testid="scan-eta">
            {eta}
          </div>
        )}
        {scanning && scan.progress.file !== "" && (
          <div class="progress-card__file" title={scan.progress.file} data-testid="current-file">
            {currentFileLine(scan.progress.file)}
          </div>
        )}
      </div>
    </section>
  );
}
