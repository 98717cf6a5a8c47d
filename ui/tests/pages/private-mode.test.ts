import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { usePageFixture } from "./fixture";
import { argsOf, goTo, openMain, text, waitForCalls } from "./dashboard-helpers";

const { open } = usePageFixture();

// Where a run leaves its pictures of the two screens, to be looked at.
const SHOTS = resolve(process.env["HALVORN_SHOTS"] ?? "test-results/private-mode");

const COMPLETE = { state: "held", version: 12, listDate: "2026-12-17", complete: true };

describe("private mode", () => {
  it("the settings switch turns it on through the core and the dashboard says which list checks the files", async () => {
    const { page, mock } = await openMain(open, {
      answers: {
        get_service_status: { state: "reachable", checkedAt: "2026-12-18T06:00:00Z", offlineList: COMPLETE },
        set_private_mode: (args: Record<string, unknown>) => ({ enabled: args["enabled"] }),
      },
    });
    expect(await page.getByTestId("private-mode-notice").count()).toBe(0);

    await goTo(page, "SETTINGS");
    const card = page.getByTestId("private-mode-card");
    await card.waitFor();
    expect(await card.innerText()).toContain(
      "No file digest leaves this computer; files are checked against the local list of known threats.",
    );
    const toggle = page.getByTestId("private-mode");
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    await toggle.click();
    await waitForCalls(mock, "set_private_mode");
    expect(argsOf(mock, "set_private_mode")[0]).toEqual({ enabled: true });
    await page.locator('[data-testid="private-mode"][aria-checked="true"]').waitFor();
    mkdirSync(SHOTS, { recursive: true });
    await card.scrollIntoViewIfNeeded();
    await page.screenshot({ path: resolve(SHOTS, "settings.png") });

    await goTo(page, "DASHBOARD");
    expect(await text(page, "private-mode-title")).toBe(
      "Private mode: files are checked against the list of 2026-12-17",
    );
    expect(await page.getByTestId("private-mode-notice").getAttribute("role")).toBe("status");
    await page.screenshot({ path: resolve(SHOTS, "dashboard.png") });
  });

  it("without a complete list the dashboard and the header say it waits, also while the service is unreachable", async () => {
    const { page, mock } = await openMain(open, {
      answers: {
        get_private_mode: { enabled: true },
        get_service_status: {
          state: "unreachable",
          checkedAt: "2026-12-18T06:00:00Z",
          offlineList: { ...COMPLETE, complete: false },
        },
      },
    });
    await page.getByTestId("private-mode-notice").waitFor();
    const waiting = "Private mode is waiting for a complete list of known threats";
    expect(await text(page, "private-mode-title")).toBe(waiting);
    expect(await page.getByTestId("private-mode-notice").getAttribute("role")).toBe("alert");
    expect(await text(page, "status-pill")).toBe(waiting);
    // Its lookups are not made: the service's degraded card would tell of checks that never happen.
    expect(await page.getByTestId("service-degraded").count()).toBe(0);
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: resolve(SHOTS, "dashboard-waiting.png") });

    await mock.emit(page, "service_status", { state: "reachable", offlineList: COMPLETE });
    await page.getByText("Private mode: files are checked against the list of 2026-12-17").waitFor();
    expect(await text(page, "status-pill")).toBe("Real-time protection enabled");
  });
});
