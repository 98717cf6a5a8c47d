import { HASH_CHECK_BASE_URL } from "../../config";
import { START_LOCAL_SERVICES, degradedAdvice } from "../../logic/claims";
import { formatWhen } from "../../logic/format";
import { catchingUpText, offlineListDate, offlineTitle, privateListDate, privateModeTitle } from "../../logic/status";
import { useApp, useDomain } from "../../state/AppContext";
import type { ServiceStatus } from "../../state/types";

/** What the core says of its lookups, above the cards: nothing while all is well. */
export function ServiceNotices() {
  const app = useApp();
  const { service, catchUp } = useDomain(app.service);
  const { realtimeEnabled, privateMode } = useDomain(app.settings);
  return (
    <>
      {privateMode === true && <PrivateMode listDate={privateListDate(service)} />}
      {privateMode !== true && service.state === "unreachable" && <ServiceDegraded service={service} />}
      {realtimeEnabled && catchUp.active && <CatchingUp checked={catchUp.checked} />}
    </>
  );
}

/** Shown while the core's last lookup could not reach the hash-check service. */
function ServiceDegraded(props: { service: ServiceStatus }) {
  const { checkedAt, error } = props.service;
  const ms = typeof checkedAt === "string" ? Date.parse(checkedAt) : Number.NaN;
  const advice = degradedAdvice(HASH_CHECK_BASE_URL);
  const listDate = offlineListDate(props.service);
  return (
    <section class="card degraded-card" role="alert" data-testid="service-degraded">
      <div class="degraded-card__title" data-testid="degraded-title">
        {listDate === null ? "Protection is degraded" : offlineTitle(listDate)}
      </div>
      <p class="degraded-card__text">
        The hash-check service at <b data-testid="degraded-address">{HASH_CHECK_BASE_URL}</b> could not be reached
        {Number.isNaN(ms) ? "" : ` (last try ${formatWhen(new Date(ms))})`}.{" "}
        {listDate === null
          ? "Until it answers again, scans and real-time protection cannot check your files."
          : "Until it answers again, scans and real-time protection report the files its known-bad list of " +
            `${listDate} names; other files wait to be checked, and every threat found offline is checked again ` +
            "once it answers."}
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

/** Private mode's line: which list checks the files, or that files wait for a complete one. */
function PrivateMode(props: { listDate: string | null }) {
  const waiting = props.listDate === null;
  return (
    <section
      class={"card " + (waiting ? "degraded-card" : "private-card")}
      role={waiting ? "alert" : "status"}
      data-testid="private-mode-notice"
    >
      <div class={waiting ? "degraded-card__title" : "private-card__title"} data-testid="private-mode-title">
        {privateModeTitle(props.listDate)}
      </div>
      <p class={waiting ? "degraded-card__text" : "private-card__text"}>
        {waiting
          ? "No file digest leaves this computer, and the local list of known threats is not yet one the service " +
            "declared complete. Until it is, scans and real-time protection report only the threats the local list " +
            "names; other files wait to be checked."
          : "No file digest leaves this computer; only updates of the list are fetched from the service."}
      </p>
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
