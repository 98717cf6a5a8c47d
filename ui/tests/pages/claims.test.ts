// What the page says about the product, its service and its maker must be true of the build
// that shows it: this build (the development settings, services on this computer) and a maker's
// release build that sets its hosting, law, tagline and support contacts.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { usePageFixture } from "./fixture";
import { goTo, openMain, text } from "./dashboard-helpers";
import { buildPage, contentSecurityPolicy, freePort, removeDir, serveStatic, type Served } from "./harness";
import { dirname } from "node:path";

const { open } = usePageFixture();

/** Sentences this product cannot make true: it blocks nothing by itself, reads every file it checks. */
const UNTRUE = [
  /block/i,
  /we do not read your documents/i,
  /only scan locally/i,
  /switzerland|swiss/i,
  /\bmac\b|windows/i,
  // The development build's former placeholder support contacts.
  /support@halvorn\.example|https:\/\/halvorn\.example|halvorn\.01/i,
];

async function onboardingText(page: Page): Promise<string> {
  const parts: string[] = [];
  parts.push(await page.locator(".ob-column").innerText());
  await page.getByRole("button", { name: "NEXT" }).click();
  parts.push(await page.locator(".ob-column").innerText());
  return parts.join("\n");
}

describe("this build's claims", () => {
  it("onboarding says what the product does, and where the fingerprints go", async () => {
    const { page } = await open({ bridge: {} });
    await page.locator('[data-step="onboarding_step1"]').waitFor();
    const steps12 = await onboardingText(page);
    expect(steps12).toContain("Finds threats the moment they arrive");
    expect(steps12).toContain(
      "Only a fingerprint of each file leaves your device, with the file's size and type, never its content.",
    );
    expect(steps12).toContain("Fingerprints are checked by a service on this computer (127.0.0.1:8765)");
    expect(await page.getByTestId("vendor-privacy-law").count()).toBe(0);
    const step4 = await (async () => {
      const again = await open({ bridge: {}, token: "t" });
      await again.page.locator('[data-step="onboarding_step4"]').waitFor();
      return again.page.locator(".ob-column").innerText();
    })();
    expect(step4).toContain("Your files are read only to compute their fingerprints");
    expect(step4).toContain("Only fingerprints, with each file's size and type, are sent to be checked");
    for (const untrue of UNTRUE) {
      expect(steps12).not.toMatch(untrue);
      expect(step4).not.toMatch(untrue);
    }
  });

  it("the main screens claim nothing the build does not do", async () => {
    const { page } = await openMain(open);
    expect(await text(page, "header-tagline")).toBe("Checks the files in your Downloads, Documents and Desktop.");
    expect(await text(page, "realtime-lead")).toContain("tells you at once when one is a threat");
    await page.getByRole("switch").click();
    expect(await text(page, "realtime-off-text")).toContain("checks files only when you run a scan");
    const everything = await page.locator("body").innerText();
    await page.getByRole("button", { name: "KEEP ACTIVE" }).click();
    await goTo(page, "SETTINGS");
    const settings = await page.getByTestId("settings-screen").innerText();
    for (const untrue of UNTRUE) {
      expect(everything).not.toMatch(untrue);
      expect(settings).not.toMatch(untrue);
    }
  });

  it("a degraded service is named, and for services on this computer says how to start them", async () => {
    const { page, mock } = await openMain(open);
    await mock.emit(page, "service_status", {
      state: "unreachable",
      checkedAt: "2026-12-15T06:00:00Z",
      error: "API request error: Couldn't connect to server",
    });
    await page.getByTestId("service-degraded").waitFor();
    expect(await text(page, "degraded-address")).toBe("http://127.0.0.1:8765");
    const advice = await text(page, "degraded-advice");
    expect(advice).toContain("reference services on this computer, and they are not running");
    expect(advice).toContain("systemctl --user start halvorn-services");
    expect(advice).not.toMatch(/internet/i);
    expect(await text(page, "degraded-error")).toBe("API request error: Couldn't connect to server");
    await mock.emit(page, "service_status", { state: "reachable", checkedAt: "2026-12-15T06:01:00Z" });
    await page.getByTestId("service-degraded").waitFor({ state: "detached" });
  });
});

describe("a maker's release build", () => {
  let served: Served | null = null;
  let dist = "";
  beforeAll(async () => {
    const accountBaseUrl = `http://127.0.0.1:${await freePort()}`;
    dist = await buildPage(accountBaseUrl, {
      hash_check_base_url: "https://check.maker.test",
      vendor_tagline: "Protection made by the maker.",
      vendor_hosting: "Hosted in the maker's own data centre",
      vendor_privacy_law: "Protected by the maker's data-protection law.",
      support_signal: "maker.42",
      support_email: "help@maker.test",
      support_website: "https://maker.test",
    });
    served = await serveStatic(dist, contentSecurityPolicy(accountBaseUrl, `${accountBaseUrl}/antivirus/latest.json`));
  }, 300_000);
  afterAll(async () => {
    await served?.close();
    if (dist !== "") removeDir(dirname(dist));
  });

  it("shows the maker's statements and contacts where the build sets them", async () => {
    const origin = (served as Served).origin;
    const { page } = await open({ bridge: {}, origin });
    await page.locator('[data-step="onboarding_step1"]').waitFor();
    const steps12 = await onboardingText(page);
    expect(steps12).toContain("Hosted in the maker's own data centre");
    expect(steps12).toContain("Fingerprints are checked by the service at check.maker.test");
    expect(await text(page, "vendor-privacy-law")).toBe("Protected by the maker's data-protection law.");

    const main = await openMain(open, { origin });
    expect(await text(main.page, "header-tagline")).toBe("Protection made by the maker.");
    await main.mock.emit(main.page, "service_status", { state: "unreachable" });
    expect(await text(main.page, "degraded-advice")).toContain("internet connection");
    await goTo(main.page, "SETTINGS");
    const support = await main.page.getByTestId("support-card").innerText();
    for (const contact of ["maker.42", "help@maker.test", "https://maker.test"]) expect(support).toContain(contact);
  });
});
