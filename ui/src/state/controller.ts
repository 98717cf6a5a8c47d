import { Commands, Events, type Bridge } from "../bridge";
import { type ApiClient, fetchDashboardHome, logoutSession } from "../api/client";
import { firstScreen } from "./firstScreen";
import { notifyUser } from "./helpers";
import { SIGNED_OUT_SCREEN, arrivedAtMain, notificationClicked, type NotificationTarget } from "../logic/session";
import type { LogicContext, LogicHandlers } from "./logic";
import { isLogEntry, isQuarantineEntry, isRecordId, isThreatEntry } from "./validate";
import { startRecordSync, type RecordSync } from "./recordSync";
import { PROTECTED_FOLDERS } from "../logic/scan";
import { restingStatus } from "./logic";
import { UpdateCheck } from "./updateCheck";
import {
  Keys,
  readDashboard,
  readList,
  safeGet,
  safeRemove,
  safeSet,
  writeJson,
  type KeyValueStore,
  type SessionStore,
} from "./storage";
import {
  VIEW_SCREENS,
  freshViewState,
  isMainScreen,
  type DashboardHome,
  type FsAccessProbe,
  type RootState,
  type ScanKind,
  type ServiceStatus,
  type View,
} from "./types";

/** How long the start waits for the credential store before it starts signed out. */
export const SESSION_READ_TIMEOUT_MS = 5000;

/** Every 30 minutes while a session token is held. */
export const DASHBOARD_REFRESH_MS = 30 * 60 * 1000;

export const FOLDER_ALERT_HEAD = "Halvorn Antivirus could not read these folders, so it cannot protect them:";
export const FOLDER_ALERT_TAIL =
  "On Linux, folder access comes from the folder's permissions. In your file manager, open the " +
  "folder's Properties and give your user read access (or run chmod u+rx on the folder in a " +
  "terminal), then press ALLOW again.";
export const PROBE_FAILED_ALERT = "Could not verify folder permissions. Please try again.";
export const FOLDER_CHOOSER_TITLE = "Choose a folder to scan";

export interface ControllerDeps {
  bridge: Bridge;
  store: KeyValueStore;
  session: SessionStore;
  api: ApiClient;
  logic: LogicHandlers;
  /** The host's modal alert box. */
  alert?: (text: string) => void;
  /** The release check of the update notice; none by default (no manifest is ever fetched). */
  update?: UpdateCheck;
  now?: () => Date;
}

type Listener = (state: RootState) => void;

/** Text of the alert for unreadable folders: one block per failing record. */
export function folderAlertText(failing: readonly FsAccessProbe[]): string {
  const blocks = failing.map((r) => `${r.label}: ${r.path}\n${r.error ? r.error : "blocked"}`);
  return FOLDER_ALERT_HEAD + "\n\n" + blocks.join("\n\n") + "\n\n" + FOLDER_ALERT_TAIL;
}

/**
 * The root controller: owns every piece of interface state, the screen flow, persistence of the
 * lists, the session and the dashboard-home refresh. Components read it through useAppState()
 * and call its methods; it has no DOM dependency so it runs under unit tests as it is.
 */
export class AppController {
  private state: RootState;
  private readonly listeners = new Set<Listener>();
  private readonly deps: Required<ControllerDeps>;
  private readonly unsubscribers: Array<() => void> = [];
  private previewTimer: ReturnType<typeof setInterval> | null = null;
  private readonly oneShots = new Set<ReturnType<typeof setTimeout>>();
  private refreshTimer: ReturnType<typeof setInterval> | null = null;
  private recordSync: RecordSync | null = null;
  /** Bumped whenever the session changes, so a late dashboard answer can tell it is stale. */
  private sessionGeneration = 0;
  private disposed = false;
  /** A notification clicked before sign-in: opened once a main screen is reached. */
  private waitingNotification: NotificationTarget | null = null;
  readonly ctx: LogicContext;
  readonly update: UpdateCheck;

