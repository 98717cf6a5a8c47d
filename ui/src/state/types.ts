export type Screen =
  | "onboarding_step1"
  | "onboarding_step2"
  | "onboarding_step3"
  | "onboarding_step4"
  | "antivirus_dashboard"
  | "antivirus_logs"
  | "antivirus_settings";

export const MAIN_SCREENS: readonly Screen[] = ["antivirus_dashboard", "antivirus_logs", "antivirus_settings"];

export function isMainScreen(screen: Screen): boolean {
  return MAIN_SCREENS.includes(screen);
}

/** The sidebar's three views, one per main screen. */
export type View = "dashboard" | "logs" | "settings";

export const VIEW_SCREENS: Record<View, Screen> = {
  dashboard: "antivirus_dashboard",
  logs: "antivirus_logs",
  settings: "antivirus_settings",
};

export type ProtectionStatus = "protected" | "at_risk" | "not_protected" | "scanning";

export interface ScanProgress {
  current: number;
  total: number;
  /** Path of the file being looked at; may be empty. */
  file: string;
  /** Bytes hashed so far and in all, sent by folder scans (for the time left). */
  bytesDone?: number;
  bytesTotal?: number;
}

export const ZERO_PROGRESS: ScanProgress = Object.freeze({ current: 0, total: 0, file: "" });

/** The scan most recently started from the dashboard; null when none. "folder": a folder the user chose. */
export type ScanKind = "quick" | "full" | "folder" | null;

export type LogScanType = "full_scan" | "realtime";
/** "failed": a scan whose results could not be verified; it never counts as clean. */
export type LogResult = "clean" | "threats_found" | "failed";

/**
 * What a log line is about, beyond the two-valued `scan_type` (which files every scan and every
 * quarantine action under "full_scan"). Optional: lines stored before it existed have none.
 */
export type LogActivity = "quick_scan" | "full_scan" | "folder_scan" | "realtime" | "quarantine" | "allowlist";

/** What a completed scan did: the files it checked and found, and what it left out. */
export interface ScanCounts {
  checked: number;
  threats: number;
  /** Past the scan's limits (count, depth, size). */
  notChecked: number;
  /** Files and folders that could not be read. */
  unreadable: number;
}

/** One activity-log line. Field order is the stored order. */
export interface LogEntry {
  id: number;
  timestamp: string;
  scan_type: LogScanType;
  result: LogResult;
  details: string;
  activity?: LogActivity;
  /** On the line of a completed scan (lines stored before it existed have none). */
  counts?: ScanCounts;
}

export type ThreatSource = "full_scan" | "realtime";

/** Which scan found a threat whose `source` is "full_scan" (optional; absent on older records). */
export type ScanOrigin = "quick" | "full" | "folder";

/** One detected threat. Field order is the stored order. */
export interface ThreatEntry {
  id: number;
  fileName: string;
  filePath: string;
  detection: string;
  recommendedAction: "delete" | "quarantine";
  detectedAt: string;
  source: ThreatSource;
  status: "active";
  scan?: ScanOrigin;
  /** The core's record id of this detection; commands name the file by it (absent on older records). */
  detectionId?: number;
  /** Where the threat is inside the archive at filePath ("tools/setup.exe"); shown only, every action takes the archive. */
  member?: string;
}

/** One quarantined file. Field order is the stored order. */
export interface QuarantineEntry {
  id: number;
  fileName: string;
  originalPath: string;
  quarantinedAt: string;
  detection: string;
  source: ThreatSource;
  /** The name the core gave the file in quarantine; rows stored before it reported one lack it. */
  quarantineName?: string;
  scan?: ScanOrigin;
  /** The core's record id of the detection in quarantine; absent for a file the record does not know. */
  detectionId?: number;
}

/** The account service's dashboard-home answer, kept whole; only these members are read. */
export interface DashboardHome {
  user?: { email?: unknown; [key: string]: unknown } | null;
  subscription?: { expires_at?: unknown; remaining_days?: unknown; [key: string]: unknown } | null;
  [key: string]: unknown;
}

/** One record of the core's folder access probe. */
export interface FsAccessProbe {
  label: string;
  path: string;
  ok: boolean;
  error: string | null;
}

/** Payload of the core's scan_progress event. */
export interface ScanProgressPayload {
  file?: string;
  current?: number;
  total?: number;
  bytesDone?: number;
  bytesTotal?: number;
}

/** How a scan ended (docs/bridge.md). */
export type ScanOutcome = "completed" | "failed" | "cancelled";

/** Payload of scan_finished and realtime_threat_detected: [detection, path] pairs. */
export interface ScanFinishedPayload {
  threats?: Array<[string, string]>;
  scanId?: string;
  outcome?: ScanOutcome;
  error?: string;
}

/** A scan whose results could not be verified, shown on the progress card with a retry. */
export interface ScanFailure {
  kind: "quick" | "full" | "folder";
  error: string;
  /** The folder of a failed folder scan, for its retry. */
  folder?: string;
}

