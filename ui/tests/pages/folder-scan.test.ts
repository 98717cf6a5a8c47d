import { describe, expect, it } from "vitest";
import { usePageFixture } from "./fixture";
import { argsOf, openMain, text, waitForCalls } from "./dashboard-helpers";
import { HOLD_SCAN, type MockBridge } from "./harness";
import type { Page } from "playwright-core";

const { open } = usePageFixture();

const FOLDER = "/home/ann/Projects";

/** Opens the dashboard with a folder chooser that answers `chosen`. */
function openWithChooser(chosen: unknown) {
  return openMain(open, { answers: { "dialog.choose_folder": chosen, scan_folder: HOLD_SCAN } });
}

/** Sends byte progress until the card shows a time left (the estimate needs a few seconds of rate). */
async function progressUntilEta(page: Page, mock: MockBridge, scanId: string | undefined): Promise<string> {
  const deadline = Date.now() + 20_000;
  for (let current = 1; ; current++) {
    await mock.emit(page, "scan_progress", {
      file: `${FOLDER}/src/f${current}.c`,
      current,
      total: 1000,
      bytesDone: current * 1000,
      bytesTotal: 1_000_000,
      scanId,
    });
    const eta = page.getByTestId("scan-eta");
    if ((await eta.count()) > 0) return eta.innerText();
    if (Date.now() > deadline) throw new Error("no time left shown");
    await page.waitForTimeout(100);
  }
}

describe("scan a folder", () => {
  it("scans the chosen folder with its progress, a time left and STOP SCAN", async () => {
    const { page, mock } = await openWithChooser(FOLDER);
    await page.getByRole("button", { name: "Scan a folder…" }).click();
    await waitForCalls(mock, "scan_folder");
    expect(argsOf(mock, "dialog.choose_folder")).toEqual([{ title: "Choose a folder to scan" }]);
    const scanId = mock.lastScanId();
    expect(argsOf(mock, "scan_folder")).toEqual([{ path: FOLDER, scanId }]);
    expect(await text(page, "progress-label")).toBe("SCANNING IN PROGRESS");
    expect(await text(page, "progress-title")).toBe("Halvorn Antivirus is scanning a folder");
    expect(await text(page, "progress-body")).toBe(FOLDER);
    expect(await page.getByTestId("folder-scan").isDisabled()).toBe(true);

    expect(await progressUntilEta(page, mock, scanId)).toMatch(/ left$/);
    await page.getByRole("button", { name: "STOP SCAN" }).click();
    expect(argsOf(mock, "cancel_scan")).toEqual([{ scanId }]);
    expect(await text(page, "progress-label")).toBe("READY");
    expect(await page.getByTestId("scan-eta").count()).toBe(0);
  });

  it("a cancelled chooser does nothing", async () => {
    const { page, mock } = await openWithChooser(null);
    await page.getByRole("button", { name: "Scan a folder…" }).click();
    await waitForCalls(mock, "dialog.choose_folder");
    await expect.poll(() => page.getByTestId("folder-scan").isDisabled()).toBe(false);
    expect(argsOf(mock, "scan_folder")).toEqual([]);
    expect(await text(page, "progress-label")).toBe("READY");
    expect(await page.getByTestId("log-line").count()).toBe(0);
  });

  it("a chooser the shell refuses is said on the scan card", async () => {
    const { page, mock } = await openMain(open);
    await page.getByRole("button", { name: "Scan a folder…" }).click();
    await page.getByTestId("chooser-error").waitFor();
    expect(await text(page, "chooser-error")).toBe(
      "The folder chooser could not be shown: command dialog.choose_folder not allowed",
    );
    expect(argsOf(mock, "scan_folder")).toEqual([]);
  });

  it("its threats open the review as a custom scan's, and its log says Custom scan", async () => {
    const { page, mock } = await openWithChooser(FOLDER);
    await page.getByRole("button", { name: "Scan a folder…" }).click();
    await waitForCalls(mock, "scan_folder");
    const scanId = mock.lastScanId();
    await mock.emit(page, "scan_finished", {
      threats: [["Eicar-Test", `${FOLDER}/deep/a/b/c/eicar.com`]],
      scanId,
      outcome: "completed",
      filesScanned: 1200,
    });
    const card = page.getByTestId("threat-card");
    await card.waitFor();
    expect(await card.innerText()).toContain("Custom scan");
    await page.getByRole("button", { name: "CLOSE", exact: true }).click();
    expect(await page.getByTestId("log-line").first().innerText()).toContain(
      "Custom scan found 1 threat among 1,200 files checked.",
    );
    expect(await text(page, "latest-scan")).toMatch(/^Latest scan - Custom scan, /);
  });

  it("threats a stopped folder scan had already found open the review", async () => {
    const { page, mock } = await openWithChooser(FOLDER);
    await page.getByRole("button", { name: "Scan a folder…" }).click();
    await waitForCalls(mock, "scan_folder");
    const scanId = mock.lastScanId();
    await page.getByRole("button", { name: "STOP SCAN" }).click();
    await waitForCalls(mock, "cancel_scan");
    // The core answered the first thousand files before the stop reached it.
    await mock.emit(page, "scan_finished", {
      threats: [["Eicar-Test", `${FOLDER}/vendor/eicar.com`]],
      scanId,
      outcome: "cancelled",
      filesScanned: 1400,
    });
    const card = page.getByTestId("threat-card");
    await card.waitFor();
    expect(await card.innerText()).toContain(`${FOLDER}/vendor/eicar.com`);
    await page.getByRole("button", { name: "CLOSE", exact: true }).click();
    expect(await page.getByTestId("log-line").first().innerText()).toContain(
      "Custom scan found 1 threat before it was stopped.",
    );
  });

  it("a failed folder scan retries the same folder", async () => {
    const { page, mock } = await openWithChooser(FOLDER);
    await page.getByRole("button", { name: "Scan a folder…" }).click();
    await waitForCalls(mock, "scan_folder");
    await mock.emit(page, "scan_finished", {
      threats: [],
      scanId: mock.lastScanId(),
      outcome: "failed",
      error: "API request error: connection refused",
    });
    await expect.poll(() => text(page, "progress-label")).toBe("SCAN FAILED");
    expect(await page.getByTestId("log-line").first().innerText()).toContain(
      "Custom scan failed: the results could not be verified.",
    );
    await page.getByRole("button", { name: "RETRY SCAN" }).click();
    await waitForCalls(mock, "scan_folder", 2);
    expect(argsOf(mock, "scan_folder")[1]).toMatchObject({ path: FOLDER });
    expect(argsOf(mock, "dialog.choose_folder")).toHaveLength(1);
  });
});

