import contract from "../../../contracts/bridge.json";

/** The bridge's commands and events, and the arguments each command takes, as the core is built with them. */
export const bridgeContract = contract;
export type CommandName = keyof typeof contract.commands;
export type EventName = keyof typeof contract.events;

/** The page's view of the native core: commands with a JSON reply, and events. */
export interface Bridge {
  /** False in preview mode (no shell): commands are refused and no event ever arrives. */
  readonly present: boolean;
  /** Calls a core or platform command; rejects with an Error carrying the core's error text. */
  invoke<T = unknown>(command: CommandName, args?: Record<string, unknown>): Promise<T>;
  /** Subscribes to a core event; returns the function that unsubscribes. */
  listen(event: EventName, handler: (payload: unknown) => void): () => void;
}

/** The object the shell injects at document start (docs/bridge.md). */
export interface HalvornGlobal {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __HALVORN__?: HalvornGlobal;
  }
}

/** Core commands used by the page. */
export const Commands = {
  quickScan: "quick_scan",
  fakeFullScan: "fake_full_scan",
  scanFolder: "scan_folder",
  cancelScan: "cancel_scan",
  getRunningScans: "get_running_scans",
  allowlistList: "allowlist_list",
  allowlistAdd: "allowlist_add",
  allowlistRemove: "allowlist_remove",
  chooseFolder: "dialog.choose_folder",
  quarantineFiles: "quarantine_files",
  listDetections: "list_detections",
  listQuarantine: "list_quarantine",
  recordStatus: "record_status",
  restoreFromQuarantine: "restore_from_quarantine",
  deleteQuarantineFiles: "delete_quarantine_files",
  probeFsAccess: "probe_fs_access",
  getRealtimeEnabled: "get_realtime_enabled",
  setRealtimeEnabled: "set_realtime_enabled",
  storeSessionToken: "store_session_token",
  readSessionToken: "read_session_token",
  deleteSessionToken: "delete_session_token",
  appVersion: "app.version",
  autostartIsEnabled: "autostart.is_enabled",
  autostartEnable: "autostart.enable",
  autostartDisable: "autostart.disable",
  getServiceStatus: "get_service_status",
  getRealtimeCatchUp: "get_realtime_catch_up",
  getScanSchedule: "get_scan_schedule",
  setScanSchedule: "set_scan_schedule",
  getRemovableDrives: "get_removable_drives",
  setRemovableDrives: "set_removable_drives",
  getPrivateMode: "get_private_mode",
  setPrivateMode: "set_private_mode",
  notificationPermission: "notification.permission",
  notificationRequestPermission: "notification.request_permission",
  notificationShow: "notification.show",
} as const satisfies Record<string, CommandName>;

/** Core events the page subscribes to. */
export const Events = {
  scanProgress: "scan_progress",
  scanFinished: "scan_finished",
  realtimeThreatDetected: "realtime_threat_detected",
  serviceStatus: "service_status",
  realtimeCatchUp: "realtime_catch_up",
  scanSchedule: "scan_schedule",
  notificationActivated: "notification_activated",
  recordChanged: "record_changed",
} as const satisfies Record<string, EventName>;