  constructor(deps: ControllerDeps) {
    this.deps = {
      alert: (text) => window.alert(text),
      now: () => new Date(),
      update: new UpdateCheck({ bridge: deps.bridge, manifestUrl: "", active: false }),
      ...deps,
    };
    this.update = this.deps.update;
    const { store } = this.deps;
    const threats = readList(store, Keys.threats, isThreatEntry);
    this.state = {
      ready: false,
      screen: "onboarding_step1",
      // Threats left from an earlier run are still on disk: the page starts at risk.
      status: threats.length > 0 ? "at_risk" : "protected",
      realtimeEnabled: true,
      sessionToken: null,
      dashboard: readDashboard(store),
      logs: readList(store, Keys.logs, isLogEntry),
      threats,
      quarantine: readList(store, Keys.quarantine, isQuarantineEntry),
      loggedDetections: readList(store, Keys.loggedDetections, isRecordId),
      ...freshViewState(),
      startAtLogin: safeGet(store, Keys.startAtLogin) !== "0",
    };
    // Written back once at start, so an unreadable value is replaced by a clean list.
    writeJson(store, Keys.logs, this.state.logs);
    writeJson(store, Keys.threats, this.state.threats);
    writeJson(store, Keys.quarantine, this.state.quarantine);

    this.ctx = {
      bridge: this.deps.bridge,
      getState: () => this.state,
      setState: (patch) => this.setState(patch),
      now: () => this.deps.now(),
      notify: (title, body) => void notifyUser(this.deps.bridge, title, body),
      startPreviewTimer: (tick, periodMs) => {
        this.stopPreviewTimer();
        this.previewTimer = setInterval(tick, periodMs);
      },
      stopPreviewTimer: () => this.stopPreviewTimer(),
      later: (fn, ms) => {
        const handle = setTimeout(() => {
          this.oneShots.delete(handle);
          fn();
        }, ms);
        this.oneShots.add(handle);
      },
    };
  }

  get bridge(): Bridge {
    return this.deps.bridge;
  }

  get api(): ApiClient {
    return this.deps.api;
  }

  /** The interface store (for the few keys that are written but never read back into state). */
  get store(): KeyValueStore {
    return this.deps.store;
  }

  getState(): RootState {
    return this.state;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  setState(patch: Partial<RootState> | ((s: RootState) => Partial<RootState>)): void {
    if (this.disposed) return;
    const prev = this.state;
    const delta = typeof patch === "function" ? patch(prev) : patch;
    const next = { ...prev, ...delta };
    this.state = next;
    const { store } = this.deps;
    if (next.logs !== prev.logs) writeJson(store, Keys.logs, next.logs);
    if (next.threats !== prev.threats) writeJson(store, Keys.threats, next.threats);
    if (next.quarantine !== prev.quarantine) writeJson(store, Keys.quarantine, next.quarantine);
    if (next.loggedDetections !== prev.loggedDetections) writeJson(store, Keys.loggedDetections, next.loggedDetections);
    for (const l of [...this.listeners]) l(next);
  }

  /** Reads the session, decides the first screen and runs the start-up actions. */
  async start(): Promise<void> {
    const { bridge, store, logic } = this.deps;
    if (bridge.present) {
      // Subscribed before anything is awaited so no event of the page's life is missed.
      this.unsubscribers.push(
        bridge.listen(Events.scanProgress, (p) => logic.onScanProgress(this.ctx, p)),
        bridge.listen(Events.scanFinished, (p) => logic.onScanFinished(this.ctx, p)),
        bridge.listen(Events.realtimeThreatDetected, (p) => logic.onRealtimeThreat(this.ctx, p)),
        bridge.listen(Events.serviceStatus, (p) => this.applyServiceStatus(p)),
        bridge.listen(Events.realtimeCatchUp, (p) => this.applyCatchUp(p)),
        bridge.listen(Events.notificationActivated, (p) => void this.onNotificationActivated(p)),
      );
      // The core's record replaces the lists read from the page's store as soon as it answers.
      this.recordSync = startRecordSync(this.ctx, store);
      void this.applyStartAtLogin();
      void this.loadRealtimeFlag();
      void this.loadServiceStatus();
      void this.loadCatchUp();
    }

    const token = await this.readSession();
    if (this.disposed) return;
    const screen = firstScreen(token, safeGet(store, Keys.permissionsGranted), safeGet(store, Keys.onboardingSeen));
    this.setState({ ready: true, screen, sessionToken: token });
    if (token !== null) this.startDashboardRefresh(token);
  }

  /**
   * The stored session, or null when the credential store fails or does not answer in time (a
   * locked keyring may wait for a password prompt): the page then starts signed out.
   */
  private async readSession(): Promise<string | null> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<"timeout">((resolve) => {
      timer = setTimeout(() => resolve("timeout"), SESSION_READ_TIMEOUT_MS);
    });
    try {
      const result = await Promise.race([this.deps.session.read(), timeout]);
      if (result === "timeout") {
        console.error(
          `The credential store did not answer within ${SESSION_READ_TIMEOUT_MS / 1000} s; starting signed out.`,
        );
        return null;
      }
      return result;
    } catch (err) {
      console.error("Failed to read session token:", err instanceof Error ? err.message : err);
      return null;
    } finally {
      clearTimeout(timer);
    }
  }

