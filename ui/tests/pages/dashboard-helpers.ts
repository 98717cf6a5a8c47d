// Shared set-up of the dashboard, activity and settings page tests: a signed-in user on a main
// screen, with a mock shell bridge and a chosen user agent.

import type { BrowserContext, Page } from "playwright-core";
import { HOLD_SCAN, type MockAnswer, type MockBridge } from "./harness";
import type { usePageFixture } from "./fixture";

export const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
export const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko)";
export const MANIFEST_PATH = "/antivirus/latest.json";

/** quarantine_files' answer when every path was moved under its own name. */
export function allMoved(args: { paths: string[] }) {
  return args.paths.map((path) => ({ path, status: "moved", quarantineName: path.split("/").pop() }));
}

/** Core answers a healthy shell gives to the commands of these screens. */
export function coreAnswers(): Record<string, MockAnswer> {
  return {
    quick_scan: HOLD_SCAN,
    fake_full_scan: HOLD_SCAN,
    cancel_scan: true,
    quarantine_files: allMoved,
    restore_from_quarantine: null,
    delete_quarantine_files: null,
  };
}

/** Overrides navigator.userAgent before the page's scripts run. */
export async function setUserAgent(context: BrowserContext, ua: string): Promise<void> {
  await context.addInitScript((value: string) => {
    Object.defineProperty(Navigator.prototype, "userAgent", { get: () => value, configurable: true });
  }, ua);
}

export interface MainOptions {
  answers?: Record<string, MockAnswer>;
  store?: Record<string, string>;
  ua?: string;
  beforeLoad?: (context: BrowserContext, page: Page) => Promise<void>;
  /** Another build of the page (see buildPage's overrides). */
  origin?: string;
}

/** Opens the page signed in with permissions granted, so it starts on the dashboard. */
export async function openMain(
  open: ReturnType<typeof usePageFixture>["open"],
  opts: MainOptions = {},
): Promise<{ page: Page; context: BrowserContext; mock: MockBridge }> {
  const { page, context, mock } = await open({
    bridge: { ...coreAnswers(), ...opts.answers },
    token: "tok-main",
    store: { halvorn_permissions_granted: "1", halvorn_onboarding_seen: "1", ...opts.store },
    ...(opts.origin !== undefined ? { origin: opts.origin } : {}),
    beforeLoad: async (ctx, pg) => {
      await setUserAgent(ctx, opts.ua ?? MAC_UA);
      if (opts.beforeLoad) await opts.beforeLoad(ctx, pg);
    },
  });
  await page.locator('[data-testid="dashboard-screen"]').waitFor();
  return { page, context, mock: mock as MockBridge };
}

/** The args of every call of one command, in order. */
export function argsOf(mock: MockBridge, command: string): Array<Record<string, unknown>> {
  return mock.calls.filter((c) => c.command === command).map((c) => c.args);
}

/** Waits until the command has been called `count` times (hang guard only). */
export async function waitForCalls(mock: MockBridge, command: string, count = 1): Promise<void> {
  const deadline = Date.now() + 10_000;
  while (argsOf(mock, command).length < count) {
    if (Date.now() > deadline)
      throw new Error(`${command} was called ${argsOf(mock, command).length} times, expected ${count}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export function text(page: Page, testId: string): Promise<string> {
  return page.getByTestId(testId).innerText();
}

/** Sidebar navigation by the item's label. */
export async function goTo(page: Page, item: "DASHBOARD" | "ACTIVITY LOG" | "SETTINGS"): Promise<void> {
  await page.getByRole("button", { name: item, exact: true }).click();
}
