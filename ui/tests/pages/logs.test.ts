import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { usePageFixture } from "./fixture";
import { allMoved, argsOf, goTo, openMain, waitForCalls } from "./dashboard-helpers";
import { readStore } from "./harness";

const { open } = usePageFixture();

const threat = (id: number, filePath: string, detection: string) => ({
  id,
  fileName: filePath.split("/").pop(),
  filePath,
  detection,
  recommendedAction: "delete",
  detectedAt: "2025-12-14T09:38:00.000Z",
  source: "full_scan",
  status: "active",
});
const THREATS = [
  threat(101, "/home/ann/Downloads/a.exe", "Trojan.A"),
  threat(102, "/home/ann/Desktop/b.exe", ""),
  threat(103, "/home/ann/Documents/c.exe", "Worm.C"),
];
const entry = (id: number, originalPath: string, fileName: string) => ({
  id,
  fileName,
  originalPath,
  quarantinedAt: "2025-12-14 09:40",
  detection: "Trojan.Q",
  source: "full_scan",
});

async function openLogs(page: Page) {
  await goTo(page, "ACTIVITY LOG");
  await page.getByTestId("logs-screen").waitFor();
}

async function openQuarantineTab(page: Page) {
  await openLogs(page);
  await page.getByRole("tab", { name: "Quarantine" }).click();
}

const logTexts = (page: Page) => page.getByTestId("log-line").allInnerTexts();

