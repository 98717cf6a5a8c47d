// PNGs at 1200x720 of the folder scan and the allow-list: the scan card with its three scans, a
// folder scan with its time left, the card after a scan that left files out, the threat review
// with ALLOW, both allow confirmations, a failed delete on its quarantine row and the allowed
// files in Settings.
// Run: npx vite-node tests/pages/allow-folder-screenshots.ts <out-dir>

import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import {
  buildPage,
  contentSecurityPolicy,
  dashboardHome,
  freePort,
  HOLD_SCAN,
  installMockBridge,
  launchBrowser,
  Paths,
  removeDir,
  seedStore,
  serveStatic,
  startAccountService,
  VIEWPORT,
} from "./harness";
import { MANIFEST_PATH } from "./dashboard-helpers";

const outDir = resolve(process.argv[2] ?? "screenshots");
mkdirSync(outDir, { recursive: true });

const THREATS = [
  {
    id: 1,
    fileName: "build-helper.exe",
    filePath: "/home/ann/Projects/tools/build-helper.exe",
    detection: "Win.Tool.Packer-42",
    recommendedAction: "delete",
    detectedAt: new Date(Date.now() - 3600_000).toISOString(),
    source: "full_scan",
    status: "active",
    scan: "folder",
  },
];
const QUARANTINE = [
  {
    id: 1,
    fileName: "keygen.exe",
    originalPath: "/home/ann/Downloads/keygen.exe",
    quarantinedAt: "2026-12-15 08:40",
    detection: "Win.Tool.Keygen",
    source: "realtime",
    quarantineName: "keygen.exe",
  },
];
const ALLOWED = [
  {
    sha256: "ab".repeat(32),
    detectionName: "Win.Tool.Packer-42",
    path: "/home/ann/Projects/tools/packer.exe",
    allowedAt: "2026-12-14T16:20:00Z",
  },
  {
    sha256: "cd".repeat(32),
    detectionName: "PUA.Linux.Miner",
    path: "/home/ann/bin/xmr-bench",
    allowedAt: "2026-12-15T07:05:00Z",
  },
];

async function main() {
  const accountPort = await freePort();
  const accountBaseUrl = `http://127.0.0.1:${accountPort}`;
  const dist = await buildPage(accountBaseUrl);
  const served = await serveStatic(dist, contentSecurityPolicy(accountBaseUrl, accountBaseUrl + MANIFEST_PATH));
  const service = await startAccountService(accountPort, served.origin);
  service.answers.set(Paths.home, dashboardHome("ann@example.test"));
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: VIEWPORT });
    const mock = await installMockBridge(
      context,
      {
        fake_full_scan: HOLD_SCAN,
        scan_folder: HOLD_SCAN,
        cancel_scan: true,
        "dialog.choose_folder": "/home/ann/Projects",
        allowlist_list: ALLOWED,
        allowlist_remove: new Error("Failed to write allowlist.json: No space left on device"),
        delete_quarantine_files: new Error("Failed to delete quarantine file keygen.exe: Device or resource busy"),
      },
      "tok",
    );
    await seedStore(context, {
      halvorn_permissions_granted: "1",
      halvorn_threats: JSON.stringify(THREATS),
      halvorn_quarantine: JSON.stringify(QUARANTINE),
    });
    const page = await context.newPage();
    await page.goto(served.origin + "/");
    await page.getByTestId("dashboard-screen").waitFor();
    const shot = async (name: string) => {
      await page.mouse.move(0, 0);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(outDir, name + ".png") });
    };

    await page.getByRole("button", { name: "REVIEW THREATS" }).click();
    await page.getByTestId("threat-card").waitFor();
    await shot("threat-review-with-allow");
    await page.getByRole("button", { name: "ALLOW", exact: true }).click();
    await page.getByRole("dialog", { name: "Allow this file?" }).waitFor();
    await shot("allow-dialog");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "ACTIVITY LOG", exact: true }).click();
    await page.getByRole("tab", { name: "Quarantine" }).click();
    await page.getByRole("button", { name: "Delete permanently" }).click();
    await page.getByRole("button", { name: "DELETE", exact: true }).click();
    await page.getByTestId("quarantine-error").waitFor();
    await shot("quarantine-failed-delete-and-restore-and-allow");
    await page.getByRole("button", { name: "Restore and allow" }).click();
    await page.getByRole("dialog", { name: "Restore and allow this file?" }).waitFor();
    await shot("restore-and-allow-dialog");
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "SETTINGS", exact: true }).click();
    await page.getByRole("button", { name: "Remove xmr-bench from the allowed files" }).click();
    await page.getByTestId("allowed-error").waitFor();
    await page.getByTestId("allowed-files").scrollIntoViewIfNeeded();
    await shot("settings-allowed-files");

    // Without threats waiting: the plain dashboard, a folder scan, and a scan that left files out.
    await page.evaluate(() => localStorage.setItem("halvorn_threats", "[]"));
    await page.reload();
    await page.getByTestId("dashboard-screen").waitFor();
    await shot("dashboard-three-scans");
    await page.getByRole("button", { name: "Scan a folder…" }).click();
    const scanId = () => mock.lastScanId();
    for (let current = 1; (await page.getByTestId("scan-eta").count()) === 0; current++) {
      await mock.emit(page, "scan_progress", {
        file: `/home/ann/Projects/halvorn/src/module_${current}.cpp`,
        current: current * 40,
        total: 1800,
        bytesDone: current * 2_000_000,
        bytesTotal: 600_000_000,
        scanId: scanId(),
      });
      await page.waitForTimeout(200);
    }
    await shot("folder-scan-with-time-left");
    await page.getByRole("button", { name: "STOP SCAN" }).click();

    await page.getByTestId("full-scan").click();
    await mock.emit(page, "scan_finished", {
      threats: [],
      scanId: scanId(),
      outcome: "completed",
      filesScanned: 500,
      notChecked: { count: 212, pastCount: 200, pastDepth: 12, overSize: 0 },
    });
    await page.getByText("SCAN LIMITS REACHED", { exact: true }).waitFor({ timeout: 10_000 });
    await shot("scan-left-files-out");
  } finally {
    await browser.close();
    await service.close();
    await served.close();
    removeDir(dirname(dist));
  }
}

await main();
