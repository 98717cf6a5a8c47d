import { MaskIcon } from "../../components/MaskIcon";
import { displayStamp } from "../../logic/format";
import { lastScanEntry } from "../../logic/lastScan";
import { logSourceLabel } from "../../state/helpers";
import { useApp, useDomain } from "../../state/AppContext";
import { Chevron, Spinner } from "./Spinner";

/** The three ways to start a scan, and when the last one ran. */
export function ScanCard() {
  const app = useApp();
  const { scans } = app;
  const { status, choosingFolder, chooserError } = useDomain(scans);
  const { logs } = useDomain(app.threats);
  const scanning = status === "scanning";
  const last = lastScanEntry(logs);
  return (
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
          onClick={() => void scans.startScan("quick")}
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
          disabled={scanning || choosingFolder}
          aria-busy={choosingFolder}
          data-testid="folder-scan"
          onClick={() => void scans.chooseFolderAndScan()}
        >
          <MaskIcon src="/dashboard/scan.svg" size={12} />
          <span>Scan a folder…</span>
        </button>
        <span class="scan-card__folder-note">Every file of a folder you choose, at any depth.</span>
      </div>
      {chooserError !== null && (
        <p class="scan-card__error" role="alert" data-testid="chooser-error">
          {chooserError}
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
          onClick={() => void scans.startScan("full")}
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
  );
}
