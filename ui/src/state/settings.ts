// The settings domain: the real-time switch (the core holds the flag; the page shows it and asks
// before turning it off) and the "Start at login" item.

import { Commands, type Bridge } from "../bridge";
import type { LogicContext, LogicHandlers } from "./logic";
import { Keys, safeSet, type KeyValueStore } from "./storage";
import type { Store } from "./store";
import type { DriveScanMode, SettingsState } from "./types";

const DRIVE_MODES: readonly DriveScanMode[] = ["off", "offer", "scan"];

/** The core's {enabled} answer for private mode, or null when it is not of that form. */
function privateModeOf(payload: unknown): boolean | null {
  if (typeof payload !== "object" || payload === null) return null;
  const enabled = (payload as Record<string, unknown>)["enabled"];
  return typeof enabled === "boolean" ? enabled : null;
}

/** The core's {mode} answer, or null when it is not of that form. */
function driveMode(payload: unknown): DriveScanMode | null {
  if (typeof payload !== "object" || payload === null) return null;
  const mode = (payload as Record<string, unknown>)["mode"];
  return DRIVE_MODES.find((m) => m === mode) ?? null;
}

export class SettingsController {
  constructor(
    readonly store: Store<SettingsState>,
    private readonly ctx: LogicContext,
    private readonly logic: LogicHandlers,
    private readonly kv: KeyValueStore,
  ) {}

  getState(): SettingsState {
    return this.store.getState();
  }

  subscribe(listener: (state: SettingsState) => void): () => void {
    return this.store.subscribe(listener);
  }

  private get bridge(): Bridge {
    return this.ctx.bridge;
  }

  /** Takes the core's real-time flag; a flag off makes a "protected" status "not protected". */
  async loadRealtimeFlag(): Promise<void> {
    try {
      const value = await this.bridge.invoke<unknown>(Commands.getRealtimeEnabled);
      if (typeof value !== "boolean") return;
      this.ctx.setState((s) =>
        value
          ? { realtimeEnabled: true }
          : { realtimeEnabled: false, status: s.status === "protected" ? "not_protected" : s.status },
      );
    } catch {
      // The flag stays on; the core has it on by default too.
    }
  }

  toggleRealtime(): void {
    this.logic.toggleRealtime(this.ctx);
  }
  /** "TURN OFF ANYWAY". */
  confirmRealtimeOff(): void {
    this.logic.confirmRealtimeOff(this.ctx);
  }
  /** "KEEP ACTIVE" or the dialog's close. */
  closeRealtimeOffDialog(): void {
    this.store.setState({ realtimeOffDialogOpen: false });
  }

  /**
   * Brings the login item in line with the user's choice at every start: written when it is on
   * (the default), removed when the user switched it off, so a start never brings it back.
   */
  async applyStartAtLogin(): Promise<void> {
    const { bridge } = this;
    try {
      if (!this.getState().startAtLogin) {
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
    const { bridge, kv } = this;
    const before = this.getState().startAtLogin;
    safeSet(kv, Keys.startAtLogin, on ? "1" : "0");
    this.store.setState({ startAtLogin: on });
    if (!bridge.present) return;
    try {
      await bridge.invoke(on ? Commands.autostartEnable : Commands.autostartDisable);
    } catch (err) {
      // The login item is as it was: so is the switch.
      console.error("Failed to change the login item:", err instanceof Error ? err.message : err);
      safeSet(kv, Keys.startAtLogin, before ? "1" : "0");
      this.store.setState({ startAtLogin: before });
    }
  }

  /** Asks the core what it does with removable drives; an older core leaves the choice unknown. */
  async loadDriveScan(): Promise<void> {
    try {
      const mode = driveMode(await this.bridge.invoke<unknown>(Commands.getRemovableDrives));
      if (mode !== null) this.store.setState({ driveScan: mode });
    } catch {
      // No choice is shown that the core did not report.
    }
  }

  /** Asks the core whether private mode is on; an older core leaves it unknown (no claim is made). */
  async loadPrivateMode(): Promise<void> {
    try {
      const on = privateModeOf(await this.bridge.invoke<unknown>(Commands.getPrivateMode));
      if (on !== null) this.store.setState({ privateMode: on });
    } catch {
      // The mode is not shown until the core tells it.
    }
  }

  /** The "Private mode" switch: the core stores it; a refusal keeps the mode in force and says why. */
  async setPrivateMode(on: boolean): Promise<void> {
    this.store.setState({ privateModeError: null });
    try {
      const taken = privateModeOf(await this.bridge.invoke<unknown>(Commands.setPrivateMode, { enabled: on }));
      if (taken !== null) this.store.setState({ privateMode: taken });
    } catch (err) {
      this.store.setState({ privateModeError: err instanceof Error ? err.message : String(err) });
    }
  }

  /** Stores the choice through the core; a refusal keeps the core's last choice and says why. */
  async setDriveScan(mode: DriveScanMode): Promise<void> {
    this.store.setState({ driveScanError: null });
    try {
      const taken = driveMode(await this.bridge.invoke<unknown>(Commands.setRemovableDrives, { mode }));
      if (taken !== null) this.store.setState({ driveScan: taken });
    } catch (err) {
      this.store.setState({ driveScanError: err instanceof Error ? err.message : String(err) });
    }
  }
}
