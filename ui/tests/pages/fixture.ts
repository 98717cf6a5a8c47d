import { afterAll, afterEach, beforeAll, expect, inject } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import {
  CSP_WATCH_SCRIPT,
  installMockBridge,
  launchBrowser,
  seedStore,
  startAccountService,
  VIEWPORT,
  type AccountService,
  type MockAnswer,
  type MockBridge,
} from "./harness";

/** Per-file browser and account service; per-test contexts with fresh storage. */
export function usePageFixture() {
  const env = {} as { browser: Browser; service: AccountService; origin: string };
  const contexts: BrowserContext[] = [];
  const mocks: MockBridge[] = [];

  beforeAll(async () => {
    env.origin = inject("pageOrigin");
    env.service = await startAccountService(inject("accountPort"), env.origin);
    env.browser = await launchBrowser();
  });
  afterEach(async () => {
    for (const c of contexts.splice(0)) await c.close();
    const problems = mocks.splice(0).flatMap((m) => m.contract.take());
    expect(problems.join("\n"), "bridge calls outside the contract").toBe("");
    env.service.answers.clear();
    env.service.requests.length = 0;
  });
  afterAll(async () => {
    await env.browser?.close();
    await env.service?.close();
  });

  /** Opens the page; with `bridge` a mock shell bridge is injected, else it runs in preview mode. */
  async function open(
    opts: {
      bridge?: Record<string, MockAnswer>;
      token?: string | null;
      store?: Record<string, string>;
      beforeLoad?: (context: BrowserContext, page: Page) => Promise<void>;
      /** Another build of the page, served elsewhere; the shared one by default. */
      origin?: string;
    } = {},
  ): Promise<{ page: Page; context: BrowserContext; mock: MockBridge | null }> {
    // One locale and zone, so the dates the page writes in the user's form are known here.
    const context = await env.browser.newContext({ viewport: VIEWPORT, locale: "en-GB", timezoneId: "UTC" });
    contexts.push(context);
    await context.addInitScript(CSP_WATCH_SCRIPT);
    const mock = opts.bridge ? await installMockBridge(context, opts.bridge, opts.token ?? null) : null;
    if (mock) mocks.push(mock);
    if (opts.store) await seedStore(context, opts.store);
    const page = await context.newPage();
    if (opts.beforeLoad) await opts.beforeLoad(context, page);
    await page.goto((opts.origin ?? env.origin) + "/");
    return { page, context, mock };
  }

  return { env, open };
}
