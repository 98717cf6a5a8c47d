import { useEffect } from "preact/hooks";
import { MaskIcon } from "../../components/MaskIcon";
import { HASH_CHECK_BASE_URL } from "../../config";
import { START_LOCAL_SERVICES, degradedAdvice } from "../../logic/claims";
import { currentFileLine, displayStamp, formatWhen } from "../../logic/format";
import { barState, deriveProgress, progressTexts, ringCaption, ringPercent, timeLeftText } from "../../logic/progress";
import { completedBody, lastScanEntry, restingRing } from "../../logic/lastScan";
import { PROTECTED_FOLDERS } from "../../logic/scan";
import { logSourceLabel } from "../../state/helpers";
import { catchingUpText, restingCardTexts } from "../../logic/status";
import { useAppState, useController } from "../../state/AppContext";
import type { ServiceStatus } from "../../state/types";
import { UpdateNotice } from "../update/UpdateNotice";
import { LogLine } from "../logs/LogLine";
import "../logs/logs.css";
import { ProgressCardAction } from "./ProgressCardAction";
import { ProgressRing } from "./ProgressRing";
import { Chevron, Spinner } from "./Spinner";
import { Switch } from "./Switch";
import "./dashboard.css";

/** Shown while the core's last lookup could not reach the hash-check service. */
function ServiceDegraded(props: { service: ServiceStatus }) {
  const { checkedAt, error } = props.service;
  const ms = typeof checkedAt === "string" ? Date.parse(checkedAt) : Number.NaN;
  const advice = degradedAdvice(HASH_CHECK_BASE_URL);
  return (
    <section class="card degraded-card" role="alert" data-testid="service-degraded">
      <div class="degraded-card__title">Protection is degraded</div>
      <p class="degraded-card__text">
        The hash-check service at <b data-testid="degraded-address">{HASH_CHECK_BASE_URL}</b> could not be reached
        {Number.isNaN(ms) ? "" : ` (last try ${formatWhen(new Date(ms))})`}. Until it answers again, scans and real-time
        protection cannot check your files.
      </p>
      <p class="degraded-card__text" data-testid="degraded-advice">
        {advice.text}
        {advice.local && (
          <>
            {" "}
            <code class="degraded-card__command">{START_LOCAL_SERVICES}</code>, or run <code>scripts/run.sh</code>{" "}
            again.
          </>
        )}{" "}
        This message goes away by itself once a check gets through.
      </p>
      {typeof error === "string" && error !== "" && (
        <p class="degraded-card__error" data-testid="degraded-error">
          {error}
        </p>
      )}
    </section>
  );
}

/** Shown while real-time protection checks again the folders whose changes it lost in a storm. */
function CatchingUp(props: { checked: number }) {
  return (
    <section class="card degraded-card" role="status" data-testid="realtime-catching-up">
      <div class="degraded-card__title">Real-time protection is catching up</div>
      <p class="degraded-card__text">{catchingUpText(props.checked)}</p>
    </section>
  );
}

