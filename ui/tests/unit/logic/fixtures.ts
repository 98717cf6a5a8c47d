// Small root-state and list-entry builders for the logic tests.
import type { QuarantineEntry, RootState, ThreatEntry } from "../../../src/state/types";
import { freshViewState } from "../../../src/state/types";

export function rootState(overrides: Partial<RootState> = {}): RootState {
  return {
    ready: true,
    screen: "antivirus_dashboard",
    status: "protected",
    realtimeEnabled: true,
    sessionToken: "t",
    dashboard: null,
    logs: [],
    threats: [],
    quarantine: [],
    loggedDetections: [],
    ...freshViewState(),
    startAtLogin: true,
    driveScan: "offer",
    driveScanError: null,
    privateMode: false,
    privateModeError: null,
    ...overrides,
  };
}

export function threat(
  id: number,
  filePath: string,
  detection = "Eicar-Test",
  source: ThreatEntry["source"] = "full_scan",
): ThreatEntry {
  return {
    id,
    fileName: filePath.split(/[\\/]/).pop() ?? "",
    filePath,
    detection,
    recommendedAction: source === "realtime" ? "quarantine" : "delete",
    detectedAt: "2025-12-14T09:38:00.000Z",
    source,
    status: "active",
  };
}

export function quarantined(
  id: number,
  originalPath: string,
  fileName = originalPath.split(/[\\/]/).pop() ?? "",
): QuarantineEntry {
  return {
    id,
    fileName,
    originalPath,
    quarantinedAt: "2025-12-14 09:40",
    detection: "Eicar-Test",
    source: "full_scan",
  };
}
