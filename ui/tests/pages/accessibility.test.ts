import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { seriousA11yFindings } from "./a11y";
import { usePageFixture } from "./fixture";
import { argsOf, goTo, openMain, waitForCalls } from "./dashboard-helpers";
import { dashboardHome, Paths, signInOk } from "./harness";

const { env, open } = usePageFixture();

const THREAT = {
  id: 101,
  fileName: "a.exe",
  filePath: "/home/ann/Downloads/a.exe",
  detection: "Trojan.A",
  recommendedAction: "delete",
  detectedAt: "2025-12-14T09:38:00.000Z",
  source: "full_scan",
  status: "active",
};
const QUARANTINED = {
  id: 1,
  fileName: "b.bin",
  originalPath: "/home/ann/Desktop/b.bin",
  quarantinedAt: "2025-12-14 09:40",
  detection: "Worm.B",
  source: "realtime",
};

async function expectAccessible(page: Page, screen: string): Promise<void> {
  // Colours are measured settled, not halfway through a transition.
  await page.emulateMedia({ reducedMotion: "reduce" });
  const findings = await seriousA11yFindings(page);
  expect(findings, screen).toEqual([]);
}

/** The element that has the keyboard focus, described by its role and text. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return el ? (el.getAttribute("aria-label") ?? el.innerText ?? el.tagName).trim() : "";
  });

/** Presses Tab until the focused element's text is `name` (at most `limit` presses). */
async function tabTo(page: Page, name: string, limit = 30): Promise<void> {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    if ((await focused(page)) === name) return;
  }
  throw new Error(`Tab never reached "${name}"; focus is on "${await focused(page)}"`);
}

describe("accessibility of each screen (axe-core)", () => {
  it("onboarding steps and the sign-in form", async () => {
    env.service.answers.set(Paths.login, signInOk());
    env.service.answers.set(Paths.home, dashboardHome());
    const { page } = await open({ bridge: {} });
    await page.locator('[data-step="onboarding_step1"]').waitFor();
    await expectAccessible(page, "step 1");
    await page.getByRole("button", { name: "NEXT" }).click();
    await expectAccessible(page, "step 2");
    await page.getByRole("button", { name: "NEXT" }).click();
    await expectAccessible(page, "step 3");
    await page.getByPlaceholder("Your email").fill("user@example.test");
    await page.getByPlaceholder("Your password").fill("pw");
    await page.getByRole("button", { name: "LOG IN" }).click();
    await page.locator('[data-step="onboarding_step4"]').waitFor();
    await expectAccessible(page, "step 4");
  });

  it("main screens and dialogs, in their new states too", async () => {
    const { page, mock } = await openMain(open, {
      store: { halvorn_threats: JSON.stringify([THREAT]), halvorn_quarantine: JSON.stringify([QUARANTINED]) },
      answers: {
        quarantine_files: (a: { paths: string[] }) =>
          a.paths.map((path) => ({ path, status: "failed", error: "Busy" })),
      },
    });
    await expectAccessible(page, "dashboard with a threat waiting");
    await page.getByRole("button", { name: "REVIEW THREATS" }).click();
    await page.getByRole("button", { name: "REMOVE", exact: true }).click();
    await page.getByTestId("removal-error").waitFor();
    await expectAccessible(page, "threat review with a failed removal");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Quick Scan", exact: true }).click();
    await waitForCalls(mock, "quick_scan");
    await expectAccessible(page, "dashboard while scanning");
    await mock.emit(page, "scan_finished", { threats: [], scanId: mock.lastScanId(), outcome: "failed", error: "x" });
    await page.getByRole("button", { name: "RETRY SCAN" }).waitFor();
    await expectAccessible(page, "dashboard after a failed scan");

    await page.getByRole("switch").click();
    await page.getByRole("dialog", { name: "Turn off real-time protection?" }).waitFor();
    await expectAccessible(page, "real-time off dialog");
    await page.keyboard.press("Escape");

    await goTo(page, "ACTIVITY LOG");
    await expectAccessible(page, "activity log");
    await page.getByRole("tab", { name: "Quarantine" }).click();
    await expectAccessible(page, "quarantine");
    await page.getByRole("button", { name: "Delete permanently" }).click();
    await page.getByRole("dialog", { name: "Delete file permanently?" }).waitFor();
    await expectAccessible(page, "delete dialog");
    await page.keyboard.press("Escape");

    await goTo(page, "SETTINGS");
    await expectAccessible(page, "settings");
  });
});

