import { describe, expect, it } from "vitest";
import { usePageFixture } from "./fixture";
import { argsOf, goTo, openMain, text, waitForCalls } from "./dashboard-helpers";
import { HOLD_SCAN } from "./harness";

const { open } = usePageFixture();

const label = (page: Parameters<typeof text>[0]) => text(page, "progress-label");

describe("dashboard scans", () => {
  it("runs a full scan through its progress to completion, then shows its result at rest", async () => {
    const { page, mock } = await openMain(open);
    expect(await label(page)).toBe("READY");
    expect(await text(page, "latest-scan")).toBe("Latest scan - No scans yet");
    // At rest before any scan: no percentage that means nothing.
    expect(await text(page, "ring-percent")).toBe("—");
    expect(await text(page, "ring-caption")).toBe("No scan yet");

    await page.getByTestId("full-scan").click();
    await waitForCalls(mock, "fake_full_scan");
    expect(await label(page)).toBe("SCANNING IN PROGRESS");
    expect(await page.getByTestId("full-scan").textContent()).toBe("Scanning...");
    expect(await page.getByTestId("full-scan").isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Quick Scan", exact: true }).isDisabled()).toBe(true);
    expect(await page.getByRole("switch").isDisabled()).toBe(true);
    expect(await text(page, "ring-percent")).toBe("0%");

    const scanId = mock.lastScanId();
    expect(argsOf(mock, "fake_full_scan")).toEqual([{ scanId }]);
    await mock.emit(page, "scan_progress", { file: "/home/ann/Downloads/tools/b.bin", current: 2, total: 5, scanId });
    expect(await page.getByRole("progressbar", { name: "Scan progress" }).getAttribute("aria-valuenow")).toBe("40");
    expect(await text(page, "ring-percent")).toBe("40%");
    expect(await page.getByTestId("bar-text").textContent()).toBe("Scanning files - 40%");
    expect(await text(page, "current-file")).toBe("tools/b.bin");
    expect(await page.getByTestId("current-file").getAttribute("title")).toBe("/home/ann/Downloads/tools/b.bin");

    await mock.emit(page, "scan_progress", { file: "/home/ann/Downloads/c.bin", current: 5, total: 5, scanId });
    expect(await label(page)).toBe("FINALIZING RESULTS");
    expect(await text(page, "progress-title")).toBe("Halvorn Antivirus is finishing up");

    await mock.emit(page, "scan_finished", { threats: [], scanId, outcome: "completed", filesScanned: 3000 });
    expect(await label(page)).toBe("SCAN COMPLETE");
    expect(await text(page, "announcer")).toBe("Full scan finished. No threats found.");
    expect(await text(page, "progress-title")).toBe("Scan finished, no threats found");
    expect(await text(page, "progress-body")).toBe("3,000 files checked.");
    expect(await page.getByTestId("bar-text").textContent()).toBe("Completed - 100%");
    expect(await page.getByRole("button", { name: "STOP SCAN" }).count()).toBe(0);
    expect(await page.getByTestId("log-line").first().innerText()).toContain(
      "Full scan completed: 3,000 files checked, no threats found.",
    );
    expect(await text(page, "latest-scan")).toMatch(
      /^Latest scan - Full scan, \d{1,2} [A-Z][a-z]{2} \d{4}, \d\d:\d\d$/,
    );

    // At rest the ring and the card show what the scan did, not "0% Ready".
    await page.getByText("LAST SCAN", { exact: true }).waitFor({ timeout: 10_000 });
    expect(await text(page, "ring-percent")).toBe("3,000");
    expect(await text(page, "ring-caption")).toBe("files checked");
    expect(await page.getByTestId("progress-ring").getAttribute("data-tone")).toBe("clean");
    expect(await text(page, "progress-title")).toBe("No threats found");
    expect(await text(page, "progress-body")).toMatch(/^Full scan, .+: 3,000 files checked\.$/);
    expect(await page.getByTestId("bar-text").count()).toBe(0);

    // The core shows the finished scan's notification, not the page.
    expect(argsOf(mock, "notification.show")).toEqual([]);
  });

  it.each([
    ["the failed outcome", { outcome: "failed", error: "API request error: connection refused" }],
    ["no outcome, then the command's failure", { outcome: undefined, error: "API request error: connection refused" }],
  ])("a lookup failure with %s shows the failure and a retry, never no threats", async (_name, how) => {
    const { page, mock } = await openMain(open);
    await page.getByRole("button", { name: "Quick Scan", exact: true }).click();
    await waitForCalls(mock, "quick_scan");
    const scanId = mock.lastScanId();
    if (how.outcome === "failed") {
      await mock.emit(page, "scan_finished", { threats: [], scanId, ...how });
    } else {
      // A core without outcomes: an empty scan_finished, then the command fails.
      await page.evaluate(
        ([id]) => (window as any).__HALVORN__.__dispatch("scan_finished", { threats: [], scanId: id }),
        [scanId],
      );
      expect(await label(page)).toBe("SCANNING IN PROGRESS");
      mock.settleScan(scanId, { error: how.error });
    }
    await expect.poll(() => label(page)).toBe("SCAN FAILED");
    expect(await text(page, "progress-title")).toBe("Scan failed: the results could not be verified");
    expect(await page.getByTestId("log-line").first().innerText()).toContain(
      "Quick scan failed: the results could not be verified.",
    );
    const everything = (await page.locator("body").innerText()).toLowerCase();
    expect(everything).not.toContain("no threats");
    expect(argsOf(mock, "notification.show")).toEqual([]);

    // RETRY SCAN starts the same kind of scan again; this time it completes.
    await page.getByRole("button", { name: "RETRY SCAN" }).click();
    await waitForCalls(mock, "quick_scan", 2);
    await mock.emit(page, "scan_finished", { threats: [], scanId: mock.lastScanId(), outcome: "completed" });
    expect(await label(page)).toBe("SCAN COMPLETE");
    expect(await text(page, "progress-title")).toBe("Scan finished, no threats found");
  });

  it("a scan that left files out or could not read some says so when it ends and at rest", async () => {
    const { page, mock } = await openMain(open, {
      answers: { "dialog.choose_folder": "/home/ann/Projects", scan_folder: HOLD_SCAN },
    });
    await page.getByTestId("folder-scan").click();
    await waitForCalls(mock, "scan_folder");
    await mock.emit(page, "scan_finished", {
      threats: [["EICAR-Test-File", "/home/ann/Projects/notes.txt"]],
      scanId: mock.lastScanId(),
      outcome: "completed",
      filesScanned: 1,
      unreadable: 2,
    });
    expect(await page.getByTestId("threat-card").innerText()).toContain("[TXT]");
    await page.getByRole("button", { name: "CLOSE", exact: true }).click();
    expect(await page.getByTestId("log-line").first().innerText()).toContain(
      "Custom scan found 1 threat among 1 file checked. 2 files or folders could not be read.",
    );
    // Threats waiting come first on the card; the ring still shows the last scan, in red.
    await expect.poll(() => label(page), { timeout: 10_000 }).toBe("THREATS WAITING");
    expect(await text(page, "ring-percent")).toBe("1");
    expect(await text(page, "ring-caption")).toBe("file checked");
    expect(await page.getByTestId("progress-ring").getAttribute("data-tone")).toBe("threat");
  });

  it("a real-time detection during a scan opens the review and frees the buttons; the scan's result still counts", async () => {
    const { page, mock } = await openMain(open);
    await page.getByTestId("full-scan").click();
    await waitForCalls(mock, "fake_full_scan");
    const scanId = mock.lastScanId();
    await mock.emit(page, "scan_progress", { file: "/home/ann/Downloads/a.bin", current: 1, total: 4, scanId });
    await mock.emit(page, "realtime_threat_detected", {
      threats: [["EICAR-Test-File", "/home/ann/Desktop/eicar.com"]],
    });

    const card = page.getByTestId("threat-card");
    await card.waitFor();
    expect(await card.innerText()).toContain("EICAR-Test-File");
    expect(await card.innerText()).toContain("Real-time protection");
    await page.getByRole("button", { name: "CLOSE", exact: true }).click();

    expect(await page.getByTestId("full-scan").isDisabled()).toBe(false);
    expect(await page.getByRole("switch").isDisabled()).toBe(false);
    expect(await label(page)).toBe("THREATS WAITING");

    await mock.emit(page, "scan_finished", {
      threats: [["Trojan.Fake", "/home/ann/Downloads/a.bin"]],
      scanId,
      outcome: "completed",
    });
    expect(await page.getByTestId("threat-card").count()).toBe(2);
    await page.getByRole("button", { name: "CLOSE", exact: true }).click();
    const lines = await page.getByTestId("log-line").allInnerTexts();
    expect(lines[0]).toContain("Full scan found 1 threat.");
    expect(await text(page, "ring-caption")).not.toBe("Ready");
    expect(lines[1]).toContain("Threat found by real-time protection: /home/ann/Desktop/eicar.com");
    // After the completion display the card says how many threats wait, one click from the review.
    // The display lasts 1.2 s, longer than a poll's default second: wait for the card itself.
    await expect
      .poll(() => text(page, "progress-title"), { timeout: 10_000 })
      .toBe("2 threats waiting for your review");
    expect(await text(page, "status-pill")).toContain("2 threats waiting");
    await page.getByRole("button", { name: "REVIEW THREATS" }).click();
    expect(await page.getByTestId("threat-card").count()).toBe(2);
    // The core notifies about detections and finished scans.
    expect(argsOf(mock, "notification.show")).toEqual([]);
  });

  it("STOP SCAN cancels the core's scan; late events of the stopped scan change nothing", async () => {
    const { page, mock } = await openMain(open);
    await page.getByRole("button", { name: "Quick Scan", exact: true }).click();
    await waitForCalls(mock, "quick_scan");
    const stopped = mock.lastScanId();
    await mock.emit(page, "scan_progress", { file: "/x", current: 1, total: 2, scanId: stopped });
    await page.getByRole("button", { name: "STOP SCAN" }).click();
    expect(await label(page)).toBe("READY");
    expect(await text(page, "ring-percent")).toBe("—");
    await waitForCalls(mock, "cancel_scan");
    expect(argsOf(mock, "cancel_scan")).toEqual([{ scanId: stopped }]);

    // A new full scan runs; the stopped scan's late progress, result and failure are not applied to it.
    await page.getByTestId("full-scan").click();
    await waitForCalls(mock, "fake_full_scan");
    const current = mock.lastScanId();
    expect(current).not.toBe(stopped);
    await mock.emit(page, "scan_progress", { file: "/late", current: 2, total: 2, scanId: stopped });
    await mock.emit(page, "scan_finished", { threats: [["T", "/late"]], scanId: stopped, outcome: "completed" });
    await mock.emit(page, "scan_finished", { threats: [], scanId: stopped, outcome: "failed", error: "late" });
    expect(await label(page)).toBe("SCANNING IN PROGRESS");
    expect(await text(page, "ring-percent")).toBe("0%");
    expect(await page.getByTestId("log-line").count()).toBe(0);
    expect(await page.getByTestId("threat-card").count()).toBe(0);

    await mock.emit(page, "scan_finished", { threats: [], scanId: current, outcome: "completed" });
    expect(await page.getByTestId("log-line").first().innerText()).toContain("Full scan completed. No threats found.");
  });
});

describe("real-time switch", () => {
  it("asks before switching off, and switches on at once", async () => {
    const { page, mock } = await openMain(open);
    const dialog = page.getByRole("dialog", { name: "Turn off real-time protection?" });

    await page.getByRole("switch").click();
    await dialog.waitFor();
    await page.getByRole("button", { name: "KEEP ACTIVE" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await text(page, "realtime-status")).toBe("Enabled");
    expect(argsOf(mock, "set_realtime_enabled")).toEqual([]);

    await page.getByRole("switch").click();
    await page.getByRole("button", { name: "TURN OFF ANYWAY" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await text(page, "realtime-status")).toBe("Disabled");
    expect(await text(page, "status-pill")).toBe("Real-time protection disabled");
    expect(await page.getByTestId("log-line").first().innerText()).toContain(
      "Real-time protection was turned off by the user.",
    );
    await waitForCalls(mock, "set_realtime_enabled");
    expect(argsOf(mock, "set_realtime_enabled")).toEqual([{ enabled: false }]);

    await page.getByRole("switch").click();
    expect(await text(page, "realtime-status")).toBe("Enabled");
    expect(await dialog.count()).toBe(0);
    // Turning it back on is in the log as turning it off is.
    expect(await page.getByTestId("log-line").first().innerText()).toContain(
      "Real-time protection was turned on by the user.",
    );
    await waitForCalls(mock, "set_realtime_enabled", 2);
    expect(argsOf(mock, "set_realtime_enabled")[1]).toEqual({ enabled: true });
  });

  it("says real-time protection is catching up while the core walks folders whose changes it lost", async () => {
    const { page, mock } = await openMain(open, { answers: { get_realtime_catch_up: { active: true, checked: 0 } } });
    const card = page.getByTestId("realtime-catching-up");
    await card.waitFor();
    expect(await card.innerText()).toContain("Real-time protection is catching up");
    expect(await card.innerText()).not.toContain("so far");
    await mock.emit(page, "realtime_catch_up", { active: true, checked: 15000 });
    await page.getByText("(15,000 files so far)", { exact: false }).waitFor();
    await mock.emit(page, "realtime_catch_up", { active: false, checked: 16204 });
    await card.waitFor({ state: "detached" });
  });

  it("recent activity opens the activity screen", async () => {
    const { page } = await openMain(open);
    await page.getByRole("button", { name: "Activity Log", exact: true }).click();
    await page.getByTestId("logs-screen").waitFor();
    await goTo(page, "DASHBOARD");
    await page.getByTestId("dashboard-screen").waitFor();
  });
});
