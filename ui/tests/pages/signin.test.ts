import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { captureConsole, dashboardHome, Paths, readStore, signInOk, type ServiceAnswer } from "./harness";
import { usePageFixture } from "./fixture";

const { env, open } = usePageFixture();

async function openStep3(bridge = false) {
  return open({ store: { halvorn_onboarding_seen: "1" }, ...(bridge ? { bridge: {} } : {}) });
}

async function fill(page: Page, email: string, password: string) {
  await page.getByPlaceholder("Your email").fill(email);
  await page.getByPlaceholder("Your password").fill(password);
}

const errorBox = (page: Page) => page.locator(".signin__error");

describe("sign-in form", () => {
  it("shows each failure's text and stores nothing", async () => {
    const { page, mock } = await openStep3(true);
    await fill(page, "user@example.test", "pw-1");
    const unreachable = [
      `Unable to connect to ${env.service.baseUrl}${Paths.login}.`,
      "",
      "Possible issues:",
      "• Check your internet connection",
      "• Verify the API server is running",
      "• Check if the URL is correct",
      "",
      `Error: Cannot connect to ${env.service.baseUrl}. Please check:`,
      "- Your internet connection",
      "- If the API server is running",
      "- If the URL is correct",
    ].join("\n");
    const cases: Array<[ServiceAnswer, string]> = [
      [
        { status: 401, body: { response_code: 401, response_message: "Invalid e-mail or password" } },
        "Invalid e-mail or password",
      ],
      [{ status: 500 }, "Request failed with status 500"],
      [{ status: 200, body: { token: "t-no-code" } }, "Login failed"],
      [{ status: 200, body: { response_code: 200, user: { email: "x" } } }, "No token returned from server"],
      ["drop", unreachable],
    ];
    for (const [answer, text] of cases) {
      env.service.answers.set(Paths.login, answer);
      await page.getByRole("button", { name: "LOG IN" }).click();
      await expect.poll(() => errorBox(page).count()).toBe(1);
      expect(await errorBox(page).innerText()).toBe(text);
      await page.getByRole("button", { name: "LOG IN" }).waitFor();
    }
    expect(mock!.commands()).not.toContain("store_session_token");
    const stored = await readStore(page);
    expect(stored.halvorn_user).toBeUndefined();
    expect(stored.halvorn_subscription_id).toBeUndefined();
    expect(await page.locator(".ob-frame").getAttribute("data-step")).toBe("onboarding_step3");
  });

  it("switching modes clears the error and keeps the e-mail; registration uses its endpoint", async () => {
    const { page } = await openStep3();
    env.service.answers.set(Paths.login, { status: 401, body: { response_message: "Nope" } });
    await fill(page, "keep@example.test", "pw-2");
    await page.getByRole("button", { name: "LOG IN" }).click();
    await errorBox(page).waitFor();

    await page.getByRole("button", { name: "CREATE HALVORN ID" }).click();
    expect(await errorBox(page).count()).toBe(0);
    expect(await page.locator(".ob-title").innerText()).toBe("3. Create your Halvorn ID");
    expect(await page.getByPlaceholder("Your email").inputValue()).toBe("keep@example.test");
    expect(await page.getByPlaceholder("Your password").getAttribute("autocomplete")).toBe("new-password");

    env.service.answers.set(Paths.register, { status: 200, body: { token: "t" } });
    await page.locator("button[type=submit]").click();
    await errorBox(page).waitFor();
    expect(await errorBox(page).innerText()).toBe("Registration failed");
    const sent = env.service.requests.filter((r) => r.path === Paths.register);
    expect(sent.map((r) => r.body)).toEqual([{ username: "keep@example.test", password: "pw-2" }]);

    await page.getByRole("button", { name: "Already have a Halvorn ID? Log in" }).click();
    expect(await page.locator(".ob-title").innerText()).toBe("3. Log in to Halvorn Antivirus");
    expect(await page.getByPlaceholder("Your email").inputValue()).toBe("keep@example.test");
  });

  it("is busy while the request runs, then completes; no secret reaches the console", async () => {
    const { page, mock } = await openStep3(true);
    const lines = captureConsole(page);
    env.service.answers.set(Paths.login, signInOk("secret-token-42"));
    env.service.answers.set(Paths.home, dashboardHome());
    const release = env.service.hold(Paths.login);
    await fill(page, "user@example.test", "secret-pw-42");
    await page.getByRole("button", { name: "LOG IN" }).click();
    const submit = page.locator("button[type=submit]");
    await expect.poll(() => submit.innerText()).toBe("Logging in...");
    expect(await submit.isDisabled()).toBe(true);
    release();

    await page.locator('[data-step="onboarding_step4"]').waitFor();
    expect(mock!.token).toBe("secret-token-42");
    const stored = await readStore(page);
    expect(JSON.parse(stored.halvorn_user!)).toEqual({ email: "user@example.test" });
    expect(stored.halvorn_subscription_id).toBe("7");
    await expect.poll(() => env.service.requests.filter((r) => r.path === Paths.home).length).toBe(1);
    expect(env.service.requests.find((r) => r.path === Paths.home)?.authorization).toBe("Bearer secret-token-42");

    expect(lines.some((l) => l.startsWith("[API] Response status: 200"))).toBe(true);
    const all = lines.join("\n");
    for (const secret of ["secret-token-42", "secret-pw-42", "Bearer"]) expect(all).not.toContain(secret);
  });
});
