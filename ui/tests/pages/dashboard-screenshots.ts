// PNGs at 1200x720 of the dashboard states, threat review, activity and quarantine tabs, delete
// dialog, settings, the scheduled scan (dashboard and settings) and each update card. Run: npx vite-node tests/pages/dashboard-screenshots.ts <out-dir>

import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import type { Browser, Page } from "playwright-core";
import {
  buildPage,
  contentSecurityPolicy,
  dashboardHome,
  freePort,
  installMockBridge,
  launchBrowser,
  Paths,
  removeDir,
  seedStore,
  serveStatic,
  startAccountService,
  VIEWPORT,
  type AccountService,
  type MockBridge,
} from "./harness";
import { coreAnswers, LINUX_UA, MAC_UA, MANIFEST_PATH, setUserAgent } from "./dashboard-helpers";

const outDir = resolve(process.argv[2] ?? "screenshots");
mkdirSync(outDir, { recursive: true });

const stamp = (minutesAgo: number) =>
  new Date(Date.now() - minutesAgo * 60_000).toISOString().slice(0, 16).replace("T", " ");

const LOGS = [
  { id: 5, timestamp: stamp(2), scan_type: "full_scan", result: "clean", details: "2 threats moved to quarantine." },
  {
    id: 4,
    timestamp: stamp(5),
    scan_type: "full_scan",
    result: "threats_found",
    details: "Full scan found 3 threats.",
  },
  {
    id: 3,
    timestamp: stamp(60),
    scan_type: "realtime",
    result: "threats_found",
    details: "Real-time protection blocked 1 threat.",
  },
  {
    id: 2,
    timestamp: stamp(120),
    scan_type: "full_scan",
    result: "clean",
    details: "Quick scan completed. No threats found.",
  },
  {
    id: 1,
    timestamp: stamp(600),
    scan_type: "realtime",
    result: "clean",
    details: "Real-time protection was turned off by the user.",
  },
];

const THREATS = [
  ["Win.Trojan.Agent-123", "/home/ann/Downloads/invoice_2025.pdf.exe"],
  ["EICAR-Test-File", "/home/ann/Desktop/eicar.com"],
  ["", "/home/ann/Documents/macros/quarterly-report.docm"],
];

const QUARANTINE = [
  {
    id: 2,
    fileName: "setup-crack.bin",
    originalPath: "/home/ann/Downloads/setup-crack.bin",
    quarantinedAt: stamp(2),
    detection: "Linux.Miner.Xmrig",
    source: "full_scan",
  },
  {
    id: 1,
    fileName: "eicar.com",
    originalPath: "/home/ann/Desktop/eicar.com",
    quarantinedAt: stamp(2),
    detection: "",
    source: "realtime",
  },
];

async function main() {
  const accountPort = await freePort();
  const accountBaseUrl = `http://127.0.0.1:${accountPort}`;
  const dist = await buildPage(accountBaseUrl);
  // Served under the same security policy as in the app.
  const served = await serveStatic(dist, contentSecurityPolicy(accountBaseUrl, accountBaseUrl + MANIFEST_PATH));
  const service = await startAccountService(accountPort, served.origin);
  service.answers.set(Paths.home, dashboardHome("ann@example.test"));
  const browser = await launchBrowser();
  try {
    await shots(browser, served.origin, service);
  } finally {
    await browser.close();
    await service.close();
    await served.close();
    removeDir(dirname(dist));
  }
  console.log("screenshots written to " + outDir);
}

async function openMain(
  browser: Browser,
  origin: string,
  opts: { ua?: string; store?: Record<string, string>; fakeClock?: boolean; answers?: Record<string, unknown> } = {},
): Promise<{ page: Page; mock: MockBridge }> {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const mock = await installMockBridge(context, { ...coreAnswers(), ...opts.answers }, "tok");
  await seedStore(context, { halvorn_permissions_granted: "1", halvorn_onboarding_seen: "1", ...opts.store });
  await setUserAgent(context, opts.ua ?? MAC_UA);
  const page = await context.newPage();
  // A frozen clock keeps the 1200 ms completion display on screen for the picture.
  if (opts.fakeClock) await page.clock.install();
  await page.goto(origin + "/");
  await page.getByTestId("dashboard-screen").waitFor();
  await page.evaluate(() => document.fonts.ready);
  return { page, mock };
}