describe("what a scan's limits left out", () => {
  it("is said in the log and on the card, with a one-click scan of the protected folders without limits", async () => {
    const { page, mock } = await openMain(open, { answers: { scan_folder: HOLD_SCAN } });
    await page.getByTestId("full-scan").click();
    await waitForCalls(mock, "fake_full_scan");
    await mock.emit(page, "scan_finished", {
      threats: [],
      scanId: mock.lastScanId(),
      outcome: "completed",
      filesScanned: 500,
      notChecked: { count: 212, pastCount: 200, pastDepth: 12, overSize: 0 },
    });
    const sentence = "212 files were not checked because of this scan's limits.";
    expect(await text(page, "progress-body")).toBe(`500 files checked. ${sentence}`);
    expect(await page.getByTestId("log-line").first().innerText()).toContain(
      `Full scan completed: 500 files checked, no threats found. ${sentence}`,
    );
    // After the completion display the card keeps saying it, with the scan of the rest.
    await page.getByText("SCAN LIMITS REACHED", { exact: true }).waitFor({ timeout: 10_000 });
    expect(await text(page, "progress-title")).toBe("212 files were not checked");
    await page.getByRole("button", { name: "SCAN WITHOUT LIMITS" }).click();
    await waitForCalls(mock, "scan_folder");
    // The folders the full scan covers, named by the core: the page names no folder of its own.
    expect(argsOf(mock, "scan_folder")).toEqual([{ protectedFolders: true, scanId: mock.lastScanId() }]);
    expect(await text(page, "progress-title")).toBe("Halvorn Antivirus is scanning without limits");
    expect(await text(page, "progress-body")).toBe("Downloads, Documents and Desktop");
  });
});
