import { describe, expect, it } from "vitest";
import { usePageFixture } from "./fixture";
import { goTo, openMain, text, waitForCalls } from "./dashboard-helpers";
import { readStore } from "./harness";

const { open } = usePageFixture();

describe("what a new user meets", () => {
  it("the Start at login switch removes the login item and is honoured at the next start", async () => {
    const { page, mock } = await openMain(open);
    await goTo(page, "SETTINGS");
    const toggle = page.getByRole("switch", { name: "Start at login" });
    expect(await toggle.getAttribute("aria-checked")).toBe("true");
    await toggle.click();
    await waitForCalls(mock, "autostart.disable");
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    expect((await readStore(page))["halvorn_start_at_login"]).toBe("0");

    // The next start removes the entry again and never writes it back.
    const before = mock.commands().length;
    await page.reload();
    await page.locator('[data-testid="dashboard-screen"]').waitFor();
    await waitForCalls(mock, "autostart.disable", 2);
    const atStart = mock.commands().slice(before);
    expect(atStart).not.toContain("autostart.enable");
    expect(atStart).not.toContain("autostart.is_enabled");
    await goTo(page, "SETTINGS");
    expect(await page.getByRole("switch", { name: "Start at login" }).getAttribute("aria-checked")).toBe("false");
  });

  it("says protection is degraded while the hash-check service cannot be reached, until it can", async () => {
    const { page, mock } = await openMain(open, {
      answers: { get_service_status: { state: "unreachable", checkedAt: "2026-12-15T06:00:00Z", error: "refused" } },
    });
    const banner = page.getByTestId("service-degraded");
    await banner.waitFor();
    expect(await banner.innerText()).toContain("Protection is degraded");
    expect(await banner.innerText()).toContain("15 Dec 2026, 06:00");
    // The header must not call the switched-on state "enabled" while nothing can be checked.
    expect(await text(page, "status-pill")).toBe("Protection degraded: files cannot be checked");
    await mock.emit(page, "service_status", { state: "reachable", checkedAt: "2026-12-15T06:05:00Z" });
    await banner.waitFor({ state: "detached" });
    expect(await text(page, "status-pill")).toBe("Real-time protection enabled");
  });

  it("says files are checked against the offline list, and of which date, while the service cannot be reached", async () => {
    const offlineList = { state: "held", version: 9, listDate: "2026-12-17", updatedAt: "2026-12-17T09:00:00Z" };
    const { page, mock } = await openMain(open, {
      answers: { get_service_status: { state: "unreachable", checkedAt: "2026-12-18T06:00:00Z", offlineList } },
    });
    await page.getByTestId("service-degraded").waitFor();
    const title = "Offline: files are checked against the list of 2026-12-17";
    expect(await text(page, "degraded-title")).toBe(title);
    expect(await text(page, "status-pill")).toBe(title);
    // A copy whose update was refused and none is held: only "degraded" is true.
    await mock.emit(page, "service_status", {
      state: "unreachable",
      offlineList: { state: "none", error: "the known-bad list is damaged" },
    });
    await page.getByText("Protection is degraded", { exact: true }).waitFor();
    expect(await text(page, "status-pill")).toBe("Protection degraded: files cannot be checked");
  });

  it("a quick scan and its quarantine are labelled as what they were", async () => {
    const { page, mock } = await openMain(open);
    await page.getByRole("button", { name: "Quick Scan", exact: true }).click();
    await waitForCalls(mock, "quick_scan");
    expect(await text(page, "ring-caption")).toBe("Scanning");
    await mock.emit(page, "scan_progress", { file: "/home/ann/Downloads/a.bin", current: 1, total: 2 });
    expect(await text(page, "ring-caption")).toBe("Scanning");
    expect(await text(page, "ring-percent")).toBe("50%");
    await mock.emit(page, "scan_finished", { threats: [["EICAR-Test-File", "/home/ann/Downloads/a.bin"]] });

    const card = page.getByTestId("threat-card");
    await card.waitFor();
    expect(await card.innerText()).toContain("Quick scan");
    expect(await card.innerText()).not.toContain("Full scan");
    const latest = await text(page, "latest-scan");
    expect(latest).toMatch(/^Latest scan - Quick scan, /);

    await page.getByRole("button", { name: "REMOVE ALL THREATS" }).click();
    await card.waitFor({ state: "detached" });
    // A quarantine action is no scan: the latest scan stays the quick scan.
    expect(await text(page, "latest-scan")).toBe(latest);
    const lines = await page.getByTestId("log-line").allInnerTexts();
    expect(lines[0]).toContain("1 threat moved to quarantine.");
    expect(lines[0]).toContain("Quarantine");
    expect(lines[1]).toContain("Quick scan found 1 threat.");
    expect(lines[1]).toContain("Quick scan");
    expect(lines.join("\n")).not.toContain("Full scan");

    await goTo(page, "ACTIVITY LOG");
    await page.getByRole("tab", { name: "Quarantine" }).click();
    const row = page.getByTestId("quarantine-row");
    expect(await row.innerText()).toMatch(/\d{1,2} [A-Z][a-z]{2} \d{4}, \d\d:\d\d/);
    // The restore action looks like one: not the greyed-out colour of a disabled control.
    const colour = await row
      .getByRole("button", { name: "Restore", exact: true })
      .evaluate((el) => getComputedStyle(el).color);
    expect(colour).toBe("rgb(39, 97, 252)");
  });

  it("a click on the core's detection notification opens the review", async () => {
    const { page, mock } = await openMain(open, {
      store: {
        halvorn_threats: JSON.stringify([
          {
            id: 7,
            fileName: "eicar.com",
            filePath: "/home/ann/Desktop/eicar.com",
            detection: "EICAR-Test-File",
            recommendedAction: "quarantine",
            detectedAt: "2026-12-15T06:00:00.000Z",
            source: "realtime",
            status: "active",
          },
        ]),
      },
    });
    await goTo(page, "SETTINGS");
    expect(await page.getByTestId("threat-card").count()).toBe(0);
    await mock.emit(page, "notification_activated", { target: "review" });
    await page.getByTestId("threat-card").waitFor();
    expect(await page.getByTestId("threat-card").innerText()).toContain("15 Dec 2026, 06:00");
  });

  it("onboarding heads each step with its own subject and says that the app starts at login", async () => {
    const { page } = await open({ bridge: {}, token: null });
    await page.getByTestId("starts-at-login").waitFor();
    expect(await page.getByTestId("starts-at-login").innerText()).toContain("starts by itself when you log in");
    const heads: string[] = [await text(page, "step-headline")];
    await page.getByRole("button", { name: "NEXT" }).click();
    heads.push(await text(page, "step-headline"));
    await page.getByRole("button", { name: "NEXT" }).click();
    heads.push(await text(page, "step-headline"));
    expect(heads).toEqual(["WELCOME", "PRIVACY", "YOUR HALVORN ID"]);
  });
});