async function shot(page: Page, name: string) {
  await page.waitForTimeout(400); // let transitions settle
  await page.screenshot({ path: join(outDir, name + ".png") });
  await page.context().close();
}

async function shots(browser: Browser, origin: string, service: AccountService) {
  const history = { halvorn_logs: JSON.stringify(LOGS) };

  let { page, mock } = await openMain(browser, origin);
  await shot(page, "dashboard-ready-empty");

  ({ page, mock } = await openMain(browser, origin, { store: history }));
  await page.getByTestId("full-scan").click();
  await mock.emit(page, "scan_progress", {
    file: "/home/ann/Downloads/tools/archive-2025.tar.gz",
    current: 40,
    total: 100,
  });
  await shot(page, "dashboard-scanning-40");

  ({ page, mock } = await openMain(browser, origin, { store: history }));
  await page.getByRole("button", { name: "Quick Scan", exact: true }).click();
  await mock.emit(page, "scan_progress", { file: "/home/ann/Desktop/notes.txt", current: 40, total: 40 });
  await shot(page, "dashboard-finalizing");

  ({ page, mock } = await openMain(browser, origin, { store: history, fakeClock: true }));
  await page.getByTestId("full-scan").click();
  await mock.emit(page, "scan_progress", { file: "/home/ann/Desktop/x", current: 12, total: 12 });
  await mock.emit(page, "scan_finished", { threats: THREATS });
  await page.getByRole("button", { name: "CLOSE", exact: true }).click();
  await shot(page, "dashboard-complete-threats");

  // The page takes a scan's threats only from the scan it started.
  ({ page, mock } = await openMain(browser, origin, { store: history }));
  await page.getByTestId("full-scan").click();
  await mock.emit(page, "scan_finished", { threats: THREATS });
  await page.getByTestId("threat-card").first().waitFor();
  await shot(page, "threat-review-3");

  ({ page } = await openMain(browser, origin, { store: history }));
  await page.getByRole("switch").click();
  await shot(page, "realtime-off-dialog");

  const listed = { ...history, halvorn_quarantine: JSON.stringify(QUARANTINE) };
  ({ page } = await openMain(browser, origin, { store: listed }));
  await page.getByRole("button", { name: "ACTIVITY LOG", exact: true }).click();
  await shot(page, "activity-log");

  ({ page } = await openMain(browser, origin, { store: listed }));
  await page.getByRole("button", { name: "ACTIVITY LOG", exact: true }).click();
  await page.getByRole("tab", { name: "Quarantine" }).click();
  await shot(page, "quarantine");

  ({ page } = await openMain(browser, origin, { store: listed }));
  await page.getByRole("button", { name: "ACTIVITY LOG", exact: true }).click();
  await page.getByRole("tab", { name: "Quarantine" }).click();
  await page.getByRole("button", { name: "Delete permanently" }).first().click();
  await shot(page, "delete-dialog");

  ({ page } = await openMain(browser, origin, { store: listed }));
  await page.getByRole("button", { name: "SETTINGS", exact: true }).click();
  await page.getByText("ann@example.test").waitFor();
  await shot(page, "settings");

  // The scheduled scan: its last and next run on the dashboard, one held on battery, and its settings.
  const day = (offset: number, hour: number) => {
    const d = new Date();
    d.setDate(d.getDate() + offset);
    d.setHours(hour, 0, 0, 0);
    return d.toISOString();
  };
  const weekly = {
    frequency: "weekly",
    day: "sunday",
    time: "21:00",
    kind: "full",
    pauseOnBattery: true,
    notifyClean: false,
  };
  const scheduled = {
    allowlist_list: [],
    get_scan_schedule: {
      schedule: weekly,
      status: "idle",
      next: day(6, 21),
      last: { at: day(-1, 21), result: "threats", threats: 2 },
    },
    set_scan_schedule: new Error(
      'invalid args `time` for command `set_scan_schedule`: expected a time of day as "HH:MM" (00:00 to 23:59)',
    ),
  };
  ({ page, mock } = await openMain(browser, origin, { store: history, answers: scheduled }));
  await page.getByTestId("schedule-card").waitFor();
  await shot(page, "dashboard-scheduled-scan");

  ({ page, mock } = await openMain(browser, origin, { store: history, answers: scheduled }));
  await mock.emit(page, "scan_schedule", {
    ...(scheduled.get_scan_schedule as object),
    status: "paused",
    waitingFor: "battery",
    last: { at: day(-7, 21), result: "failed", threats: 0, error: "could not verify results" },
  });
  await page.getByTestId("schedule-held").waitFor();
  await shot(page, "dashboard-scheduled-scan-paused");

  ({ page } = await openMain(browser, origin, { store: history, answers: scheduled }));
  await page.getByRole("button", { name: "SETTINGS", exact: true }).click();
  await page.getByTestId("schedule-settings").evaluate((el) => el.scrollIntoView({ block: "center" }));
  await shot(page, "settings-scheduled-scan");

  ({ page } = await openMain(browser, origin, { store: history }));
  await page.getByRole("button", { name: "SETTINGS", exact: true }).click();
  await page.getByTestId("drive-settings").evaluate((el) => el.scrollIntoView({ block: "center" }));
  await shot(page, "settings-removable-drives");

  ({ page } = await openMain(browser, origin, { store: history, answers: scheduled }));
  await page.getByRole("button", { name: "SETTINGS", exact: true }).click();
  await page.getByTestId("schedule-time").fill("21:30");
  await page.getByTestId("schedule-save").click();
  await page.getByTestId("schedule-error-time").waitFor();
  await page.getByTestId("schedule-settings").evaluate((el) => el.scrollIntoView({ block: "center" }));
  await shot(page, "settings-scheduled-scan-refused");

  // Update cards (Linux user agent; the loopback service plays the release host).
  const release = service.hold(MANIFEST_PATH);
  service.answers.set(MANIFEST_PATH, { status: 200, body: { version: "0.2.0" } });
  ({ page } = await openMain(browser, origin, { ua: LINUX_UA }));
  await page.getByTestId("update-checking").waitFor();
  await page.getByTestId("update-checking").evaluate((el) => el.scrollIntoView({ block: "center" }));
  await shot(page, "update-checking");
  release();

  service.answers.set(MANIFEST_PATH, {
    status: 200,
    body: {
      version: "v0.2.0",
      notes: "Faster quick scans and a smaller package.",
      platforms: { "linux-x86_64": { url: "https://example.test/halvorn.deb" } },
    },
  });
  ({ page } = await openMain(browser, origin, { ua: LINUX_UA }));
  await page.getByTestId("update-available").waitFor();
  await page.getByTestId("update-available").evaluate((el) => el.scrollIntoView({ block: "center" }));
  await shot(page, "update-available");

  service.answers.set(MANIFEST_PATH, { status: 200, body: { version: "0.1.1" } });
  ({ page } = await openMain(browser, origin, { ua: LINUX_UA }));
  await page.getByTestId("update-current").waitFor();
  await page.getByTestId("update-current").evaluate((el) => el.scrollIntoView({ block: "center" }));
  await shot(page, "update-current");

  service.answers.set(MANIFEST_PATH, { status: 503, body: "unavailable" });
  ({ page } = await openMain(browser, origin, { ua: LINUX_UA }));
  await page.getByTestId("update-error").waitFor();
  await page.getByTestId("update-error").evaluate((el) => el.scrollIntoView({ block: "center" }));
  await shot(page, "update-error");
}

await main();
