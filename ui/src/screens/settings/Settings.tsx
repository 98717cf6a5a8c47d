import { ACCOUNT_PLACEHOLDER_EMAIL, SUPPORT_EMAIL, SUPPORT_SIGNAL, SUPPORT_WEBSITE } from "../../config";
import { supportContacts } from "../../logic/claims";
import { accountEmail, daysText, expiryText } from "../../logic/settings";
import { useApp, useDomain } from "../../state/AppContext";
import { Switch } from "../dashboard/Switch";
import { AllowedFiles } from "./AllowedFiles";
import { PrivateMode } from "./PrivateMode";
import { RemovableDrives } from "./RemovableDrives";
import { ScheduledScan } from "./ScheduledScan";
import "../dashboard/dashboard.css";
import "./settings.css";

function CardTitle(props: { icon: string; text: string }) {
  return (
    <div class="set-title">
      <img src={props.icon} alt="" width={20} height={20} />
      <span>{props.text}</span>
    </div>
  );
}

/** The account, support contacts and log-out; values come from the cached dashboard record. */
export function Settings() {
  const { session, settings } = useApp();
  const { dashboard } = useDomain(session);
  const { startAtLogin } = useDomain(settings);
  const now = new Date();
  const support = supportContacts({ signal: SUPPORT_SIGNAL, email: SUPPORT_EMAIL, website: SUPPORT_WEBSITE });
  return (
    <div class="settings" data-testid="settings-screen">
      <section class="set-card set-account">
        <div>
          <CardTitle icon="/settings/settings.svg" text="Settings" />
          <p class="set-account__lead">
            {support.length > 0
              ? "Manage your Halvorn ID, subscription and support options."
              : "Manage your Halvorn ID and subscription."}
          </p>
        </div>
        <div class="set-id">
          <span class="set-id__label">HALVORN ID</span>
          <span class="set-id__email" data-testid="account-email">
            {accountEmail(dashboard, ACCOUNT_PLACEHOLDER_EMAIL)}
          </span>
        </div>
        <div class="set-tiles">
          <div class="set-tile set-tile--sub">
            <div class="set-tile__title">Subscription</div>
            <div class="set-tile__value">Halvorn Antivirus</div>
          </div>
          <div class="set-tile">
            <div class="set-tile__title">Days remaining</div>
            <div class="set-tile__value" data-testid="days-remaining">
              {daysText(dashboard, now)}
            </div>
          </div>
          <div class="set-tile">
            <div class="set-tile__title">Expires on</div>
            <div class="set-tile__value" data-testid="expires-on">
              {expiryText(dashboard)}
            </div>
          </div>
        </div>
      </section>

      <section class="set-card set-row" data-testid="start-at-login-card">
        <div>
          <CardTitle icon="/settings/startatlogin.svg" text="Start at login" />
          <p class="set-row__text">
            Halvorn Antivirus starts in the tray when you log in, so real-time protection runs from the start. Switch
            this off to start it yourself from your applications menu.
          </p>
        </div>
        <Switch
          on={startAtLogin}
          disabled={false}
          label="Start at login"
          testId="start-at-login"
          onClick={() => void settings.setStartAtLogin(!startAtLogin)}
        />
      </section>

      <ScheduledScan />

      <RemovableDrives />

      <PrivateMode />

      <AllowedFiles />

      {support.length > 0 && (
        <section class="set-card" data-testid="support-card">
          <CardTitle icon="/settings/helpsupport.svg" text="Help & support" />
          <p class="set-card__text">Contact Halvorn Security if you need assistance.</p>
          <div class="set-tiles set-tiles--support">
            {support.map((s) => (
              <div class="set-tile" key={s.title}>
                <div class={"set-tile__title" + (s.title === "Website" ? " set-tile__title--dark" : "")}>{s.title}</div>
                <div class="set-tile__contact">{s.value}</div>
                <div class="set-tile__note">{s.note}</div>
              </div>
            ))}
          </div>
        </section>
      )}

      <section class="set-card set-logout">
        <div>
          <CardTitle icon="/settings/logout.svg" text="Log out" />
          <p class="set-logout__text">
            Sign out of Halvorn Antivirus on this device. You can log in again with your Halvorn ID at any time.
          </p>
        </div>
        <button type="button" class="pill set-logout__button" onClick={() => session.logout()}>
          Log out
        </button>
      </section>
    </div>
  );
}
