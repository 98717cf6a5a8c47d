import { MaskIcon } from "../components/MaskIcon";
import { useApp, useDomain } from "../state/AppContext";
import { VIEW_SCREENS, type View } from "../state/types";
import "./layout.css";

function NavItem(props: { icon: string; label: string; current?: boolean; danger?: boolean; onClick: () => void }) {
  const cls = "nav-item" + (props.current ? " nav-item--current" : "") + (props.danger ? " nav-item--danger" : "");
  return (
    <button type="button" class={cls} aria-current={props.current ? "page" : undefined} onClick={props.onClick}>
      <MaskIcon src={props.icon} size={20} />
      <span>{props.label}</span>
    </button>
  );
}

export function Sidebar() {
  const { session } = useApp();
  const { screen } = useDomain(session);
  const item = (view: View, icon: string, label: string) => (
    <NavItem icon={icon} label={label} current={screen === VIEW_SCREENS[view]} onClick={() => session.goView(view)} />
  );
  return (
    <aside class="sidebar">
      <img class="sidebar__logo" src="/dashboard/dashboard-logo.svg" alt="Halvorn" width={200} height={50} />
      <nav class="sidebar__nav">
        <div class="sidebar__group-title">OVERVIEW</div>
        <div class="sidebar__items">
          {item("dashboard", "/dashboard/dashboard.svg", "DASHBOARD")}
          {item("logs", "/dashboard/recent-activity.svg", "ACTIVITY LOG")}
        </div>
        <div class="sidebar__group-title sidebar__group-title--gap">SETTINGS</div>
        <div class="sidebar__items">
          {item("settings", "/dashboard/settings.svg", "SETTINGS")}
          <NavItem icon="/dashboard/logout.svg" label="LOG OUT" danger onClick={() => session.logout()} />
        </div>
      </nav>
      <div class="sidebar__footer">
        <div class="sidebar__powered">POWERED BY</div>
        <div class="sidebar__brand">
          <img src="/dashboard/security.svg" alt="" width={15} height={15} />
          <span>Halvorn Security</span>
        </div>
      </div>
    </aside>
  );
}
