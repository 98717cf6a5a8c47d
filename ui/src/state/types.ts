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
}

export const ZERO_PROGRESS: ScanProgress = Object.freeze({ current: 0, total: 0, file: "" });

/** The scan most recently started from the dashboard; null when none. */
export type ScanKind = "quick" | "full" | null;

export type LogScanType = "full_scan" | "realtime";
export type LogResult = "clean" | "threats_found";

/**
 * What a log line is about, beyond the two-valued `scan_type` (which files every scan and every
 * quarantine action under "full_scan"). Optional: lines stored before it existed have none.
 */
export type LogActivity = "quick_scan" | "full_scan" | "realtime" | "quarantine";

/** One activity-log line. Field order is the stored order. */
export interface LogEntry {
  id: number;
  timestamp: string;
  scan_type: LogScanType;
  result: LogResult;
  details: string;
  activity?: LogActivity;
}

export type ThreatSource = "full_scan" | "realtime";

/** Which scan found a threat whose `source` is "full_scan" (optional; absent on older records). */
export type ScanOrigin = "quick" | "full";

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
}

/** One quarantined file. Field order is the stored order. */
export interface QuarantineEntry {
  id: number;
  fileName: string;
  originalPath: string;
  quarantinedAt: string;
  detection: string;
  source: ThreatSource;
  scan?: ScanOrigin;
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
}

/** Payload of scan_finished and realtime_threat_detected: [detection, path] pairs. */
export interface ScanFinishedPayload {
  threats?: Array<[string, string]>;
}

/** The core's view of the hash-check service, from its last lookup (get_service_status). */
export interface ServiceStatus {
  state: "unknown" | "reachable" | "unreachable";
  /** RFC 3339 time of the lookup the state comes from. */
  checkedAt?: string;
  error?: string;
}

/** Everything the root controller holds. Only the lists, the session and the dashboard record survive a restart. */
export interface RootState {
  /** False until the session token has been read and the first screen decided. */
  ready: boolean;
  screen: Screen;
  status: ProtectionStatus;
  realtimeEnabled: boolean;
  sessionToken: string | null;
  dashboard: DashboardHome | null;
  logs: LogEntry[];
  threats: ThreatEntry[];
  quarantine: QuarantineEntry[];
  progress: ScanProgress;
  /** Copy of the latest progress received from the core. */
  lastProgress: ScanProgress;
  lastScan: ScanKind;
  threatReviewOpen: boolean;
  realtimeOffDialogOpen: boolean;
  deleteDialogOpen: boolean;
  pendingDeleteId: number | null;
  /** The user's "Start at login" choice (stored; on unless switched off). */
  startAtLogin: boolean;
  service: ServiceStatus;
}
