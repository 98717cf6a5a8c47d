import { describe, expect, it } from "vitest";
import { usePageFixture } from "./fixture";
import { goTo, openMain } from "./dashboard-helpers";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { Paths, readStore, UI_DIR } from "./harness";

const { env, open } = usePageFixture();
const settings = JSON.parse(readFileSync(resolve(UI_DIR, "../config/build-settings.json"), "utf8")) as Record<
  string,
  string
>;

describe("settings", () => {
  it("shows the account from the dashboard record, the support contacts, and logs out", async () => {
    env.service.answers.set(Paths.home, {
      status: 200,
      body: {
        user: { email: "ann@example.test" },
        subscription: { expires_at: "2031-03-01T00:30:00+02:00", remaining_days: 0 },
      },
    });
    const { page, mock } = await openMain(open);
    await goTo(page, "SETTINGS");
    await page.getByText("ann@example.test").waitFor();
    expect(await page.getByTestId("days-remaining").innerText()).toBe("0 days");
    expect(await page.getByTestId("expires-on").innerText()).toBe("28 Feb 2031");
    // This build sets no support contacts: it shows none rather than placeholders.
    expect(await page.getByTestId("support-card").count()).toBe(0);
    const shown = await page.getByTestId("settings-screen").innerText();
    expect(shown).not.toMatch(/halvorn\.example|halvorn\.01|Help & support/i);
    // Three sections, three drawings.
    const icons = await page.locator(".set-title img").evaluateAll((imgs) => imgs.map((i) => i.getAttribute("src")));
    expect(new Set(icons).size).toBe(icons.length);

    await page.getByRole("button", { name: "Log out", exact: true }).click();
    await page.locator('[data-step="onboarding_step3"]').waitFor();
    expect(mock.token).toBeNull();
    expect((await readStore(page)).halvorn_dashboard).toBeUndefined();
  });

  it("without a record shows the placeholder address and dashes", async () => {
    const { page } = await openMain(open);
    await goTo(page, "SETTINGS");
    expect(await page.getByTestId("account-email").innerText()).toBe(settings.account_placeholder_email);
    expect(await page.getByTestId("days-remaining").innerText()).toBe("—");
    expect(await page.getByTestId("expires-on").innerText()).toBe("—");
  });
});