/** Files a finished scan's limits left out (counted by the core without hashing them). */
export interface LeftOut {
  kind: "quick" | "full";
  count: number;
}

/** One entry of the core's allow-list: a file content the user trusts, keyed by its SHA-256. */
export interface AllowEntry {
  sha256: string;
  detectionName: string;
  /** Where the file was when it was allowed. */
  path: string;
  /** RFC 3339 UTC. */
  allowedAt: string;
}

/** What the "Allow" confirmation is about: a listed threat, or a quarantine row to restore. */
export interface AllowRequest {
  target: "threat" | "quarantine";
  id: number;
}

/** One entry of quarantine_files' answer, in the order of the files named. */
export type QuarantineOutcome =
  | { path: string; status: "moved"; quarantineName: string }
  | { path: string; status: "missing" }
  | { path: string; status: "skipped"; reason: string }
  | { path: string; status: "refused"; reason: string }
  | { path: string; status: "failed"; error: string }
  | { path: string; status: "notAttempted" };

/** The core's copy of the service's known-bad list, which checks files while the service cannot be reached. */
export interface OfflineList {
  /** "held": a copy checks files offline; "none": none yet; "disabled": this build keeps none. */
  state: "held" | "none" | "disabled";
  /** YYYY-MM-DD: the date the service issued the copy. */
  listDate?: string;
  /** True when the service declared the copy complete: only then can private mode call a file clean. */
  complete?: boolean;
  /** Why the last update of the copy was refused or failed. */
  error?: string;
}

/** The core's view of the hash-check service, from its last lookup (get_service_status). */
export interface ServiceStatus {
  state: "unknown" | "reachable" | "unreachable";
  /** RFC 3339 time of the lookup the state comes from. */
  checkedAt?: string;
  error?: string;
  offlineList?: OfflineList;
}

/** Real-time protection checks folders again whose changes it lost track of (get_realtime_catch_up). */
export interface RealtimeCatchUp {
  active: boolean;
  /** Files checked so far while catching up. */
  checked: number;
}

/** The session domain: the screen flow, the sign-in and the account's dashboard record. */
export interface SessionState {
  /** False until the session token has been read and the first screen decided. */
  ready: boolean;
  screen: Screen;
  sessionToken: string | null;
  dashboard: DashboardHome | null;
}

/** The scans domain: the protection status, the scan the card shows and what the last one left. */
export interface ScanState {
  status: ProtectionStatus;
  progress: ScanProgress;
  /** Copy of the latest progress received from the core. */
  lastProgress: ScanProgress;
  lastScan: ScanKind;
  /** Tag of the scan the card shows (sent with the command); events of any other scan are ignored. */
  scanId: string | null;
  /** Threats of a scan_finished without an outcome, held until its command settles. */
  pendingFinish: Array<[string, string]> | null;
  /** The scan STOP SCAN ended last: its late finish may still name threats found before the stop. */
  stoppedScan: { scanId: string; kind: NonNullable<ScanKind> } | null;
  scanFailure: ScanFailure | null;
  /** The folder the shown folder scan checks; null for the other scans. */
  scanFolder: string | null;
  /** When the shown scan started (epoch ms), for the time left of a folder scan. */
  scanStartedAt: number | null;
  /** What the latest finished quick or full scan left out; shown until the next scan. */
  leftOut: LeftOut | null;
  /** The folder chooser is open: the button waits. */
  choosingFolder: boolean;
  /** Why the folder chooser could not be shown. */
  chooserError: string | null;
  /** The latest sentence for the polite live region (scan start/finish, detections). */
  announcement: string;
}

/**
 * The threats and quarantine domain: a view of the core's record (the threat list, the
 * quarantine, the allow-list) and the activity log, with the dialogs that act on them. Only the
 * lists survive a restart.
 */
export interface RecordState {
  logs: LogEntry[];
  threats: ThreatEntry[];
  quarantine: QuarantineEntry[];
  /** Record ids of the detections the activity log already has a line for (kept with the lists). */
  loggedDetections: number[];
  threatReviewOpen: boolean;
  deleteDialogOpen: boolean;
  pendingDeleteId: number | null;
  /** Threats whose quarantine_files call is running: their REMOVE buttons are busy. */
  busyThreatIds: number[];
  /** Quarantine rows whose restore or delete is running. */
  busyQuarantineIds: number[];
  /** Why the last removal or allowing of a listed threat failed, by threat id (not kept across restarts). */
  removalErrors: Record<number, string>;
  /** Why the last restore, allow or delete of a quarantine row failed, by row id. */
  quarantineErrors: Record<number, string>;
  /** The core's allow-list as last read; null until read. */
  allowlist: AllowEntry[] | null;
  /** Why the allow-list could not be read. */
  allowlistError: string | null;
  /** Allow-list entries whose removal runs, by digest. */
  busyAllowed: string[];
  /** Why the last removal of an allow-list entry failed, by digest. */
  allowedErrors: Record<string, string>;
  /** The open "Allow" confirmation; null when closed. */
  pendingAllow: AllowRequest | null;
}

