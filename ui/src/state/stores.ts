// The domains' stores, and the joined view the scan, threat and quarantine transitions work on:
// each key of a patch goes to the one store that owns it, so a progress tick never wakes the
// quarantine table and the threat list is written to the interface store only when it changes.

import { isLogEntry, isQuarantineEntry, isRecordId, isThreatEntry } from "./validate";
import { Keys, readDashboard, readList, safeGet, writeJson, type KeyValueStore } from "./storage";
import { Store, type Patch } from "./store";
import {
  freshRecordView,
  freshScanView,
  freshScheduleState,
  freshServiceState,
  type RecordState,
  type RootState,
  type ScheduleState,
  type ScanState,
  type ServiceState,
  type SessionState,
  type SettingsState,
} from "./types";

export interface DomainStores {
  session: Store<SessionState>;
  scans: Store<ScanState>;
  record: Store<RecordState>;
  settings: Store<SettingsState>;
  service: Store<ServiceState>;
  schedule: Store<ScheduleState>;
}

/** The stores as at start: the lists, the dashboard record and the login-item choice from the interface store. */
export function createStores(kv: KeyValueStore): DomainStores {
  const threats = readList(kv, Keys.threats, isThreatEntry);
  const record: RecordState = {
    logs: readList(kv, Keys.logs, isLogEntry),
    threats,
    quarantine: readList(kv, Keys.quarantine, isQuarantineEntry),
    loggedDetections: readList(kv, Keys.loggedDetections, isRecordId),
    ...freshRecordView(),
  };
  // Written back once at start, so an unreadable value is replaced by a clean list.
  writeJson(kv, Keys.logs, record.logs);
  writeJson(kv, Keys.threats, record.threats);
  writeJson(kv, Keys.quarantine, record.quarantine);
  return {
    session: new Store<SessionState>({
      ready: false,
      screen: "onboarding_step1",
      sessionToken: null,
      dashboard: readDashboard(kv),
    }),
    // Threats left from an earlier run are still on disk: the page starts at risk.
    scans: new Store<ScanState>({ status: threats.length > 0 ? "at_risk" : "protected", ...freshScanView() }),
    record: new Store<RecordState>(record, (next, prev) => {
      // Whole lists, and only the changed ones: never mutate them in place.
      if (next.logs !== prev.logs) writeJson(kv, Keys.logs, next.logs);
      if (next.threats !== prev.threats) writeJson(kv, Keys.threats, next.threats);
      if (next.quarantine !== prev.quarantine) writeJson(kv, Keys.quarantine, next.quarantine);
      if (next.loggedDetections !== prev.loggedDetections) writeJson(kv, Keys.loggedDetections, next.loggedDetections);
    }),
    settings: new Store<SettingsState>({
      realtimeEnabled: true,
      realtimeOffDialogOpen: false,
      startAtLogin: safeGet(kv, Keys.startAtLogin) !== "0",
      driveScan: null,
      driveScanError: null,
      privateMode: null,
      privateModeError: null,
    }),
    service: new Store<ServiceState>(freshServiceState()),
    schedule: new Store<ScheduleState>(freshScheduleState()),
  };
}

/** The joined view of all domains, and a setState that hands each key to the store that owns it. */
export interface JoinedState {
  getState(): RootState;
  setState(patch: Patch<RootState>): void;
}

export function joinStores(stores: DomainStores): JoinedState {
  const all = Object.values(stores) as Array<Store<object>>;
  const owners = new Map<string, Store<object>>();
  for (const store of all) for (const key of Object.keys(store.getState())) owners.set(key, store);
  const getState = (): RootState => {
    const { session, scans, record, settings, service, schedule } = stores;
    return {
      ...session.getState(),
      ...scans.getState(),
      ...record.getState(),
      ...settings.getState(),
      ...service.getState(),
      ...schedule.getState(),
    };
  };
  return {
    getState,
    setState(patch) {
      const delta = typeof patch === "function" ? patch(getState()) : patch;
      const parts = new Map<Store<object>, Record<string, unknown>>();
      for (const [key, value] of Object.entries(delta)) {
        const owner = owners.get(key);
        if (owner === undefined) throw new Error(`No store owns the state key ${key}`);
        const part = parts.get(owner) ?? {};
        part[key] = value;
        parts.set(owner, part);
      }
      for (const [store, part] of parts) store.setState(part);
    },
  };
}
