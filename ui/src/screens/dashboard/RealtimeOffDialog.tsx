import { Dialog } from "../../components/Dialog";
import { useApp } from "../../state/AppContext";
import "./dashboard.css";

/** Asks before real-time protection is switched off; nothing changes until "TURN OFF ANYWAY". */
export function RealtimeOffDialog() {
  const controller = useApp().settings;
  return (
    <Dialog
      width={960}
      height={480}
      radius={24}
      label="Turn off real-time protection?"
      class="rtoff"
      onCancel={() => controller.closeRealtimeOffDialog()}
    >
      <div class="rtoff__close-frame">
        <button
          type="button"
          class="rtoff__close"
          aria-label="Close"
          onClick={() => controller.closeRealtimeOffDialog()}
        >
          ×
        </button>
      </div>
      <div class="rtoff__art">
        <img src="/App.png" alt="Halvorn Antivirus" />
      </div>
      <div class="rtoff__text">
        <div class="rtoff__kicker">
          <img src="/reala-time-protection.svg" alt="" width={15} height={19} />
          <span>REAL-TIME PROTECTION</span>
        </div>
        <h2 class="rtoff__title">Turn off real-time protection?</h2>
        <p data-testid="realtime-off-text">
          Real-time protection finds malware the moment it arrives in your Downloads, Documents or Desktop. If you turn
          it off, Halvorn Antivirus checks files only when you run a scan.
        </p>
        <p>We strongly recommend keeping it enabled unless you know exactly what you're doing.</p>
        <div class="rtoff__buttons">
          <button type="button" class="pill rtoff__off" onClick={() => controller.confirmRealtimeOff()}>
            TURN OFF ANYWAY
          </button>
          <button type="button" class="pill rtoff__keep" onClick={() => controller.closeRealtimeOffDialog()}>
            KEEP ACTIVE
          </button>
        </div>
      </div>
    </Dialog>
  );
}