/** The settings domain: the real-time switch and the login item. */
export interface SettingsState {
  realtimeEnabled: boolean;
  realtimeOffDialogOpen: boolean;
  /** The user's "Start at login" choice (stored; on unless switched off). */
  startAtLogin: boolean;
  /** What the core does with a removable drive that is mounted; null until the core said. */
  driveScan: DriveScanMode | null;
  /** Why the core refused the last change of `driveScan`; null when it took it. */
  driveScanError: string | null;
  /** Whether lookups stay on this computer (answered from the local list); null until the core said. */
  privateMode: boolean | null;
  /** Why the core refused the last change of `privateMode`; null when it took it. */
  privateModeError: string | null;
}

/** Nothing, a notification offering a scan, or a scan at once. */
export type DriveScanMode = "off" | "offer" | "scan";

/** The service-status domain: what the core says of the hash-check service and its catching up. */
export interface ServiceState {
  service: ServiceStatus;
  catchUp: RealtimeCatchUp;
}

export type ScheduleFrequency = "off" | "daily" | "weekly";
export type Weekday = "monday" | "tuesday" | "wednesday" | "thursday" | "friday" | "saturday" | "sunday";

/** The user's schedule, as set_scan_schedule takes it; `day` counts only for a weekly scan. */
export interface ScanSchedule {
  frequency: ScheduleFrequency;
  day?: Weekday;
  time: string;
  kind: "quick" | "full";
  pauseOnBattery: boolean;
  notifyClean: boolean;
}

/** The last scheduled scan as the core recorded it. */
export interface ScheduledRun {
  at: string;
  result: "clean" | "threats" | "failed" | "cancelled" | "interrupted";
  threats: number;
  error?: string;
}

/** The core's schedule state (get_scan_schedule and the scan_schedule event). */
export interface ScheduleStatus {
  schedule: ScanSchedule;
  status: "off" | "idle" | "waiting" | "running" | "paused";
  waitingFor?: "user_scan" | "battery";
  next?: string;
  last?: ScheduledRun;
}

/** A refused save: `field` is the member the core (or the page) named, null when it named none. */
export interface ScheduleError {
  field: keyof ScanSchedule | null;
  message: string;
}

/** The schedule domain: the core's state (null until it answers) and the last save's outcome. */
export interface ScheduleState {
  scanSchedule: ScheduleStatus | null;
  scheduleSaving: boolean;
  scheduleError: ScheduleError | null;
}

/**
 * The domains joined: what the scan, threat and quarantine transitions (src/logic/) read, since
 * a finished scan changes the status, the threat list and the log at once. Each domain's store
 * holds its own part (src/state/stores.ts splits a patch by owner).
 */
export type RootState = SessionState & ScanState & RecordState & SettingsState & ServiceState & ScheduleState;

/** The scans domain as at start, but for the status (which comes from the lists). */
export function freshScanView(): Omit<ScanState, "status"> {
  return {
    progress: ZERO_PROGRESS,
    lastProgress: ZERO_PROGRESS,
    lastScan: null,
    scanId: null,
    pendingFinish: null,
    stoppedScan: null,
    scanFailure: null,
    scanFolder: null,
    scanStartedAt: null,
    leftOut: null,
    choosingFolder: false,
    chooserError: null,
    announcement: "",
  };
}

/** The parts of the threats domain that only describe what the screen shows now. */
export function freshRecordView(): Omit<RecordState, "logs" | "threats" | "quarantine" | "loggedDetections"> {
  return {
    threatReviewOpen: false,
    deleteDialogOpen: false,
    pendingDeleteId: null,
    busyThreatIds: [],
    busyQuarantineIds: [],
    removalErrors: {},
    quarantineErrors: {},
    allowlist: null,
    allowlistError: null,
    busyAllowed: [],
    allowedErrors: {},
    pendingAllow: null,
  };
}

/** The service domain before the core has said anything. */
export function freshServiceState(): ServiceState {
  return { service: { state: "unknown" }, catchUp: { active: false, checked: 0 } };
}

/** The schedule domain before the core has said anything. */
export function freshScheduleState(): ScheduleState {
  return { scanSchedule: null, scheduleSaving: false, scheduleError: null };
}

/** The parts of the joined state that only describe what the screen shows now, as at a fresh start. */
export function freshViewState(): Omit<ScanState, "status"> &
  ReturnType<typeof freshRecordView> &
  ServiceState &
  ScheduleState &
  Pick<SettingsState, "realtimeOffDialogOpen"> {
  return {
    ...freshScanView(),
    ...freshRecordView(),
    ...freshServiceState(),
    ...freshScheduleState(),
    realtimeOffDialogOpen: false,
  };
}
