// PNGs at 1200x720 of what a scan leaves for the user and of the states around it: the ring at
// rest after a scan, a scan that left files out, threats waiting, the degraded notice, the
// threat review and quarantine with long paths, the Allow dialog and the settings screen.
// Run: npx vite-node tests/pages/result-screenshots.ts <out-dir>

import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import type { Page } from "playwright-core";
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
import { MANIFEST_PATH, allMoved } from "./dashboard-helpers";

const outDir = resolve(process.argv[2] ?? "screenshots");
mkdirSync(outDir, { recursive: true });

const LONG = "/home/ann/Documents/Projects/client-work/2026/quarterly-report-final-v3.txt";
const threat = (id: number, filePath: string, detection: string) => ({
  id,
  fileName: filePath.split("/").pop(),
  filePath,
  detection,
  recommendedAction: "delete",
  detectedAt: new Date(Date.now() - 3600_000).toISOString(),
  source: "full_scan",
  status: "active",
});

async function main() {
  const accountPort = await freePort();
  const accountBaseUrl = `http://127.0.0.1:${accountPort}`;
  const dist = await buildPage(accountBaseUrl);
  const served = await serveStatic(dist, contentSecurityPolicy(accountBaseUrl, accountBaseUrl + MANIFEST_PATH));
  const service = await startAccountService(accountPort, served.origin);
  service.answers.set(Paths.home, dashboardHome("ann@example.test"));
  const browser = await launchBrowser();
  try {
    const fresh = async (
      store: Record<string, string>,
    ): Promise<{ page: Page; emit: (e: string, p: unknown) => Promise<void>; lastScanId: () => string }> => {
      const context = await browser.newContext({ viewport: VIEWPORT, locale: "en-GB" });
      const mock = await installMockBridge(
        context,
        {
          quick_scan: HOLD_SCAN,
          fake_full_scan: HOLD_SCAN,
          quarantine_files: allMoved,
          allowlist_list: [],
        },
        "tok",
      );
      await seedStore(context, { halvorn_permissions_granted: "1", ...store });
      const page = await context.newPage();
      await page.goto(served.origin + "/");
      await page.getByTestId("dashboard-screen").waitFor();
      return { page, emit: (e, p) => mock.emit(page, e, p), lastScanId: () => mock.lastScanId() ?? "" };
    };
    const shot = async (page: Page, name: string) => {
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(outDir, name + ".png") });
      console.log(join(outDir, name + ".png"));
    };

    // A full scan of 3,000 files: its 100 % says how many were checked, then the ring at rest.
    const a = await fresh({});
    await shot(a.page, "dashboard-before-any-scan");
    await a.page.getByTestId("full-scan").click();
    await a.emit("scan_progress", {
      file: "/home/ann/Documents/a/b.odt",
      current: 1200,
      total: 3000,
      scanId: a.lastScanId(),
    });
    await shot(a.page, "dashboard-scanning");
    await a.emit("scan_finished", { threats: [], scanId: a.lastScanId(), outcome: "completed", filesScanned: 3000 });
    await shot(a.page, "dashboard-scan-complete");
    await a.page.getByText("LAST SCAN", { exact: true }).waitFor({ timeout: 10_000 });
    await shot(a.page, "dashboard-last-scan-clean");

    // A quick scan that stopped at its limits and could not read two folders.
    await a.page.getByRole("button", { name: "Quick Scan", exact: true }).click();
    await a.emit("scan_finished", {
      threats: [],
      scanId: a.lastScanId(),
      outcome: "completed",
      filesScanned: 150,
      notChecked: { count: 212, pastCount: 212, pastDepth: 0, overSize: 0 },
      unreadable: 2,
    });
    await a.page.getByText("SCAN LIMITS REACHED", { exact: true }).waitFor({ timeout: 10_000 });
    await shot(a.page, "dashboard-limits-reached");

    // The hash-check service on this computer is not running.
    await a.emit("service_status", {
      state: "unreachable",
      checkedAt: new Date().toISOString(),
      error: "API request error: Couldn't connect to server",
    });
    await a.page.getByTestId("service-degraded").waitFor();
    await shot(a.page, "dashboard-degraded");
    // The same, with a copy of the known-bad list checking files meanwhile.
    await a.emit("service_status", {
      state: "unreachable",
      checkedAt: new Date().toISOString(),
      error: "API request error: Couldn't connect to server",
      offlineList: { state: "held", version: 12, listDate: "2026-12-17" },
    });
    await a.page.getByText("Offline: files are checked", { exact: false }).first().waitFor();
    await shot(a.page, "dashboard-offline");

    // Threats waiting: the ring keeps the last scan (red), the card offers the review.
    const b = await fresh({
      halvorn_threats: JSON.stringify([
        threat(1, LONG, "EICAR-Test-File"),
        threat(2, "/home/ann/Downloads/setup.exe", "Win.Trojan.Agent-123"),
      ]),
      halvorn_logs: JSON.stringify([
        {
          id: 1,
          timestamp: "2026-12-15 08:12",
          scan_type: "full_scan",
          result: "threats_found",
          details: "Quick scan found 2 threats among 148 files checked.",
          activity: "quick_scan",
          counts: { checked: 148, threats: 2, notChecked: 0, unreadable: 0 },
        },
      ]),
    });
    await shot(b.page, "dashboard-threats-waiting");
    await b.page.getByRole("button", { name: "REVIEW THREATS" }).click();
    await b.page.getByTestId("threat-card").first().waitFor();
    await shot(b.page, "threat-review");
    await b.page.getByRole("button", { name: "ALLOW", exact: true }).first().click();
    await b.page.getByRole("dialog", { name: "Allow this file?" }).waitFor();
    await shot(b.page, "allow-dialog");
    await b.page.getByRole("button", { name: "CANCEL", exact: true }).click();
    await b.page.getByRole("button", { name: "REMOVE ALL THREATS" }).click();
    await b.page.waitForFunction(() => document.querySelectorAll('[data-testid="threat-card"]').length === 0);
    if ((await b.page.getByRole("button", { name: "CLOSE", exact: true }).count()) > 0) {
      await b.page.getByRole("button", { name: "CLOSE", exact: true }).click();
    }
    await b.page.locator(".sidebar").getByRole("button", { name: "ACTIVITY LOG" }).click();
    await b.page.getByRole("tab", { name: "Quarantine" }).click();
    await b.page.getByTestId("quarantine-row").first().waitFor();
    await shot(b.page, "quarantine");
    await b.page.locator(".sidebar").getByRole("button", { name: "SETTINGS" }).click();
    await b.page.getByTestId("settings-screen").waitFor();
    await b.page.getByText("ann@example.test").waitFor();
    await shot(b.page, "settings");
    await b.page.getByTestId("content").evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await shot(b.page, "settings-scrolled");
    await b.page.locator(".sidebar").getByRole("button", { name: "DASHBOARD" }).click();
    await shot(b.page, "dashboard-after-settings");
  } finally {
    await browser.close();
    await service.close();
    await served.close();
    removeDir(dirname(dist));
  }
}

void main().catch((err: unknown) => {
  console.error(err);
  process.exit(1);
});
