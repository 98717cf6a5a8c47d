import { Commands, type Bridge } from "../bridge";
import type { DashboardHome } from "./types";

/** The interface store: string keys and values (localStorage in the page). */
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const Keys = {
  onboardingSeen: "halvorn_onboarding_seen",
  permissionsGranted: "halvorn_permissions_granted",
  dashboard: "halvorn_dashboard",
  user: "halvorn_user",
  subscriptionId: "halvorn_subscription_id",
  logs: "halvorn_logs",
  threats: "halvorn_threats",
  quarantine: "halvorn_quarantine",
  /** Record ids of the detections the activity log has a line for. */
  loggedDetections: "halvorn_logged_detections",
  /** When the core's last notice about its record was logged. */
  recordNotice: "halvorn_record_notice",
  /** "0" once the user switched "Start at login" off; absent or "1" means on. */
  startAtLogin: "halvorn_start_at_login",
} as const;

/** The page's store, or an in-memory one when the host refuses storage (private mode, tests). */
export function pageStore(): KeyValueStore {
  try {
    const ls = window.localStorage;
    const probe = "__halvorn_probe__";
    ls.setItem(probe, "1");
    ls.removeItem(probe);
    return ls;
  } catch {
    return memoryStore();
  }
}

export function memoryStore(initial: Record<string, string> = {}): KeyValueStore & { dump(): Record<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    getItem: (k) => (data.has(k) ? (data.get(k) as string) : null),
    setItem: (k, v) => void data.set(k, String(v)),
    removeItem: (k) => void data.delete(k),
    dump: () => Object.fromEntries(data),
  };
}

function parse(text: string | null): unknown {
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

/**
 * A stored list: anything that is not a JSON array counts as absent, and entries that fail the
 * shape check are dropped with one diagnostic line for the list.
 */
export function readList<T>(store: KeyValueStore, key: string, isValid: (x: unknown) => x is T): T[] {
  const value = parse(safeGet(store, key));
  if (!Array.isArray(value)) return [];
  const kept = value.filter(isValid);
  const dropped = value.length - kept.length;
  if (dropped > 0) console.error(`Dropped ${dropped} malformed ${dropped === 1 ? "entry" : "entries"} from ${key}`);
  return kept;
}

export function writeJson(store: KeyValueStore, key: string, value: unknown): void {
  safeSet(store, key, JSON.stringify(value));
}

/** The cached dashboard-home record, or null when absent or unreadable. */
export function readDashboard(store: KeyValueStore): DashboardHome | null {
  const value = parse(safeGet(store, Keys.dashboard));
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as DashboardHome) : null;
}

export function safeGet(store: KeyValueStore, key: string): string | null {
  try {
    return store.getItem(key);
  } catch {
    return null;
  }
}

export function safeSet(store: KeyValueStore, key: string, value: string): void {
  try {
    store.setItem(key, value);
  } catch (err) {
    // A full or refused store must not break the screen; the value lives on in memory.
    console.error("Failed to write " + key + ":", err);
  }
}

export function safeRemove(store: KeyValueStore, key: string): void {
  try {
    store.removeItem(key);
  } catch {
    // nothing to keep
  }
}

/** Where the session token lives: the platform credential store, or memory in preview mode. */
export interface SessionStore {
  read(): Promise<string | null>;
  store(token: string): Promise<void>;
  remove(): Promise<void>;
}

export function bridgeSessionStore(bridge: Bridge): SessionStore {
  return {
    async read() {
      const value = await bridge.invoke<unknown>(Commands.readSessionToken);
      return typeof value === "string" && value !== "" ? value : null;
    },
    async store(token) {
      await bridge.invoke(Commands.storeSessionToken, { token });
    },
    async remove() {
      await bridge.invoke(Commands.deleteSessionToken);
    },
  };
}

/** Preview mode keeps the token in memory only: it never touches the page's store. */
export function memorySessionStore(initial: string | null = null): SessionStore {
  let token = initial;
  return {
    read: () => Promise.resolve(token),
    store: (t) => {
      token = t;
      return Promise.resolve();
    },
    remove: () => {
      token = null;
      return Promise.resolve();
    },
  };
}