export function Dashboard() {
  const state = useAppState();
  const controller = useController();
  // A new release check on every visit of the dashboard; leaving it drops the answer.
  useEffect(() => controller.update.start(), [controller]);
  const view = deriveProgress(state.status, state.progress);
  const resting = view.active ? null : restingCardTexts(state);
  const base = resting ?? progressTexts(view, state.status);
  // A folder scan says which folder; a finished scan says what its limits left out.
  let texts = base;
  if (view.scanning && !view.finalizing && state.lastScan === "folder" && state.scanFolder !== null) {
    texts =
      state.scanFolder === PROTECTED_FOLDERS
        ? { ...base, title: "Halvorn Antivirus is scanning without limits", body: "Downloads, Documents and Desktop" }
        : { ...base, title: "Halvorn Antivirus is scanning a folder", body: state.scanFolder };
  } else if (view.complete) {
    texts = { ...base, body: completedBody(state.logs) ?? base.body };
  }
  const eta = view.scanning ? timeLeftText(state.progress, state.scanStartedAt, Date.now()) : null;
  const bar = barState(view);
  const shownPercent = ringPercent(view);
  const ring = restingRing(state.logs);
  const last = lastScanEntry(state.logs);
  const scanning = view.scanning;

  return (
    <div class="dashboard" data-testid="dashboard-screen">
      {state.service.state === "unreachable" && <ServiceDegraded service={state.service} />}
      {state.realtimeEnabled && state.catchUp.active && <CatchingUp checked={state.catchUp.checked} />}
      <div class="dash-row">
        <section class="card rt-card" data-testid="realtime-card">
          <div class="card-kicker">REAL-TIME PROTECTION</div>
          <h2 class="card-heading">Live file monitoring</h2>
          <p class="rt-card__lead" data-testid="realtime-lead">
            Checks new and changed files in Downloads, Documents and Desktop as they arrive, and tells you at once when
            one is a threat.
          </p>
          <div class="rt-card__foot">
            <div>
              <div class="rt-card__status-label">Status</div>
              <div
                class={"rt-card__status" + (state.realtimeEnabled ? " rt-card__status--on" : "")}
                data-testid="realtime-status"
              >
                {state.realtimeEnabled ? "Enabled" : "Disabled"}
              </div>
            </div>
            <Switch on={state.realtimeEnabled} disabled={scanning} onClick={() => controller.toggleRealtime()} />
          </div>
        </section>

        <section class="card scan-card" data-testid="scan-card">
          <div class="scan-card__top">
            <div class="scan-card__kicker">
              <MaskIcon src="/dashboard/dashboard.svg" size={16} />
              <span>SCAN YOUR FILES</span>
            </div>
            <button
              type="button"
              class="quick-scan"
              disabled={scanning}
              data-testid="quick-scan"
              onClick={() => void controller.startScan("quick")}
            >
              <MaskIcon src="/dashboard/scan.svg" size={14} />
              <span>Quick Scan</span>
            </button>
          </div>
          <h2 class="card-heading card-heading--light">Check your files now</h2>
          <p class="scan-card__lead">
            Quick scan: Downloads and Desktop. Full scan: Downloads, Documents and Desktop, one folder level deeper.
          </p>
          <div class="scan-card__folder">
            <button
              type="button"
              class="quick-scan folder-scan"
              disabled={scanning || state.choosingFolder}
              aria-busy={state.choosingFolder}
              data-testid="folder-scan"
              onClick={() => void controller.chooseFolderAndScan()}
            >
              <MaskIcon src="/dashboard/scan.svg" size={12} />
              <span>Scan a folder…</span>
            </button>
            <span class="scan-card__folder-note">Every file of a folder you choose, at any depth.</span>
          </div>
          {state.chooserError !== null && (
            <p class="scan-card__error" role="alert" data-testid="chooser-error">
              {state.chooserError}
            </p>
          )}
          <div class="scan-card__foot">
            <div class="scan-card__status">
              <div class="scan-card__status-label">Status:</div>
              <div class="scan-card__latest" data-testid="latest-scan">
                Latest scan - {last ? `${logSourceLabel(last)}, ${displayStamp(last.timestamp)}` : "No scans yet"}
              </div>
            </div>
            <button
              type="button"
              class={"pill full-scan" + (scanning ? " full-scan--busy" : "")}
              disabled={scanning}
              data-testid="full-scan"
              onClick={() => void controller.startScan("full")}
            >
              {scanning ? (
                <>
                  <span>Scanning...</span>
                  <Spinner />
                </>
              ) : (
                <>
                  <span>Run Full Scan</span>
                  <Chevron />
                </>
              )}
            </button>
          </div>
        </section>
      </div>

      <section class="card progress-card" data-testid="progress-card">
        <ProgressCardAction scanning={scanning} />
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
          {scanning && state.progress.file !== "" && (
            <div class="progress-card__file" title={state.progress.file} data-testid="current-file">
              {currentFileLine(state.progress.file)}
            </div>
          )}
        </div>
      </section>

      <UpdateNotice />

      <section class="card recent-card" data-testid="recent-activity">
        <div class="recent-card__head">
          <div>
            <div class="recent-card__title">
              <MaskIcon src="/dashboard/recent-activity.svg" size={16} />
              <span>Recent activity</span>
            </div>
            <p class="recent-card__lead">A quick view of your latest scans.</p>
          </div>
          <button type="button" class="recent-card__open" onClick={() => controller.goView("logs")}>
            Activity Log
          </button>
        </div>
        {state.logs.length === 0 ? (
          <div class="recent-card__empty">
            <span>Run a scan to create your first activity entry.</span>
            <span class="recent-card__empty-right">
              <span>No scans yet</span>
              <span class="recent-card__dot" />
              <span>Real-time protection</span>
            </span>
          </div>
        ) : (
          <div class="recent-card__list">
            {state.logs.slice(0, 4).map((entry) => (
              <LogLine key={entry.id} entry={entry} onClick={() => controller.goView("logs")} />
            ))}
          </div>
        )}
      </section>
    </div>
  );
}
