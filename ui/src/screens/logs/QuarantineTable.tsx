import { Fragment } from "preact";
import { PathText } from "../../components/PathText";
import { fileTypeTag } from "../../logic/claims";
import { displayStamp } from "../../logic/format";
import { useApp, useDomain } from "../../state/AppContext";

export function QuarantineTable() {
  const controller = useApp().threats;
  const { quarantine, busyQuarantineIds, quarantineErrors } = useDomain(controller);
  if (quarantine.length === 0) {
    return (
      <div class="aq-empty">
        <div>No files in quarantine.</div>
        <div class="aq-empty__sub">When Halvorn Antivirus removes threats, they will appear here.</div>
      </div>
    );
  }
  return (
    <div class="q-table-wrap">
      <table class="q-table" data-testid="quarantine-table">
        <thead>
          <tr>
            <th>File</th>
            <th>Original location</th>
            <th>Detection</th>
            <th class="q-table__narrow">Quarantined</th>
            <th class="q-table__actions">Actions</th>
          </tr>
        </thead>
        <tbody>
          {quarantine.map((q) => {
            const busy = busyQuarantineIds.includes(q.id);
            const error = quarantineErrors[q.id];
            return (
              <Fragment key={q.id}>
                <tr data-testid="quarantine-row">
                  <td>
                    <div class="q-file">
                      <span class="q-file__tag" data-testid="file-type">
                        {fileTypeTag(q.originalPath || q.fileName)}
                      </span>
                      <span class="q-file__name" title={q.fileName}>
                        {q.fileName || "Unknown file"}
                      </span>
                    </div>
                  </td>
                  <td class="q-path">
                    <PathText path={q.originalPath} />
                  </td>
                  <td class="q-muted">{q.detection || "Threat"}</td>
                  <td class="q-muted">{displayStamp(q.quarantinedAt)}</td>
                  <td>
                    <div class="q-actions">
                      <button
                        type="button"
                        class="text-button text-button--restore"
                        disabled={busy}
                        aria-busy={busy}
                        onClick={() => void controller.restoreFromQuarantine(q.id)}
                      >
                        Restore
                      </button>
                      <button
                        type="button"
                        class="text-button text-button--restore"
                        disabled={busy}
                        onClick={() => controller.requestAllow("quarantine", q.id)}
                      >
                        Restore and allow
                      </button>
                      <button
                        type="button"
                        class="text-button text-button--delete"
                        disabled={busy}
                        onClick={() => controller.askDelete(q.id)}
                      >
                        Delete permanently
                      </button>
                    </div>
                  </td>
                </tr>
                {error && (
                  // Under its row, as wide as the table: the reason is often a long system message.
                  <tr class="q-error-row">
                    <td colSpan={5}>
                      <div class="q-error" role="alert" data-testid="quarantine-error">
                        {error}
                      </div>
                    </td>
                  </tr>
                )}
              </Fragment>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
