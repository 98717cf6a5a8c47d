// The page's composition root: it builds one store and controller per domain, hears the core's
// events for the page's life and hands each to the domain it is about. Components take the
// domain they need (src/state/AppContext.tsx); no domain reaches into another's store, and the
// few steps that span domains (a notification that opens the review, the release check of each
// dashboard visit) are wired here.

import { Events, type Bridge } from "../bridge";
import type { ApiClient } from "../api/client";
import { notifyUser } from "./helpers";
import type { LogicContext, LogicHandlers } from "./logic";
import { ScansController } from "./scans";
import { ScheduleController } from "./schedule";
import { ServiceStatusController } from "./service";
import { SessionController } from "./session";
import { SettingsController } from "./settings";
import type { KeyValueStore, SessionStore } from "./storage";
import { createStores, joinStores, type DomainStores } from "./stores";
import { ThreatsController } from "./threats";
import { isMainScreen, type RootState } from "./types";
import { UpdateCheck } from "./updateCheck";
import type { VisibilitySource } from "./recordSync";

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
  /** Where the record sync hears that the window came back; the page's document by default. */
  visibility?: VisibilitySource;
}

export class AppController {
  readonly session: SessionController;
  readonly scans: ScansController;
  readonly threats: ThreatsController;
  readonly settings: SettingsController;
  readonly service: ServiceStatusController;
  readonly schedule: ScheduleController;
  readonly update: UpdateCheck;
  /** The joined view the scan, threat and quarantine transitions (src/logic/) work on. */
  readonly ctx: LogicContext;
  private readonly stores: DomainStores;
  private readonly unsubscribers: Array<() => void> = [];
  private previewTimer: ReturnType<typeof setInterval> | null = null;
  private readonly oneShots = new Set<ReturnType<typeof setTimeout>>();
  private disposed = false;

  constructor(private readonly deps: ControllerDeps) {
    const { bridge, store: kv, logic } = deps;
    const now = deps.now ?? (() => new Date());
    this.stores = createStores(kv);
    const joined = joinStores(this.stores);
    this.ctx = {
      bridge,
      getState: joined.getState,
      setState: joined.setState,
      now,
      notify: (title, body) => void notifyUser(bridge, title, body),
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
    this.scans = new ScansController(this.stores.scans, this.ctx, logic);
    this.threats = new ThreatsController(this.stores.record, this.ctx, logic);
    this.settings = new SettingsController(this.stores.settings, this.ctx, logic, kv);
    this.service = new ServiceStatusController(this.stores.service, bridge);
    this.schedule = new ScheduleController(this.stores.schedule, bridge);
    this.session = new SessionController({
      store: this.stores.session,
      bridge,
      kv,
      session: deps.session,
      api: deps.api,
      alert: deps.alert ?? ((text) => window.alert(text)),
      open: (patch) => this.openFromRecord(patch),
    });
    this.update = deps.update ?? new UpdateCheck({ bridge, manifestUrl: "", active: false });
    this.followDashboardVisits();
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

  /** Every domain's state joined (for tests and the transitions; components take their domain's). */
  getState(): RootState {
    return this.ctx.getState();
  }

  /**
   * Hears the core, reads the session, decides the first screen and runs the start-up actions.
   * The window's page is made again each time the window opens, so the first screen waits for
   * the core's state (the record, a scan still running, the real-time switch, the service and
   * the schedule): it never shows the interface store's older picture first and then jumps.
   */
  async start(): Promise<void> {
    const { bridge, store: kv } = this.deps;
    let coreState: Promise<unknown> = Promise.resolve();
    if (bridge.present) {
      // Subscribed before anything is awaited so no event of the page's life is missed.
      this.unsubscribers.push(
        ...this.scans.listen(bridge),
        ...this.threats.listen(bridge, kv, this.deps.visibility),
        ...this.service.listen(),
        this.schedule.listen(),
        bridge.listen(Events.notificationActivated, (p) => void this.session.notificationActivated(p)),
      );
      void this.settings.applyStartAtLogin();
      void this.settings.loadDriveScan();
      void this.settings.loadPrivateMode();
      // Each of these settles whatever the core answers.
      coreState = Promise.all([
        this.settings.loadRealtimeFlag(),
        this.service.load(),
        this.schedule.load(),
        this.scans.loadRunning(),
        this.threats.refresh(),
      ]);
    }
    await this.session.start(coreState);
  }

  dispose(): void {
    this.disposed = true;
    for (const u of this.unsubscribers.splice(0)) u();
    this.stopPreviewTimer();
    this.session.dispose();
    for (const h of this.oneShots) clearTimeout(h);
    this.oneShots.clear();
    for (const store of Object.values(this.stores) as Array<{ close(): void }>) store.close();
  }

  /** The review opens on what the record holds now: a threat already dealt with opens the dashboard. */
  private async openFromRecord(patch: Partial<RootState>): Promise<void> {
    let open = patch;
    if (open.threatReviewOpen === true) {
      await this.threats.refresh();
      if (this.disposed || !isMainScreen(this.session.getState().screen)) return;
      if (this.threats.getState().threats.length === 0) open = { screen: "antivirus_dashboard" };
    }
    this.ctx.setState(open);
  }

  /** A new release check on every visit of the dashboard; leaving it drops the answer. */
  private followDashboardVisits(): void {
    let drop: (() => void) | null = null;
    const follow = () => {
      const { ready, screen } = this.session.getState();
      const onDashboard = ready && screen === "antivirus_dashboard";
      if (onDashboard && drop === null) drop = this.update.start();
      if (!onDashboard && drop !== null) {
        drop();
        drop = null;
      }
    };
    this.unsubscribers.push(this.session.store.subscribe(follow), () => drop?.());
  }

  private stopPreviewTimer(): void {
    if (this.previewTimer !== null) clearInterval(this.previewTimer);
    this.previewTimer = null;
  }
}
