// Entries as the interface store keeps them, shared by the domain tests.

import { afterEach, beforeEach, vi } from "vitest";
import type { LogEntry, QuarantineEntry, ThreatEntry } from "../../../src/state/types";
import { fakeBridge, makeController } from "../fakes";

export const flush = () => new Promise((r) => setTimeout(r, 0));

/** A started page whose core answers `answers` (and no session, start at login on). */
export async function startedController(answers: Record<string, unknown>) {
  const fake = fakeBridge({ read_session_token: null, "autostart.is_enabled": true, ...answers });
  const { controller } = makeController({ bridge: fake.bridge });
  await controller.start();
  await flush();
  return { fake, controller };
}

/** The page logs what it does; each test starts with a quiet console and ends with real timers. */
export function quietPage(): void {
  beforeEach(() => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
}

export const LOG: LogEntry = {
  id: 1,
  timestamp: "2025-01-02 03:04",
  scan_type: "realtime",
  result: "clean",
  details: "d",
};
export const THREAT: ThreatEntry = {
  id: 1,
  fileName: "a.exe",
  filePath: "/home/u/a.exe",
  detection: "Eicar",
  recommendedAction: "delete",
  detectedAt: "2025-01-02T03:04:05.000Z",
  source: "full_scan",
  status: "active",
};
export const QUARANTINED: QuarantineEntry = {
  id: 1,
  fileName: "a",
  originalPath: "/home/u/a",
  quarantinedAt: "2025-01-02 03:05",
  detection: "Eicar",
  source: "realtime",
};

/** An open detection as list_detections answers it. */
export const OPEN_DETECTION = {
  id: 3,
  path: "/home/u/Downloads/halvorn-test.bin",
  fileName: "halvorn-test.bin",
  detectionName: "Halvorn.Test.FileNameRule",
  source: "realtime",
  detectedAt: "2026-01-02T03:04:05Z",
  state: "open",
};
