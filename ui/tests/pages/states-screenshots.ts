// PNGs at 1200x720 of the states that need the user: threats waiting at start, a failed removal
// on its card, and a scan whose results could not be verified.
// Run: npx vite-node tests/pages/states-screenshots.ts <out-dir>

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
const THREATS = [
  threat(1, "/home/ann/Downloads/invoice_2025.pdf.exe", "Win.Trojan.Agent-123"),
  threat(2, "/home/ann/Desktop/eicar.com", "EICAR-Test-File"),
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
        quick_scan: HOLD_SCAN,
        quarantine_files: (a: { paths: string[] }) => [
          { path: a.paths[0], status: "failed", error: "Permission denied (os error 13)" },
          ...a.paths.slice(1).map((path) => ({ path, status: "notAttempted" })),
        ],
      },
      "tok",
    );
    await seedStore(context, { halvorn_permissions_granted: "1", halvorn_threats: JSON.stringify(THREATS) });
    const page = await context.newPage();
    await page.goto(served.origin + "/");
    await page.getByTestId("dashboard-screen").waitFor();
    const shot = async (name: string) => {
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(outDir, name + ".png") });
    };
    await shot("threats-waiting-at-start");

    await page.getByRole("button", { name: "REVIEW THREATS" }).click();
    await page.getByRole("button", { name: "REMOVE ALL THREATS" }).click();
    await page.getByTestId("removal-error").first().waitFor();
    await shot("failed-removal-on-card");
    await page.keyboard.press("Escape");

    await page.evaluate(() => localStorage.setItem("halvorn_threats", "[]"));
    await page.reload();
    await page.getByTestId("dashboard-screen").waitFor();
    await page.getByRole("button", { name: "Quick Scan", exact: true }).click();
    await mock.emit(page, "scan_finished", {
      threats: [],
      scanId: mock.lastScanId(),
      outcome: "failed",
      error: "API request error: Could not connect to server",
    });
    await page.getByRole("button", { name: "RETRY SCAN" }).waitFor();
    await page.mouse.move(0, 0);
    await shot("failed-scan");
  } finally {
    await browser.close();
    await service.close();
    await served.close();
    removeDir(dirname(dist));
  }
}

await main();
