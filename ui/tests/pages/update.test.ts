import { describe, expect, it } from "vitest";
import { usePageFixture } from "./fixture";
import { goTo, LINUX_UA, MAC_UA, MANIFEST_PATH, openMain } from "./dashboard-helpers";
import { updateCommand } from "../../src/logic/update";
import { TEST_UPDATE_PUBLIC_KEY } from "./harness";

const { env, open } = usePageFixture();

const manifestUrl = () => `${env.service.baseUrl}${MANIFEST_PATH}`;
const manifestRequests = () => env.service.requests.filter((r) => r.path === MANIFEST_PATH).length;

describe("Linux update notice", () => {
  it("offers a newer release with its notes and the exact update command", async () => {
    env.service.answers.set(MANIFEST_PATH, {
      status: 200,
      body: {
        version: "v0.2.0+build.9",
        notes: "Faster scans.",
        platforms: { "linux-x86_64": { url: "https://x.test/p.deb" } },
      },
    });
    const { page } = await openMain(open, { ua: LINUX_UA, answers: { "app.version": "0.1.1" } });
    const card = page.getByTestId("update-available");
    await card.waitFor();
    const shown = await card.innerText();
    expect(shown).toContain("Current: 0.1.1");
    expect(shown).toContain("Latest: 0.2.0");
    expect(await page.getByTestId("update-notes").innerText()).toBe("What’s new: Faster scans.");
    expect(await page.getByTestId("update-command").textContent()).toBe(
      updateCommand(manifestUrl(), TEST_UPDATE_PUBLIC_KEY),
    );
    expect(shown).toContain("Package comes from 127.0.0.1.");

    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.getByRole("button", { name: "Copy command" }).click();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(
      updateCommand(manifestUrl(), TEST_UPDATE_PUBLIC_KEY),
    );
  });

  it("says up to date for an older or unreadable manifest version, and copies through the hidden field when the clipboard refuses", async () => {
    env.service.answers.set(MANIFEST_PATH, { status: 200, body: { version: 2 } });
    const { page } = await openMain(open, {
      ua: LINUX_UA,
      answers: { "app.version": "v0.1.1-beta.2" },
      beforeLoad: async (context) => {
        await context.addInitScript(() => {
          const w = window as unknown as { __copied: string[] };
          w.__copied = [];
          Object.defineProperty(navigator, "clipboard", {
            get: () => ({ writeText: () => Promise.reject(new Error("refused")) }),
          });
          document.execCommand = ((cmd: string) => {
            const field = document.activeElement as HTMLTextAreaElement | null;
            if (cmd === "copy" && field) w.__copied.push(field.value.slice(field.selectionStart, field.selectionEnd));
            return true;
          }) as typeof document.execCommand;
        });
      },
    });
    const card = page.getByTestId("update-current");
    await card.waitFor();
    expect(await card.innerText()).toContain("You’re up to date");
    expect(await card.innerText()).toContain("v0.1.1");
    const copy = page.getByRole("button", { name: "Copy update command", exact: true });
    expect(await copy.getAttribute("title")).toBe(
      "Copies the terminal command that reinstalls the latest release (advanced)",
    );
    await copy.click();
    await page.waitForFunction(() => (window as unknown as { __copied: string[] }).__copied.length === 1);
    expect(await page.evaluate(() => (window as unknown as { __copied: string[] }).__copied[0])).toBe(
      updateCommand(manifestUrl(), TEST_UPDATE_PUBLIC_KEY),
    );
    expect(await page.locator("textarea").count()).toBe(0);
  });

  it("shows the error card, and Retry reloads the page", async () => {
    env.service.answers.set(MANIFEST_PATH, { status: 502, body: "bad gateway" });
    const { page } = await openMain(open, { ua: LINUX_UA });
    await page.getByTestId("update-error").waitFor();
    expect(await page.getByTestId("update-error").innerText()).toContain("Couldn’t check for updates");
    // This build's release host is on this computer: no talk of the internet connection.
    expect(await page.getByTestId("update-error-advice").innerText()).toMatch(
      /^The release host at 127\.0\.0\.1:\d+ on this computer did not answer: start the reference services/,
    );

    env.service.answers.set(MANIFEST_PATH, { status: 200, body: "{not json" });
    await Promise.all([page.waitForEvent("load"), page.getByRole("button", { name: "Retry" }).click()]);
    await page.getByTestId("update-error").waitFor();

    env.service.answers.set(MANIFEST_PATH, { status: 200, body: { version: "0.1.1" } });
    await Promise.all([page.waitForEvent("load"), page.getByRole("button", { name: "Retry" }).click()]);
    await page.getByTestId("update-current").waitFor();
    expect(manifestRequests()).toBe(3);
  });

  it("checks again on each visit of the dashboard, dropping a check that was left", async () => {
    const release = env.service.hold(MANIFEST_PATH);
    env.service.answers.set(MANIFEST_PATH, { status: 200, body: { version: "9.0.0" } });
    const { page } = await openMain(open, { ua: LINUX_UA });
    await page.getByTestId("update-checking").waitFor();
    await goTo(page, "SETTINGS");
    release();
    await goTo(page, "DASHBOARD");
    await page.getByTestId("update-available").waitFor();
    expect(manifestRequests()).toBe(2);
  });

  it("is not shown, and nothing is fetched, on other platforms", async () => {
    env.service.answers.set(MANIFEST_PATH, { status: 200, body: { version: "9.0.0" } });
    const { page } = await openMain(open, { ua: MAC_UA });
    await page.getByTestId("recent-activity").waitFor();
    await page.waitForTimeout(300);
    expect(await page.locator('[data-testid^="update-"]').count()).toBe(0);
    expect(manifestRequests()).toBe(0);
  });
});
