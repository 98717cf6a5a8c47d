// The service-status domain: what the core last learnt of the hash-check service, and whether
// real-time protection is catching up on changes it lost. The page only shows these; an older
// core without the commands leaves them unknown and nothing is claimed.

import { Commands, Events, type Bridge } from "../bridge";
import type { Store } from "./store";
import type { OfflineList, ServiceState, ServiceStatus } from "./types";

/** The core's offline list as it tells it; anything else is no list (nothing is claimed for it). */
function offlineListOf(value: unknown): OfflineList | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const p = value as Record<string, unknown>;
  const state = p["state"];
  if (state !== "held" && state !== "none" && state !== "disabled") return undefined;
  const list: OfflineList = { state };
  const date = p["listDate"];
  if (typeof date === "string" && /^\d{4}-\d{2}-\d{2}$/.test(date)) list.listDate = date;
  // A copy without a readable date cannot be named to the user: it counts as none.
  if (state === "held" && list.listDate === undefined) list.state = "none";
  if (list.state === "held" && p["complete"] === true) list.complete = true;
  if (typeof p["error"] === "string") list.error = p["error"];
  return list;
}

export class ServiceStatusController {
  constructor(
    readonly store: Store<ServiceState>,
    private readonly bridge: Bridge,
  ) {}

  getState(): ServiceState {
    return this.store.getState();
  }

  subscribe(listener: (state: ServiceState) => void): () => void {
    return this.store.subscribe(listener);
  }

  /** Hears the core's status events for the page's life; returns what stops hearing them. */
  listen(): Array<() => void> {
    return [
      this.bridge.listen(Events.serviceStatus, (p) => this.applyServiceStatus(p)),
      this.bridge.listen(Events.realtimeCatchUp, (p) => this.applyCatchUp(p)),
    ];
  }

  /** Asks the core for both states once (the events bring every change after). */
  async load(): Promise<void> {
    await Promise.all([
      this.bridge.invoke<unknown>(Commands.getServiceStatus).then(
        (p) => this.applyServiceStatus(p),
        () => {},
      ),
      this.bridge.invoke<unknown>(Commands.getRealtimeCatchUp).then(
        (p) => this.applyCatchUp(p),
        () => {},
      ),
    ]);
  }

  private applyServiceStatus(payload: unknown): void {
    const p = (typeof payload === "object" && payload !== null ? payload : {}) as Record<string, unknown>;
    const state = p["state"];
    if (state !== "unknown" && state !== "reachable" && state !== "unreachable") return;
    const service: ServiceStatus = { state };
    if (typeof p["checkedAt"] === "string") service.checkedAt = p["checkedAt"];
    if (typeof p["error"] === "string") service.error = p["error"];
    const offlineList = offlineListOf(p["offlineList"]);
    if (offlineList) service.offlineList = offlineList;
    this.store.setState({ service });
  }

  private applyCatchUp(payload: unknown): void {
    const p = (typeof payload === "object" && payload !== null ? payload : {}) as Record<string, unknown>;
    const { active, checked } = p;
    if (typeof active !== "boolean" || typeof checked !== "number" || !(checked >= 0)) return;
    this.store.setState({ catchUp: { active, checked } });
  }
}
