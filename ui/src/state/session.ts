// The session domain: the first screen, onboarding, sign-in and log-out, the sidebar's
// navigation and the account's dashboard record. A notification clicked before sign-in waits
// here until a main screen is reached.

import { Commands, type Bridge } from "../bridge";
import { type ApiClient, fetchDashboardHome, logoutSession } from "../api/client";
import { SIGNED_OUT_SCREEN, arrivedAtMain, notificationClicked, type NotificationTarget } from "../logic/session";
import { firstScreen } from "./firstScreen";
import { Keys, safeGet, safeRemove, safeSet, writeJson, type KeyValueStore, type SessionStore } from "./storage";
import type { Store } from "./store";
import {
  VIEW_SCREENS,
  isMainScreen,
  type DashboardHome,
  type FsAccessProbe,
  type RootState,
  type SessionState,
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

/** Text of the alert for unreadable folders: one block per failing record. */
export function folderAlertText(failing: readonly FsAccessProbe[]): string {
  const blocks = failing.map((r) => `${r.label}: ${r.path}\n${r.error ? r.error : "blocked"}`);
  return FOLDER_ALERT_HEAD + "\n\n" + blocks.join("\n\n") + "\n\n" + FOLDER_ALERT_TAIL;
}

/** Settles with `p`, or after `ms` when it has not by then (a core that never answers). */
function atMost(p: Promise<unknown>, ms: number): Promise<unknown> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise((resolve) => {
    timer = setTimeout(resolve, ms);
  });
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

export interface SessionDeps {
  store: Store<SessionState>;
  bridge: Bridge;
  kv: KeyValueStore;
  session: SessionStore;
  api: ApiClient;
  /** The host's modal alert box. */
  alert: (text: string) => void;
  /** Opens what a notification asked for, once a main screen shows (the threats domain knows the record). */
  open: (patch: Partial<RootState>) => Promise<void>;
}

export class SessionController {
  readonly store: Store<SessionState>;
  private refreshTimer: ReturnType<typeof setInterval> | null = null;
  /** Bumped whenever the session changes, so a late dashboard answer can tell it is stale. */
  private generation = 0;
  private disposed = false;
  /** A notification clicked before sign-in: opened once a main screen is reached. */
  private waiting: NotificationTarget | null = null;

  constructor(private readonly deps: SessionDeps) {
    this.store = deps.store;
  }

  getState(): SessionState {
    return this.store.getState();
  }

  subscribe(listener: (state: SessionState) => void): () => void {
    return this.store.subscribe(listener);
  }

  /** Reads the session and decides the first screen, once `before` (the core's state) is in. */
  async start(before: Promise<unknown> = Promise.resolve()): Promise<void> {
    const { kv } = this.deps;
    const [token] = await Promise.all([this.readSession(), atMost(before, SESSION_READ_TIMEOUT_MS)]);
    if (this.disposed) return;
    const screen = firstScreen(token, safeGet(kv, Keys.permissionsGranted), safeGet(kv, Keys.onboardingSeen));
    this.store.setState({ ready: true, screen, sessionToken: token });
    if (token !== null) this.startDashboardRefresh(token);
    // A notification clicked while this page was still starting (the click made the page).
    if (isMainScreen(screen) && this.waiting !== null) {
      const patch = arrivedAtMain(this.waiting);
      this.waiting = null;
      if (Object.keys(patch).length > 0) await this.deps.open(patch);
    }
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
    this.stopDashboardRefresh();
  }

  /** Sidebar navigation; only between the main screens. */
  goView(view: View): void {
    if (!isMainScreen(this.getState().screen)) return;
    this.store.setState({ screen: VIEW_SCREENS[view] });
  }

  /** "NEXT" on onboarding steps 1 and 2. */
  next(): void {
    const { screen } = this.getState();
    if (screen === "onboarding_step1") {
      this.store.setState({ screen: "onboarding_step2" });
    } else if (screen === "onboarding_step2") {
      safeSet(this.deps.kv, Keys.onboardingSeen, "1");
      this.store.setState({ screen: "onboarding_step3" });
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
    const granted = safeGet(this.deps.kv, Keys.permissionsGranted) === "1";
    this.store.setState({ sessionToken: token });
    if (granted) this.openMain();
    else this.store.setState({ screen: "onboarding_step4" });
    this.startDashboardRefresh(token);
  }

  /** "ALLOW" on onboarding step 4. Resolves true when the dashboard was opened. */
  async allow(): Promise<boolean> {
    const { bridge, kv } = this.deps;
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
    if (this.disposed || this.getState().screen !== "onboarding_step4") return false;
    safeSet(kv, Keys.permissionsGranted, "1");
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
    const { kv, session, api } = this.deps;
    const token = this.getState().sessionToken;
    this.stopDashboardRefresh();
    api.setToken(null);
    if (token !== null && token !== "") {
      logoutSession(api, token).catch((err: unknown) => {
        // Only the message: the request carried the token.
        console.error("Log-out request failed:", err instanceof Error ? err.message : String(err));
      });
    }
    session.remove().catch((err: unknown) => {
      console.error("Failed to delete session token:", err instanceof Error ? err.message : err);
    });
    safeRemove(kv, Keys.dashboard);
    safeRemove(kv, Keys.user);
    safeRemove(kv, Keys.subscriptionId);
    this.store.setState({ sessionToken: null, dashboard: null, screen: SIGNED_OUT_SCREEN });
  }

  /** A click on one of the core's notifications: the window is shown; open the screen it is about. */
  async notificationActivated(payload: unknown): Promise<void> {
    const { patch, waiting } = notificationClicked(this.getState().screen, payload, this.waiting);
    this.waiting = waiting;
    if (Object.keys(patch).length > 0) await this.deps.open(patch);
  }

  /** The first main screen after sign-in, with what a notification clicked meanwhile asked for. */
  private openMain(): void {
    const waiting = this.waiting;
    this.waiting = null;
    this.store.setState({ screen: "antivirus_dashboard" });
    const patch = arrivedAtMain(waiting);
    if (Object.keys(patch).length > 0) void this.deps.open(patch);
  }

  private startDashboardRefresh(token: string): void {
    this.stopDashboardRefresh();
    const generation = this.generation;
    const run = async (): Promise<void> => {
      try {
        const home = await fetchDashboardHome(this.deps.api, token);
        if (generation !== this.generation || this.disposed) return;
        if (typeof home === "object" && home !== null && !Array.isArray(home)) {
          writeJson(this.deps.kv, Keys.dashboard, home);
          this.store.setState({ dashboard: home as DashboardHome });
        }
      } catch (err) {
        if (generation !== this.generation || this.disposed) return;
        console.error("Failed to fetch dashboard", err instanceof Error ? err.message : err);
      }
    };
    void run();
    this.refreshTimer = setInterval(() => void run(), DASHBOARD_REFRESH_MS);
  }

  private stopDashboardRefresh(): void {
    this.generation += 1;
    if (this.refreshTimer !== null) clearInterval(this.refreshTimer);
    this.refreshTimer = null;
  }
}
