import { describe, expect, it } from "vitest";
import { dashboardHome, Paths, readStore, signInOk } from "./harness";
import { usePageFixture } from "./fixture";

const { env, open } = usePageFixture();

const lists = {
  halvorn_logs: JSON.stringify([
    {
      id: 1,
      timestamp: "2025-01-02 03:04",
      scan_type: "full_scan",
      result: "clean",
      details: "Full scan completed. No threats found.",
    },
  ]),
  halvorn_threats: JSON.stringify([
    {
      id: 1,
      fileName: "a.exe",
      filePath: "/home/user/Downloads/a.exe",
      detection: "Eicar",
      recommendedAction: "delete",
      detectedAt: "2025-01-02T03:04:05.000Z",
      source: "full_scan",
      status: "active",
    },
  ]),
  halvorn_quarantine: JSON.stringify([
    {
      id: 1,
      fileName: "b.exe",
      originalPath: "/home/user/b.exe",
      quarantinedAt: "2025-01-02 03:05",
      detection: "Eicar",
      source: "full_scan",
    },
  ]),
};

describe("log-out", () => {
  it("keeps the lists, returns to the sign-in step, and stops the dashboard-home refresh", async () => {
    env.service.answers.set(Paths.home, dashboardHome());
    const homeRequests = () => env.service.requests.filter((r) => r.path === Paths.home).length;
    const { page, mock } = await open({
      bridge: {},
      token: "tok-9",
      store: {
        ...lists,
        halvorn_onboarding_seen: "1",
        halvorn_permissions_granted: "1",
        halvorn_user: "{}",
        halvorn_subscription_id: "7",
      },
      beforeLoad: (_context, page) => page.clock.install(),
    });
    await page.locator(".main-layout").waitFor();
    await expect.poll(homeRequests).toBe(1);
    await expect.poll(async () => (await readStore(page)).halvorn_dashboard).toBeDefined();

    // The refresh runs every 30 minutes while signed in.
    await page.clock.runFor(30 * 60 * 1000);
    await expect.poll(homeRequests).toBe(2);

    await page.locator(".sidebar").getByRole("button", { name: "LOG OUT" }).click();
    await page.locator('[data-step="onboarding_step3"]').waitFor();
    expect(mock!.commands()).toContain("delete_session_token");
    expect(mock!.token).toBeNull();
    // The account service is told too, with the ending session's token (it answers 404 here:
    // the local sign-out does not depend on it).
    await expect
      .poll(() => env.service.requests.find((r) => r.path === Paths.logout)?.authorization)
      .toBe("Bearer tok-9");
    expect(await readStore(page)).toEqual({ ...lists, halvorn_onboarding_seen: "1", halvorn_permissions_granted: "1" });

    await page.clock.runFor(2 * 30 * 60 * 1000);
    // Give a request that should not exist the time to arrive.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await new Promise((r) => setTimeout(r, 300));
    expect(homeRequests()).toBe(2);

    // Real-time protection goes on while signed out; a click on its notification waits for the
    // sign-in. Signing in again (after a restart too) is all it takes: no onboarding, no ALLOW.
    await page.reload();
    await page.locator('[data-step="onboarding_step3"]').waitFor();
    await mock!.emit(page, "notification_activated", { target: "review" });
    expect(await page.locator('[data-step="onboarding_step3"]').count()).toBe(1);
    env.service.answers.set(Paths.login, signInOk("tok-10"));
    await page.getByPlaceholder("Your email").fill("user@example.test");
    await page.getByPlaceholder("Your password").fill("pw");
    await page.getByRole("button", { name: "LOG IN" }).click();
    await page.locator(".main-layout").waitFor();
    expect(await page.getByTestId("threat-card").innerText()).toContain("/home/user/Downloads/a.exe");
    expect(mock!.commands()).not.toContain("probe_fs_access");
    await page.getByRole("button", { name: "CLOSE", exact: true }).click();
    await page.locator(".sidebar").getByRole("button", { name: "ACTIVITY LOG" }).click();
    await expect.poll(() => page.locator(".content").innerText()).toContain("Full scan completed. No threats found.");
  });

  it("marks the current view in the sidebar and shows the real-time flag from the core", async () => {
    const { page } = await open({
      bridge: { get_realtime_enabled: false },
      token: "t",
      store: { halvorn_permissions_granted: "1" },
    });
    await page.locator(".main-layout").waitFor();
    await expect.poll(() => page.getByTestId("status-pill").innerText()).toBe("Real-time protection disabled");
    const current = () => page.locator(".nav-item--current").innerText();
    expect(await current()).toBe("DASHBOARD");
    await page.locator(".sidebar").getByRole("button", { name: "SETTINGS" }).click();
    expect(await current()).toBe("SETTINGS");
    await page.locator(".sidebar").getByRole("button", { name: "ACTIVITY LOG" }).click();
    expect(await current()).toBe("ACTIVITY LOG");
  });
});
