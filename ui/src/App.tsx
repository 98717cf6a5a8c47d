import { ErrorBoundary } from "./components/ErrorBoundary";
import { MainLayout } from "./layout/MainLayout";
import { Onboarding } from "./screens/onboarding/Onboarding";
import { Dashboard } from "./screens/dashboard/Dashboard";
import { RealtimeOffDialog } from "./screens/dashboard/RealtimeOffDialog";
import { AllowDialog } from "./screens/logs/AllowDialog";
import { DeleteDialog } from "./screens/logs/DeleteDialog";
import { Logs } from "./screens/logs/Logs";
import { ThreatReview } from "./screens/logs/ThreatReview";
import { Settings } from "./screens/settings/Settings";
import { useApp, useDomain } from "./state/AppContext";

/** Every screen, behind one error boundary. */
export function App() {
  return (
    <ErrorBoundary>
      <Screens />
    </ErrorBoundary>
  );
}

function Screens() {
  const { session } = useApp();
  const { ready, screen } = useDomain(session);
  if (!ready) {
    // The credential store may take a moment (or ask for the keyring's password).
    return (
      <div class="page-message" role="status" data-testid="loading">
        Loading…
      </div>
    );
  }
  switch (screen) {
    case "onboarding_step1":
    case "onboarding_step2":
    case "onboarding_step3":
    case "onboarding_step4":
      return <Onboarding step={screen} />;
    case "antivirus_dashboard":
    case "antivirus_logs":
    case "antivirus_settings":
      return (
        <MainLayout dialogs={<Dialogs />}>
          {screen === "antivirus_dashboard" && <Dashboard />}
          {screen === "antivirus_logs" && <Logs />}
          {screen === "antivirus_settings" && <Settings />}
        </MainLayout>
      );
  }
}

/** The dialogs over a main screen; later ones lie above earlier ones, the real-time-off dialog on top. */
function Dialogs() {
  const { threats, settings } = useApp();
  const { threatReviewOpen, pendingAllow, deleteDialogOpen } = useDomain(threats);
  const { realtimeOffDialogOpen } = useDomain(settings);
  return (
    <>
      {threatReviewOpen && <ThreatReview />}
      {pendingAllow !== null && <AllowDialog />}
      {deleteDialogOpen && <DeleteDialog />}
      {realtimeOffDialogOpen && <RealtimeOffDialog />}
    </>
  );
}
