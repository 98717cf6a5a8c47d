import { describe, expect, it } from "vitest";
import { usePageFixture } from "./fixture";
import { openMain, text } from "./dashboard-helpers";
import { captureConsole, dashboardHome, Paths, readStore, signInOk } from "./harness";

const { env, open } = usePageFixture();

const threat = (id: number, filePath: string) => ({
  id,
  fileName: filePath.split("/").pop(),
  filePath,
  detection: "Trojan.A",
  recommendedAction: "delete",
  detectedAt: "2025-12-14T09:38:00.000Z",
  source: "full_scan",
  status: "active",
});

describe("start", () => {
  it("with threats left from an earlier run starts at risk, and says how many wait, one click from the review", async () => {
    const { page } = await openMain(open, {
      store: { halvorn_threats: JSON.stringify([threat(1, "/home/ann/a.exe"), threat(2, "/home/ann/b.exe")]) },
    });
    expect(await text(page, "status-pill")).toBe("2 threats waiting · Review");
    expect(await text(page, "progress-label")).toBe("THREATS WAITING");
    expect(await text(page, "progress-title")).toBe("2 threats waiting for your review");
    expect(await page.getByText("Real-time protection enabled").count()).toBe(0);
    expect(await page.getByText("Ready to scan your device").count()).toBe(0);
    await page.getByTestId("status-pill").click();
    expect(await page.getByTestId("threat-card").count()).toBe(2);
  });

  it("drops a malformed stored entry with one diagnostic line and renders the rest", async () => {
    const good = { id: 1, timestamp: "2025-12-14 09:38", scan_type: "full_scan", result: "clean", details: "Kept." };
    let lines: string[] = [];
    const { page } = await open({
      bridge: {},
      token: "t",
      store: {
        halvorn_permissions_granted: "1",
        // Valid JSON, wrong shape: no timestamp.
        halvorn_logs: JSON.stringify([{ id: 2, scan_type: "full_scan", result: "clean", details: "Bad." }, good]),
      },
      beforeLoad: async (_c, pg) => {
        lines = captureConsole(pg);
      },
    });
    await page.getByTestId("dashboard-screen").waitFor();
    expect(await page.getByTestId("log-line").allInnerTexts()).toEqual([expect.stringContaining("Kept.")]);
    expect(JSON.parse((await readStore(page)).halvorn_logs ?? "[]")).toEqual([good]);
    expect(lines.filter((l) => l.startsWith("Dropped"))).toEqual(["Dropped 1 malformed entry from halvorn_logs"]);
  });

  it("shows Loading… while the credential store does not answer, then starts signed out", async () => {
    const lines: string[] = [];
    const { page } = await open({
      bridge: { read_session_token: () => new Promise(() => {}) },
      token: "never-read",
      beforeLoad: async (_c, pg) => {
        pg.on("console", (m) => lines.push(m.text()));
        await pg.clock.install();
      },
    });
    await page.getByTestId("loading").waitFor();
    expect(await page.getByTestId("loading").innerText()).toBe("Loading…");
    await page.clock.runFor(5000);
    await page.locator('[data-step="onboarding_step1"]').waitFor();
    expect(lines).toContain("The credential store did not answer within 5 s; starting signed out.");
  });

  it("preview mode simulates a scan without a shell, and logs nothing", async () => {
    env.service.answers.set(Paths.login, signInOk("p"));
    env.service.answers.set(Paths.home, dashboardHome());
    const { page } = await open({ store: { halvorn_permissions_granted: "1", halvorn_onboarding_seen: "1" } });
    await page.getByPlaceholder("Your email").fill("user@example.test");
    await page.getByPlaceholder("Your password").fill("pw");
    await page.getByRole("button", { name: "LOG IN" }).click();
    await page.getByTestId("dashboard-screen").waitFor();
    await page.getByRole("button", { name: "Quick Scan", exact: true }).click();
    await expect.poll(() => text(page, "announcer"), { timeout: 15_000 }).toBe("Preview scan finished.");
    expect(await page.getByTestId("log-line").count()).toBe(0);
  });
});