describe("accessibility of the allow-list and folder scans (axe-core)", () => {
  it("allow dialogs, allowed files, row errors, a folder scan with its time left and the left-out card", async () => {
    const allowed = {
      sha256: "ab".repeat(32),
      detectionName: "Eicar-Test",
      path: "/home/ann/tool.exe",
      allowedAt: "2025-12-14T10:00:00Z",
    };
    const { page, mock } = await openMain(open, {
      store: { halvorn_threats: JSON.stringify([THREAT]), halvorn_quarantine: JSON.stringify([QUARANTINED]) },
      answers: {
        allowlist_list: [allowed],
        allowlist_remove: new Error("Failed to write allowlist.json"),
        delete_quarantine_files: new Error("Busy"),
        "dialog.choose_folder": "/home/ann/Projects",
        scan_folder: (await import("./harness")).HOLD_SCAN,
      },
    });
    await page.getByRole("button", { name: "REVIEW THREATS" }).click();
    await page.getByRole("button", { name: "ALLOW", exact: true }).click();
    await page.getByRole("dialog", { name: "Allow this file?" }).waitFor();
    await expectAccessible(page, "allow dialog over the threat review");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });

    await goTo(page, "ACTIVITY LOG");
    await page.getByRole("tab", { name: "Quarantine" }).click();
    await page.getByRole("button", { name: "Delete permanently" }).click();
    await page.getByRole("button", { name: "DELETE", exact: true }).click();
    await page.getByTestId("quarantine-error").waitFor();
    await expectAccessible(page, "quarantine row with a failed delete");
    await page.getByRole("button", { name: "Restore and allow" }).click();
    await page.getByRole("dialog", { name: "Restore and allow this file?" }).waitFor();
    await expectAccessible(page, "restore and allow dialog");
    await page.keyboard.press("Escape");

    await goTo(page, "SETTINGS");
    await page.getByRole("button", { name: "Remove tool.exe from the allowed files" }).click();
    await page.getByTestId("allowed-error").waitFor();
    await expectAccessible(page, "settings with an allowed file and a failed removal");

    await goTo(page, "DASHBOARD");
    await page.getByRole("button", { name: "Scan a folder…" }).click();
    await waitForCalls(mock, "scan_folder");
    const scanId = mock.lastScanId();
    for (let current = 1; (await page.getByTestId("scan-eta").count()) === 0; current++) {
      await mock.emit(page, "scan_progress", {
        file: `/home/ann/Projects/f${current}`,
        current,
        total: 100,
        bytesDone: current,
        bytesTotal: 1000,
        scanId,
      });
      await page.waitForTimeout(100);
    }
    await expectAccessible(page, "folder scan with its time left");
    await page.getByRole("button", { name: "STOP SCAN" }).click();

    // The left-out card shows once no threat waits.
    await page.evaluate(() => localStorage.setItem("halvorn_threats", "[]"));
    await page.reload();
    await page.getByTestId("full-scan").click();
    await waitForCalls(mock, "fake_full_scan");
    await mock.emit(page, "scan_finished", {
      threats: [],
      scanId: mock.lastScanId(),
      outcome: "completed",
      notChecked: { count: 3, pastCount: 3, pastDepth: 0, overSize: 0 },
    });
    await page.getByText("SCAN LIMITS REACHED", { exact: true }).waitFor({ timeout: 10_000 });
    await expectAccessible(page, "card after a scan that left files out");
  });
});