  dispose(): void {
    this.disposed = true;
    for (const u of this.unsubscribers.splice(0)) u();
    this.recordSync?.dispose();
    this.stopPreviewTimer();
    this.stopDashboardRefresh();
    for (const h of this.oneShots) clearTimeout(h);
    this.oneShots.clear();
    this.listeners.clear();
  }

  /**
   * Brings the login item in line with the user's choice at every start: written when it is on
   * (the default), removed when the user switched it off, so a start never brings it back.
   */
  private async applyStartAtLogin(): Promise<void> {
    const { bridge } = this.deps;
    try {
      if (!this.state.startAtLogin) {
        await bridge.invoke(Commands.autostartDisable);
        return;
      }
      const enabled = await bridge.invoke<boolean>(Commands.autostartIsEnabled);
      if (!enabled) {
        await bridge.invoke(Commands.autostartEnable);
        console.log("Autostart enabled for Halvorn Antivirus");
      }
    } catch (err) {
      console.error("Failed to configure autostart:", err);
    }
  }

  /** The "Start at login" switch: stores the choice and adds or removes the login item. */
  async setStartAtLogin(on: boolean): Promise<void> {
    const { bridge, store } = this.deps;
    const before = this.state.startAtLogin;
    safeSet(store, Keys.startAtLogin, on ? "1" : "0");
    this.setState({ startAtLogin: on });
    if (!bridge.present) return;
    try {
      await bridge.invoke(on ? Commands.autostartEnable : Commands.autostartDisable);
    } catch (err) {
      // The login item is as it was: so is the switch.
      console.error("Failed to change the login item:", err instanceof Error ? err.message : err);
      safeSet(store, Keys.startAtLogin, before ? "1" : "0");
      this.setState({ startAtLogin: before });
    }
  }

  private async loadServiceStatus(): Promise<void> {
    try {
      this.applyServiceStatus(await this.deps.bridge.invoke<unknown>(Commands.getServiceStatus));
    } catch {
      // An older core without the command: the state stays unknown and nothing is claimed.
    }
  }

  private applyServiceStatus(payload: unknown): void {
    const p = (typeof payload === "object" && payload !== null ? payload : {}) as Record<string, unknown>;
    const state = p["state"];
    if (state !== "unknown" && state !== "reachable" && state !== "unreachable") return;
    const service: ServiceStatus = { state };
    if (typeof p["checkedAt"] === "string") service.checkedAt = p["checkedAt"];
    if (typeof p["error"] === "string") service.error = p["error"];
    this.setState({ service });
  }

  private async loadCatchUp(): Promise<void> {
    try {
      this.applyCatchUp(await this.deps.bridge.invoke<unknown>(Commands.getRealtimeCatchUp));
    } catch {
      // An older core without the command never says it is catching up.
    }
  }

  private applyCatchUp(payload: unknown): void {
    const p = (typeof payload === "object" && payload !== null ? payload : {}) as Record<string, unknown>;
    const { active, checked } = p;
    if (typeof active !== "boolean" || typeof checked !== "number" || !(checked >= 0)) return;
    this.setState({ catchUp: { active, checked } });
  }

  /** A click on one of the core's notifications: the window is shown; open the screen it is about. */
  private async onNotificationActivated(payload: unknown): Promise<void> {
    const { patch, waiting } = notificationClicked(this.state.screen, payload, this.waitingNotification);
    this.waitingNotification = waiting;
    if (Object.keys(patch).length > 0) await this.openFromRecord(patch);
  }

  /** The first main screen after sign-in, with what a notification clicked meanwhile asked for. */
  private openMain(): void {
    const waiting = this.waitingNotification;
    this.waitingNotification = null;
    this.setState({ screen: "antivirus_dashboard" });
    const patch = arrivedAtMain(waiting);
    if (Object.keys(patch).length > 0) void this.openFromRecord(patch);
  }

  /** The review opens on what the record holds now: a threat already dealt with opens the dashboard. */
  private async openFromRecord(patch: Partial<RootState>): Promise<void> {
    let open = patch;
    if (open.threatReviewOpen === true) {
      await this.recordSync?.request();
      if (this.disposed || !isMainScreen(this.state.screen)) return;
      if (this.state.threats.length === 0) open = { screen: "antivirus_dashboard" };
    }
    this.setState(open);
  }