describe("threat review", () => {
  it("removes one threat, then all the rest in list order in one call", async () => {
    const { page, mock } = await openMain(open, { store: { halvorn_threats: JSON.stringify(THREATS) } });
    await openLogs(page);
    await page.getByRole("button", { name: "View  threats" }).click();
    const cards = page.getByTestId("threat-card");
    await cards.first().waitFor();
    expect(await cards.count()).toBe(3);
    // A threat without a detection name shows its file name.
    expect(await cards.nth(1).innerText()).toContain("[EXE]\nb.exe");

    await cards.nth(1).getByRole("button", { name: "REMOVE", exact: true }).click();
    await waitForCalls(mock, "quarantine_files");
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="threat-card"]').length === 2);

    await page.getByRole("button", { name: "REMOVE ALL THREATS" }).click();
    await page.getByRole("dialog", { name: "Detected threats" }).waitFor({ state: "detached" });
    expect(argsOf(mock, "quarantine_files")).toEqual([
      { paths: ["/home/ann/Desktop/b.exe"] },
      { paths: ["/home/ann/Downloads/a.exe", "/home/ann/Documents/c.exe"] },
    ]);
    expect((await logTexts(page)).map((t) => t.split("\n")[0])).toEqual([
      "2 threats moved to quarantine.",
      "1 threat moved to quarantine.",
    ]);

    await page.getByRole("tab", { name: "Quarantine" }).click();
    const rows = await page.getByTestId("quarantine-row").allInnerTexts();
    expect(rows).toHaveLength(3);
    expect(rows[0]).toContain("a.exe");
    expect(rows[2]).toContain("b.exe");
    expect(rows[2]).toContain("Threat"); // its detection was empty

    const stored = await readStore(page);
    expect(JSON.parse(stored.halvorn_threats ?? "null")).toEqual([]);
    expect(JSON.parse(stored.halvorn_quarantine ?? "null").map((q: { id: number }) => q.id)).toEqual([2, 3, 1]);
  });

  it("a partly failed removal keeps the failed threat on its card with the error, at risk", async () => {
    const { page, mock } = await openMain(open, {
      store: { halvorn_threats: JSON.stringify(THREATS) },
      answers: {
        quarantine_files: (args: { paths: string[] }) => [
          { path: args.paths[0], status: "moved", quarantineName: "a (2).exe" },
          { path: args.paths[1], status: "failed", error: "Permission denied (os error 13)" },
          { path: args.paths[2], status: "notAttempted" },
        ],
      },
    });
    expect(await page.getByTestId("status-pill").innerText()).toContain("3 threats waiting");
    await page.getByTestId("status-pill").click();
    await page.getByRole("button", { name: "REMOVE ALL THREATS" }).click();
    const errors = page.getByTestId("removal-error");
    await errors.first().waitFor();
    const cards = page.getByTestId("threat-card");
    expect(await cards.count()).toBe(2);
    expect(await cards.nth(0).innerText()).toContain("Could not move to quarantine: Permission denied (os error 13)");
    expect(await cards.nth(1).innerText()).toContain("Not moved: the removal stopped at an earlier file. Try again.");
    expect(await page.getByTestId("status-pill").innerText()).toContain("2 threats waiting");

    await page.getByRole("button", { name: "CLOSE", exact: true }).click();
    await openQuarantineTab(page);
    expect(await page.getByTestId("quarantine-row").count()).toBe(1);
    const stored = await readStore(page);
    expect(JSON.parse(stored.halvorn_threats ?? "[]").map((t: { id: number }) => t.id)).toEqual([102, 103]);
    expect(JSON.parse(stored.halvorn_quarantine ?? "[]")[0].quarantineName).toBe("a (2).exe");

    // Restore sends the name the core reported.
    await page.getByRole("button", { name: "Restore", exact: true }).click();
    await waitForCalls(mock, "restore_from_quarantine");
    expect(argsOf(mock, "restore_from_quarantine")).toEqual([
      { items: [{ fileName: "a (2).exe", originalPath: "/home/ann/Downloads/a.exe" }] },
    ]);
  });

  it("a rejected removal keeps every threat listed with the error", async () => {
    const { page } = await openMain(open, {
      store: { halvorn_threats: JSON.stringify(THREATS.slice(0, 1)) },
      answers: { quarantine_files: new Error("invalid args `paths` for command `quarantine_files`") },
    });
    await page.getByTestId("status-pill").click();
    await page.getByRole("button", { name: "REMOVE ALL THREATS" }).click();
    await page.getByTestId("removal-error").waitFor();
    expect(await page.getByTestId("threat-card").count()).toBe(1);
    await page.getByRole("button", { name: "CLOSE", exact: true }).click();
    await openLogs(page);
    expect((await logTexts(page))[0]).toContain("Failed to move 1 threat to quarantine.");
  });

  it("a double click on REMOVE, Restore or DELETE sends one command, busy until it answers", async () => {
    const gates: Array<() => void> = [];
    const gated = (value: (args: any) => unknown) => (args: any) =>
      new Promise((resolve) => gates.push(() => resolve(value(args))));
    const { page, mock } = await openMain(open, {
      store: {
        halvorn_threats: JSON.stringify(THREATS.slice(0, 1)),
        halvorn_quarantine: JSON.stringify([entry(1, "/d/keep.bin", "keep.bin"), entry(2, "/d/gone.bin", "gone.bin")]),
      },
      answers: {
        quarantine_files: gated(allMoved),
        restore_from_quarantine: gated(() => null),
        delete_quarantine_files: gated(() => null),
      },
    });
    await page.getByTestId("status-pill").click();
    const remove = page.getByRole("button", { name: "REMOVE", exact: true });
    await remove.dblclick();
    await waitForCalls(mock, "quarantine_files");
    await page.getByRole("button", { name: "REMOVING…" }).first().waitFor();
    expect(await page.getByRole("button", { name: "REMOVING…" }).first().isDisabled()).toBe(true);
    gates.shift()?.();
    await page.getByRole("dialog", { name: "Detected threats" }).waitFor({ state: "detached" });

    await openQuarantineTab(page);
    const rows = page.getByTestId("quarantine-row");
    // The newest row (the file just quarantined) is first; restore the stored "keep.bin" row.
    await rows.nth(1).getByRole("button", { name: "Restore", exact: true }).dblclick();
    await waitForCalls(mock, "restore_from_quarantine");
    expect(await rows.nth(1).getByRole("button", { name: "Restore", exact: true }).isDisabled()).toBe(true);
    gates.shift()?.();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="quarantine-row"]').length === 2);

    await rows.nth(1).getByRole("button", { name: "Delete permanently" }).click();
    await page.getByRole("button", { name: "DELETE", exact: true }).dblclick();
    await waitForCalls(mock, "delete_quarantine_files");
    await page.getByRole("button", { name: "DELETING…" }).waitFor();
    gates.shift()?.();
    await page.getByRole("dialog", { name: "Delete file permanently?" }).waitFor({ state: "detached" });

    expect(argsOf(mock, "quarantine_files")).toHaveLength(1);
    expect(argsOf(mock, "restore_from_quarantine")).toHaveLength(1);
    expect(argsOf(mock, "delete_quarantine_files")).toHaveLength(1);
    expect(await rows.count()).toBe(1);
  });
});