describe("keyboard only", () => {
  it("onboarding, a scan and a removal, with the focus kept in dialogs and given back", async () => {
    env.service.answers.set(Paths.login, signInOk());
    env.service.answers.set(Paths.home, dashboardHome());
    const { page, mock } = await open({
      bridge: {
        quick_scan: (await import("./harness")).HOLD_SCAN,
        quarantine_files: (a: { paths: string[] }) =>
          a.paths.map((path) => ({ path, status: "moved", quarantineName: path.split("/").pop() })),
      },
    });
    await page.locator('[data-step="onboarding_step1"]').waitFor();
    await tabTo(page, "NEXT");
    // The focus ring shows for the keyboard.
    expect(await page.evaluate(() => getComputedStyle(document.activeElement as Element).outlineStyle)).toBe("solid");
    await page.keyboard.press("Enter");
    await page.locator('[data-step="onboarding_step2"]').waitFor();
    await tabTo(page, "NEXT");
    await page.keyboard.press("Enter");
    await page.locator('[data-step="onboarding_step3"]').waitFor();
    await page.keyboard.press("Tab");
    await page.keyboard.type("user@example.test");
    await page.keyboard.press("Tab");
    await page.keyboard.type("pw-1");
    await page.keyboard.press("Enter");
    await page.locator('[data-step="onboarding_step4"]').waitFor();
    await tabTo(page, "ALLOW");
    await page.keyboard.press("Enter");
    await page.getByTestId("dashboard-screen").waitFor();

    await tabTo(page, "Quick Scan");
    await page.keyboard.press("Enter");
    await waitForCalls(mock!, "quick_scan");
    await expect.poll(() => page.getByTestId("announcer").innerText()).toBe("Quick scan started.");
    await mock!.emit(page, "scan_finished", {
      threats: [["Trojan.K", "/home/user/Downloads/k.bin"]],
      scanId: mock!.lastScanId(),
      outcome: "completed",
    });
    // The review opens over the dashboard and takes the focus; Tab stays inside it.
    const review = page.getByRole("dialog", { name: "Detected threats" });
    await review.waitFor();
    await expect.poll(() => review.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press("Tab");
      expect(await review.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    }
    await tabTo(page, "REMOVE");
    await page.keyboard.press("Enter");
    await review.waitFor({ state: "detached" });
    expect(await page.getByTestId("status-pill").innerText()).toBe("Real-time protection enabled");
    // The focus is back in the window, not lost on the removed overlay.
    expect(await page.evaluate(() => document.activeElement?.closest(".main-layout") !== null)).toBe(true);
  });

  it("a detection while the user types in a dialog's absence moves focus into the review; Escape gives it back", async () => {
    const { page, mock } = await openMain(open);
    await page.getByRole("button", { name: "Quick Scan", exact: true }).focus();
    await mock.emit(page, "realtime_threat_detected", { threats: [["Eicar", "/home/ann/Desktop/eicar.com"]] });
    const review = page.getByRole("dialog", { name: "Detected threats" });
    await review.waitFor();
    await expect.poll(() => review.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    // Everything behind the overlay is out of reach.
    expect(await page.locator(".sidebar").evaluate((el) => el.closest("[inert]") !== null)).toBe(true);
    await page.keyboard.press("Escape");
    await review.waitFor({ state: "detached" });
    expect(await focused(page)).toBe("Quick Scan");
  });

  it("allowing a threat and scanning a folder from the keyboard", async () => {
    const { page, mock } = await openMain(open, {
      store: { halvorn_threats: JSON.stringify([THREAT]) },
      answers: {
        allowlist_add: (a: { path: string; detectionName: string }) => ({
          sha256: "ab".repeat(32),
          detectionName: a.detectionName,
          path: a.path,
          allowedAt: "2025-12-14T10:00:00Z",
        }),
        "dialog.choose_folder": "/home/ann/Projects",
        scan_folder: (await import("./harness")).HOLD_SCAN,
      },
    });
    await tabTo(page, "1 threat waiting · Review");
    await page.keyboard.press("Enter");
    const review = page.getByRole("dialog", { name: "Detected threats" });
    await review.waitFor();
    await tabTo(page, "ALLOW");
    await page.keyboard.press("Enter");
    const confirm = page.getByRole("dialog", { name: "Allow this file?" });
    await confirm.waitFor();
    await expect.poll(() => confirm.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    // Escape closes only the confirmation and gives the focus back to the card's ALLOW.
    await page.keyboard.press("Escape");
    await confirm.waitFor({ state: "detached" });
    expect(await focused(page)).toBe("ALLOW");
    await page.keyboard.press("Enter");
    await confirm.waitFor();
    await tabTo(page, "ALLOW");
    await page.keyboard.press("Enter");
    await review.waitFor({ state: "detached" });
    expect(argsOf(mock, "allowlist_add")).toEqual([{ detectionName: "Trojan.A", path: "/home/ann/Downloads/a.exe" }]);

    await tabTo(page, "Scan a folder…");
    await page.keyboard.press("Enter");
    await waitForCalls(mock, "scan_folder");
    expect(argsOf(mock, "scan_folder")).toEqual([{ path: "/home/ann/Projects", scanId: mock.lastScanId() }]);
  });
});