  private async loadRealtimeFlag(): Promise<void> {
    try {
      const value = await this.deps.bridge.invoke<unknown>(Commands.getRealtimeEnabled);
      if (typeof value !== "boolean") return;
      this.setState((s) =>
        value
          ? { realtimeEnabled: true }
          : { realtimeEnabled: false, status: s.status === "protected" ? "not_protected" : s.status },
      );
    } catch {
      // The flag stays on; the core has it on by default too.
    }
  }

  private stopPreviewTimer(): void {
    if (this.previewTimer !== null) clearInterval(this.previewTimer);
    this.previewTimer = null;
  }

  // ---- screen flow ----------------------------------------------------------------------

  /** Sidebar navigation; only between the main screens. */
  goView(view: View): void {
    if (!isMainScreen(this.state.screen)) return;
    this.setState({ screen: VIEW_SCREENS[view] });
  }

  /** "NEXT" on onboarding steps 1 and 2. */
  next(): void {
    const { screen } = this.state;
    if (screen === "onboarding_step1") {
      this.setState({ screen: "onboarding_step2" });
    } else if (screen === "onboarding_step2") {
      safeSet(this.deps.store, Keys.onboardingSeen, "1");
      this.setState({ screen: "onboarding_step3" });
    }
  }

  /** Completion of a successful sign-in or registration. */
  async completeSignIn(token: string): Promise<void> {
    try {
      await this.deps.session.store(token);
    } catch (err) {
      // The session still holds for this run; only the next start will ask again.
      console.error("Failed to store session token:", err instanceof Error ? err.message : err);
    }
    if (this.disposed) return;
    const granted = safeGet(this.deps.store, Keys.permissionsGranted) === "1";
    this.setState({ sessionToken: token });
    if (granted) this.openMain();
    else this.setState({ screen: "onboarding_step4" });
    this.startDashboardRefresh(token);
  }

  /** "ALLOW" on onboarding step 4. Resolves true when the dashboard was opened. */
  async allow(): Promise<boolean> {
    const { bridge, store } = this.deps;
    if (bridge.present) {
      try {
        const permission = await bridge.invoke<string>(Commands.notificationPermission);
        if (permission === "default") await bridge.invoke(Commands.notificationRequestPermission);
      } catch {
        // The answer changes nothing here; without permission notifications are simply not shown.
      }
      let records: unknown;
      try {
        records = await bridge.invoke<unknown>(Commands.probeFsAccess);
      } catch (err) {
        console.error("probe_fs_access failed:", err);
        this.deps.alert(PROBE_FAILED_ALERT);
        return false;
      }
      const list = Array.isArray(records) ? (records as FsAccessProbe[]) : [];
      const failing = list.filter((r) => typeof r === "object" && r !== null && r.ok === false);
      if (failing.length > 0) {
        console.error("Folder access probe failed:", failing);
        this.deps.alert(folderAlertText(failing));
        return false;
      }
    }
    if (this.disposed || this.state.screen !== "onboarding_step4") return false;
    safeSet(store, Keys.permissionsGranted, "1");
    this.openMain();
    return true;
  }

  /**
   * Ends the session on this device and shows the sign-in step; the lists, the onboarding and the
   * folder access granted on this device stay, so signing in again is all it takes to come back.
   * The account service is told too, but the local sign-out never waits for it or depends on its
   * answer.
   */
  logout(): void {
    const { store, session } = this.deps;
    const token = this.state.sessionToken;
    this.stopDashboardRefresh();
    this.deps.api.setToken(null);
    if (token !== null && token !== "") {
      logoutSession(this.deps.api, token).catch((err: unknown) => {
        // Only the message: the request carried the token.
        console.error("Log-out request failed:", err instanceof Error ? err.message : String(err));
      });
    }
    session.remove().catch((err: unknown) => {
      console.error("Failed to delete session token:", err instanceof Error ? err.message : err);
    });
    safeRemove(store, Keys.dashboard);
    safeRemove(store, Keys.user);
    safeRemove(store, Keys.subscriptionId);
    this.setState({ sessionToken: null, dashboard: null, screen: SIGNED_OUT_SCREEN });
  }

  // ---- dashboard-home refresh -----------------------------------------------------------

