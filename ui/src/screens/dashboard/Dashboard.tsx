import { UpdateNotice } from "../update/UpdateNotice";
import { ProgressCard } from "./ProgressCard";
import { RealtimeCard } from "./RealtimeCard";
import { RecentActivity } from "./RecentActivity";
import { ScanCard } from "./ScanCard";
import { ScheduleCard } from "./ScheduleCard";
import { ServiceNotices } from "./ServiceNotices";
import "./dashboard.css";

/** The dashboard: each card reads only the domains it shows. */
export function Dashboard() {
  return (
    <div class="dashboard" data-testid="dashboard-screen">
      <ServiceNotices />
      <div class="dash-row">
        <RealtimeCard />
        <ScanCard />
      </div>
      <ScheduleCard />
      <ProgressCard />
      <UpdateNotice />
      <RecentActivity />
    </div>
  );
}
