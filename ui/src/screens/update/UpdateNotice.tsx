import { RELEASE_MANIFEST_URL, UPDATE_CA_FILE, UPDATE_PUBLIC_KEY } from "../../config";
import { START_LOCAL_SERVICES, isLocalAddress, serviceHost } from "../../logic/claims";
import { isUpdateAvailable, manifestHostName, updateCommand } from "../../logic/update";
import { useApp, useDomain } from "../../state/AppContext";
import { copyText } from "./clipboard";
import "./update.css";

const COMMAND = updateCommand(RELEASE_MANIFEST_URL, UPDATE_PUBLIC_KEY, UPDATE_CA_FILE);
const HOST = manifestHostName(RELEASE_MANIFEST_URL);

/** Linux only: whether a newer release exists, with a copyable manual update command. */
export function UpdateNotice() {
  const state = useDomain(useApp().update);

  switch (state.kind) {
    case "idle":
      return null;
    case "checking":
      return (
        <section class="upd-card upd-card--row" data-testid="update-checking">
          <div class="upd-left">
            <span class="upd-dot" style={{ background: "#E5E7EB" }} />
            <span class="upd-strong">Checking for updates…</span>
          </div>
          <span class="upd-platform">Linux</span>
        </section>
      );
    case "error":
      return (
        <section class="upd-card upd-card--row upd-card--error" data-testid="update-error">
          <div>
            <div class="upd-strong">Couldn’t check for updates</div>
            <div class="upd-small" data-testid="update-error-advice">
              {isLocalAddress(RELEASE_MANIFEST_URL)
                ? `The release host at ${serviceHost(RELEASE_MANIFEST_URL)} on this computer did not answer: start the reference services (${START_LOCAL_SERVICES}) and try again.`
                : "Please check your internet connection and try again."}
            </div>
          </div>
          <button type="button" class="upd-soft" onClick={() => window.location.reload()}>
            Retry
          </button>
        </section>
      );
    case "ready":
      if (!isUpdateAvailable(state.current, state.latest)) {
        return (
          <section class="upd-card upd-card--row" data-testid="update-current">
            <div class="upd-left">
              <span class="upd-dot" style={{ background: "#2563EB" }} />
              <span class="upd-strong">You’re up to date</span>
              <span class="upd-small">{state.current !== null ? "v" + state.current : ""}</span>
            </div>
            {COMMAND !== null && (
              <button
                type="button"
                class="upd-soft"
                title="Copies the terminal command that reinstalls the latest release (advanced)"
                onClick={() => void copyText(COMMAND)}
              >
                Copy update command
              </button>
            )}
          </section>
        );
      }
      return (
        <section class="upd-card upd-card--available" data-testid="update-available">
          <div class="upd-top">
            <div>
              <div class="upd-left">
                <span class="upd-dot" style={{ background: "#60D38E" }} />
                <span class="upd-title">Update available</span>
                <span class="upd-badge">New version</span>
              </div>
              <p class="upd-lead">A newer Halvorn Antivirus release is ready for Linux.</p>
              <div class="upd-chips">
                <span class="upd-chip">
                  Current: <b>{state.current ?? "unknown"}</b>
                </span>
                <span class="upd-chip">
                  Latest: <b>{state.latest ?? "unknown"}</b>
                </span>
              </div>
              {state.notes !== null && (
                <p class="upd-notes" data-testid="update-notes">
                  <b>What’s new:</b> {state.notes}
                </p>
              )}
            </div>
            {COMMAND !== null && (
              <button type="button" class="upd-copy" onClick={() => void copyText(COMMAND)}>
                Copy command
              </button>
            )}
          </div>
          {COMMAND !== null ? (
            <pre class="upd-command" data-testid="update-command">
              {COMMAND}
            </pre>
          ) : (
            <p class="upd-note" data-testid="update-no-key">
              This build has no update key, so it offers no install command.
            </p>
          )}
          <p class="upd-note">
            Requires: curl + python3 + minisign + sudo access (apt). Package comes from <b>{HOST}</b>. It is installed
            only if its signature matches this build’s key.
          </p>
        </section>
      );
  }
}