describe("quarantine", () => {
  it("restores by the name the core stored; a failure keeps the entry", async () => {
    const list = [
      entry(2, "/home/ann/Downloads/x.bin", "x.bin"),
      entry(1, "/home/ann/Downloads/we\\ird.exe", "ird.exe"),
    ];
    const { page, mock } = await openMain(open, {
      store: { halvorn_quarantine: JSON.stringify(list) },
      answers: {
        restore_from_quarantine: (args: { items: Array<{ fileName: string }> }) =>
          args.items[0]?.fileName === "x.bin"
            ? new Error(
                "Failed to restore file x.bin to /home/ann/Downloads/x.bin: Read-only file system (os error 30)",
              )
            : null,
      },
    });
    await openQuarantineTab(page);
    const rows = page.getByTestId("quarantine-row");

    await rows.nth(0).getByRole("button", { name: "Restore", exact: true }).click();
    await waitForCalls(mock, "restore_from_quarantine");
    await page.getByRole("tab", { name: "Activity Log" }).click();
    await page.getByText("Failed to restore file from quarantine: x.bin").waitFor();
    await page.getByRole("tab", { name: "Quarantine" }).click();
    expect(await rows.count()).toBe(2);

    await rows.nth(1).getByRole("button", { name: "Restore", exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="quarantine-row"]').length === 1);
    expect(argsOf(mock, "restore_from_quarantine")).toEqual([
      { items: [{ fileName: "x.bin", originalPath: "/home/ann/Downloads/x.bin" }] },
      // The core keeps the backslash in the name; the row shows the shorter name.
      { items: [{ fileName: "we\\ird.exe", originalPath: "/home/ann/Downloads/we\\ird.exe" }] },
    ]);
    await page.getByRole("tab", { name: "Activity Log" }).click();
    expect((await logTexts(page))[0]).toContain("Restored file from quarantine: ird.exe");
  });

  it("deletes only after confirmation", async () => {
    const list = [
      entry(2, "/home/ann/Desktop/keep.bin", "keep.bin"),
      entry(1, "/home/ann/Desktop/gone.bin", "gone.bin"),
    ];
    const { page, mock } = await openMain(open, { store: { halvorn_quarantine: JSON.stringify(list) } });
    await openQuarantineTab(page);
    const rows = page.getByTestId("quarantine-row");
    const dialog = page.getByRole("dialog", { name: "Delete file permanently?" });

    await rows.nth(1).getByRole("button", { name: "Delete permanently" }).click();
    // The tag is the file's own type.
    expect(await page.getByTestId("delete-card").innerText()).toContain("[BIN] gone.bin");
    await page.getByRole("button", { name: "CANCEL" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await rows.count()).toBe(2);
    expect(argsOf(mock, "delete_quarantine_files")).toEqual([]);

    await rows.nth(1).getByRole("button", { name: "Delete permanently" }).click();
    await page.getByRole("button", { name: "DELETE", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await rows.count()).toBe(1);
    expect(await rows.first().innerText()).toContain("keep.bin");
    expect(argsOf(mock, "delete_quarantine_files")).toEqual([{ fileNames: ["gone.bin"] }]);
    await page.getByRole("tab", { name: "Activity Log" }).click();
    await page.getByText("No activity yet. Run a scan to see log entries.").waitFor();
  });

  it("a failed delete keeps the row with the error; a second try that works drops it", async () => {
    let fail = true;
    const { page, mock } = await openMain(open, {
      store: { halvorn_quarantine: JSON.stringify([entry(1, "/d/a.bin", "a.bin")]) },
      answers: {
        delete_quarantine_files: () =>
          fail ? new Error("Failed to delete quarantine file a.bin: Busy (os error 16)") : null,
      },
    });
    await openQuarantineTab(page);
    await page.getByRole("button", { name: "Delete permanently" }).click();
    await page.getByRole("button", { name: "DELETE", exact: true }).click();
    const error = page.getByTestId("quarantine-error");
    await error.waitFor();
    expect(await error.innerText()).toBe(
      "Could not delete: Failed to delete quarantine file a.bin: Busy (os error 16)",
    );
    expect(await page.getByTestId("quarantine-row").count()).toBe(1);
    expect(JSON.parse((await readStore(page)).halvorn_quarantine ?? "[]")).toHaveLength(1);

    fail = false;
    await page.getByRole("button", { name: "Delete permanently" }).click();
    await page.getByRole("button", { name: "DELETE", exact: true }).click();
    await page.getByText("No files in quarantine.").waitFor();
    expect(argsOf(mock, "delete_quarantine_files")).toHaveLength(2);
    await page.getByRole("tab", { name: "Activity Log" }).click();
    expect((await logTexts(page))[0]).toContain("Failed to delete file from quarantine: a.bin");
  });
});

describe("activity log", () => {
  it("Clear logs empties the log at once and the dashboard shows no scans", async () => {
    const logs = [
      {
        id: 2,
        timestamp: "2025-12-14 09:40",
        scan_type: "full_scan",
        result: "clean",
        details: "2 threats moved to quarantine.",
      },
      {
        id: 1,
        timestamp: "2025-12-14 09:38",
        scan_type: "full_scan",
        result: "threats_found",
        details: "Full scan found 2 threats.",
      },
    ];
    const { page } = await openMain(open, {
      store: { halvorn_logs: JSON.stringify(logs), halvorn_quarantine: JSON.stringify([entry(1, "/d/a", "a")]) },
    });
    await openLogs(page);
    const lines = page.getByTestId("log-line");
    expect(await lines.count()).toBe(2);
    expect(await lines.nth(0).getAttribute("class")).toContain("log-line--success");
    expect(await lines.nth(1).getAttribute("class")).toContain("log-line--threat");
    expect(await lines.nth(1).innerText()).toContain("14 Dec 2025, 09:38");

    await page.getByRole("button", { name: "Clear logs" }).click();
    await page.getByText("No activity yet. Run a scan to see log entries.").waitFor();
    expect(await page.getByRole("button", { name: "Clear logs" }).isDisabled()).toBe(true);
    const stored = await readStore(page);
    expect(stored.halvorn_logs).toBe("[]");
    expect(JSON.parse(stored.halvorn_quarantine ?? "[]")).toHaveLength(1);

    await goTo(page, "DASHBOARD");
    expect(await page.getByTestId("latest-scan").innerText()).toBe("Latest scan - No scans yet");
    await page.getByText("Run a scan to create your first activity entry.").waitFor();
  });

  it("shows the Activity Log tab again each time the screen is shown", async () => {
    const { page } = await openMain(open);
    await openQuarantineTab(page);
    await goTo(page, "SETTINGS");
    await openLogs(page);
    expect(await page.getByRole("tab", { name: "Activity Log" }).getAttribute("aria-selected")).toBe("true");
  });
});
