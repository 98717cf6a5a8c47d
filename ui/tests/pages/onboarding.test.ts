import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { cspViolations, dashboardHome, Paths, readStore, signInOk } from "./harness";
import { usePageFixture } from "./fixture";

const { env, open } = usePageFixture();

const step = (page: Page) => page.locator(".ob-frame").getAttribute("data-step");
const title = (page: Page) => page.locator(".ob-title").innerText();
const currentBar = (page: Page) =>
  page.locator(".ob-bar").evaluateAll((bars) => bars.findIndex((b) => b.classList.contains("ob-bar--current")));

/** Runs an action that raises one alert; accepts it and returns its text. */
async function alertOf(page: Page, action: () => Promise<void>): Promise<string> {
  const seen = new Promise<string>((resolve) =>
    page.once("dialog", (d) => {
      expect(d.type()).toBe("alert");
      resolve(d.message());
      void d.accept();
    }),
  );
  await action();
  return seen;
}

async function signIn(page: Page, email = "user@example.test", password = "pw-1") {
  await page.getByPlaceholder("Your email").fill(email);
  await page.getByPlaceholder("Your password").fill(password);
  await page.getByRole("button", { name: "LOG IN" }).click();
}

describe("onboarding in preview mode", () => {
  it("runs from step 1 to the dashboard; the token is not kept", async () => {
    env.service.answers.set(Paths.login, signInOk("preview-token"));
    env.service.answers.set(Paths.home, dashboardHome());
    const { page } = await open();

    expect(await step(page)).toBe("onboarding_step1");
    expect(await title(page)).toBe("1. What Halvorn Antivirus does");
    expect(await currentBar(page)).toBe(0);
    expect(await page.locator(".ob-lead em").innerText()).toBe("automatically");
    await page.getByRole("button", { name: "NEXT" }).click();

    expect(await title(page)).toBe("2. How Halvorn protects you");
    expect(await currentBar(page)).toBe(1);
    expect((await readStore(page)).halvorn_onboarding_seen).toBeUndefined();
    await page.getByRole("button", { name: "NEXT" }).click();

    expect(await title(page)).toBe("3. Log in to Halvorn Antivirus");
    expect(await currentBar(page)).toBe(2);
    expect(await page.locator(".ob-action button").count()).toBe(0);
    expect((await readStore(page)).halvorn_onboarding_seen).toBe("1");
    await signIn(page);

    await page.locator('[data-step="onboarding_step4"]').waitFor();
    expect(await title(page)).toBe("4. What Halvorn needs");
    await page.getByRole("button", { name: "ALLOW" }).click();
    await page.locator(".main-layout").waitFor();
    expect(await page.locator(".main-layout").boundingBox()).toMatchObject({ width: 1200, height: 680 });

    const stored = await readStore(page);
    expect(stored.halvorn_permissions_granted).toBe("1");
    expect(JSON.stringify(stored)).not.toContain("preview-token");
    const home = env.service.requests.find((r) => r.path === Paths.home);
    expect(home?.authorization).toBe("Bearer preview-token");
    // Fonts, artwork, styles and the account requests all pass the app's security policy.
    expect(await page.evaluate(() => document.fonts.check("600 30px Poppins"))).toBe(true);
    expect(await cspViolations(page)).toEqual([]);

    // Preview mode keeps the token in memory only: a reload starts at sign-in again.
    await page.reload();
    await page.locator('[data-step="onboarding_step3"]').waitFor();
  });
});

describe("onboarding with the shell bridge", () => {
  const probe = (desktopOk: boolean) => [
    { label: "Downloads", path: "/home/user/Downloads", ok: true, error: null },
    { label: "Documents", path: "/home/user/Documents", ok: true, error: null },
    {
      label: "Desktop",
      path: "/home/user/Desktop",
      ok: desktopOk,
      error: desktopOk ? null : "Permission denied (os error 13)",
    },
  ];

  it("ALLOW alerts about the one refused folder, then opens the dashboard once all are readable", async () => {
    env.service.answers.set(Paths.login, signInOk("shell-token"));
    env.service.answers.set(Paths.home, dashboardHome());
    const { page, mock } = await open({
      bridge: { probe_fs_access: probe(false), "notification.permission": "default" },
      store: { halvorn_onboarding_seen: "1" },
    });
    await page.locator('[data-step="onboarding_step3"]').waitFor();
    await signIn(page);
    await page.locator('[data-step="onboarding_step4"]').waitFor();
    expect(mock!.token).toBe("shell-token");

    expect(await alertOf(page, () => page.getByRole("button", { name: "ALLOW" }).click())).toBe(
      "Halvorn Antivirus needs access to Desktop/Documents/Downloads.\n\n" +
        "macOS might be blocking it. Please allow access in the system prompt, or in System Settings.\n\n" +
        "Desktop: /home/user/Desktop\nPermission denied (os error 13)",
    );
    expect(await step(page)).toBe("onboarding_step4");
    expect(mock!.commands()).toEqual(
      expect.arrayContaining(["notification.permission", "notification.request_permission", "probe_fs_access"]),
    );
    expect((await readStore(page)).halvorn_permissions_granted).toBeUndefined();

    mock!.answers.probe_fs_access = probe(true);
    mock!.answers["notification.permission"] = "granted";
    const before = mock!.calls.length;
    await page.getByRole("button", { name: "ALLOW" }).click();
    await page.locator(".main-layout").waitFor();
    const sent = mock!.calls.slice(before).map((c) => c.command);
    expect(sent.slice(0, 2)).toEqual(["notification.permission", "probe_fs_access"]);
    expect(sent).not.toContain("notification.request_permission");
    expect((await readStore(page)).halvorn_permissions_granted).toBe("1");
    // With the shell the layout fills the window.
    expect(await page.locator(".main-layout").boundingBox()).toMatchObject({ width: 1200, height: 720 });

    // The next start opens the dashboard directly.
    await page.reload();
    await page.locator(".main-layout").waitFor();
    expect(await page.locator(".ob-frame").count()).toBe(0);
  });

  it("ALLOW with a failing probe shows the retry alert", async () => {
    const { page } = await open({ bridge: { probe_fs_access: new Error("probe failed") }, token: "t" });
    await page.locator('[data-step="onboarding_step4"]').waitFor();
    expect(await alertOf(page, () => page.getByRole("button", { name: "ALLOW" }).click())).toBe(
      "Could not verify folder permissions. Please try again.",
    );
    expect(await step(page)).toBe("onboarding_step4");
  });
});
