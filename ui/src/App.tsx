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
import { useAppState } from "./state/AppContext";

/** Every screen, behind one error boundary. */
export function App() {
  return (
    <ErrorBoundary>
      <Screens />
    </ErrorBoundary>
  );
}

function Screens() {
  const state = useAppState();
  if (!state.ready) {
    // The credential store may take a moment (or ask for the keyring's password).
    return (
      <div class="page-message" role="status" data-testid="loading">
        Loading…
      </div>
    );
  }
  switch (state.screen) {
    case "onboarding_step1":
    case "onboarding_step2":
    case "onboarding_step3":
    case "onboarding_step4":
      return <Onboarding step={state.screen} />;
    case "antivirus_dashboard":
    case "antivirus_logs":
    case "antivirus_settings":
      return (
        <MainLayout
          dialogs={
            <>
              {/* Later dialogs lie above earlier ones; the real-time-off dialog is on top. */}
              {state.threatReviewOpen && <ThreatReview />}
              {state.pendingAllow !== null && <AllowDialog />}
              {state.deleteDialogOpen && <DeleteDialog />}
              {state.realtimeOffDialogOpen && <RealtimeOffDialog />}
            </>
          }
        >
          {state.screen === "antivirus_dashboard" && <Dashboard />}
          {state.screen === "antivirus_logs" && <Logs />}
          {state.screen === "antivirus_settings" && <Settings />}
        </MainLayout>
      );
  }
}