  private startDashboardRefresh(token: string): void {
    this.stopDashboardRefresh();
    const generation = this.sessionGeneration;
    const run = async (): Promise<void> => {
      try {
        const home = await fetchDashboardHome(this.deps.api, token);
        if (generation !== this.sessionGeneration || this.disposed) return;
        if (typeof home === "object" && home !== null && !Array.isArray(home)) {
          writeJson(this.deps.store, Keys.dashboard, home);
          this.setState({ dashboard: home as DashboardHome });
        }
      } catch (err) {
        if (generation !== this.sessionGeneration || this.disposed) return;
        console.error("Failed to fetch dashboard", err instanceof Error ? err.message : err);
      }
    };
    void run();
    this.refreshTimer = setInterval(() => void run(), DASHBOARD_REFRESH_MS);
  }

  private stopDashboardRefresh(): void {
    this.sessionGeneration += 1;
    if (this.refreshTimer !== null) clearInterval(this.refreshTimer);
    this.refreshTimer = null;
  }

  // ---- dashboard, threat review, quarantine, activity log (logic in src/logic/) ----------

  startScan(kind: Exclude<ScanKind, null>, folder?: string): Promise<void> {
    return this.deps.logic.startScan(this.ctx, kind, folder);
  }

  /**
   * "Scan a folder…": the desktop's folder chooser picks the folder, then it is scanned. A
   * cancelled chooser does nothing; a chooser that cannot be shown says so on the scan card.
   */
  async chooseFolderAndScan(): Promise<void> {
    const { bridge } = this.deps;
    if (this.state.choosingFolder || this.state.status === "scanning") return;
    if (!bridge.present) {
      await this.startScan("folder", "/home/preview/Projects");
      return;
    }
    this.setState({ choosingFolder: true, chooserError: null });
    let chosen: unknown;
    try {
      chosen = await bridge.invoke<unknown>(Commands.chooseFolder, { title: FOLDER_CHOOSER_TITLE });
    } catch (err) {
      const error = err instanceof Error ? err.message : String(err);
      console.error("Folder chooser failed:", error);
      this.setState({ choosingFolder: false, chooserError: `The folder chooser could not be shown: ${error}` });
      return;
    }
    this.setState({ choosingFolder: false });
    if (typeof chosen !== "string" || chosen === "") return;
    await this.startScan("folder", chosen);
  }

  /**
   * The one-click scan of what a quick or full scan left out: every protected folder, without
   * the quick and full scans' limits.
   */
  async scanWithoutLimits(): Promise<void> {
    if (this.state.status === "scanning") return;
    await this.startScan("folder", PROTECTED_FOLDERS);
  }
  stopScan(): void {
    this.deps.logic.stopScan(this.ctx);
  }
  toggleRealtime(): void {
    this.deps.logic.toggleRealtime(this.ctx);
  }
  confirmRealtimeOff(): void {
    this.deps.logic.confirmRealtimeOff(this.ctx);
  }
  closeRealtimeOffDialog(): void {
    this.setState({ realtimeOffDialogOpen: false });
  }
  openThreatReview(): void {
    this.setState({ threatReviewOpen: true });
  }
  closeThreatReview(): void {
    this.setState({ threatReviewOpen: false });
  }
  removeThreats(ids: readonly number[]): Promise<void> {
    return this.deps.logic.removeThreats(this.ctx, ids);
  }
  restoreFromQuarantine(id: number): Promise<void> {
    return this.deps.logic.restoreFromQuarantine(this.ctx, id);
  }
  /** "Delete permanently": asks first. */
  askDelete(id: number): void {
    if (!this.state.quarantine.some((q) => q.id === id)) return;
    this.setState({ deleteDialogOpen: true, pendingDeleteId: id });
  }
  cancelDelete(): void {
    this.setState({ deleteDialogOpen: false });
  }
  confirmDelete(): Promise<void> {
    return this.deps.logic.confirmDelete(this.ctx);
  }
  clearLogs(): void {
    this.deps.logic.clearLogs(this.ctx);
  }
  /** "Allow" on a threat card or "Restore and allow" on a quarantine row: opens the confirmation. */
  requestAllow(target: "threat" | "quarantine", id: number): void {
    this.deps.logic.requestAllow(this.ctx, target, id);
  }
  cancelAllow(): void {
    this.setState({ pendingAllow: null });
  }
  confirmAllow(): Promise<void> {
    return this.deps.logic.confirmAllow(this.ctx);
  }
  loadAllowlist(): Promise<void> {
    return this.deps.logic.loadAllowlist(this.ctx);
  }
  removeAllowed(sha256: string): Promise<void> {
    return this.deps.logic.removeAllowed(this.ctx, sha256);
  }

  /** The resting status for the current real-time flag. */
  restingStatus(): RootState["status"] {
    return restingStatus(this.state.realtimeEnabled);
  }
}
