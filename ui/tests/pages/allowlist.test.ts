import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { usePageFixture } from "./fixture";
import { argsOf, goTo, openMain, waitForCalls } from "./dashboard-helpers";
import type { MockAnswer } from "./harness";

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
const quarantined = (id: number, originalPath: string, quarantineName: string) => ({
  id,
  fileName: originalPath.split("/").pop(),
  originalPath,
  quarantinedAt: "2025-12-14 09:40",
  detection: "Eicar-Test",
  source: "realtime",
  quarantineName,
});

/** A core allow-list in the test process: list, add (by path or quarantine name) and remove. */
function coreAllowlist(initial: Array<Record<string, string>> = []) {
  const entries = [...initial];
  let n = 0;
  const answers: Record<string, MockAnswer> = {
    allowlist_list: () => entries.map((e) => ({ ...e })),
    allowlist_add: (args: { detectionName: string; path?: string; quarantineName?: string }) => {
      n += 1;
      const entry = {
        sha256: String(n).repeat(64).slice(0, 64),
        detectionName: args.detectionName,
        path: args.path ?? `/home/ann/restored/${args.quarantineName}`,
        allowedAt: "2025-12-14T10:00:00Z",
      };
      entries.push(entry);
      return entry;
    },
    allowlist_remove: (args: { sha256: string }) => {
      const i = entries.findIndex((e) => e.sha256 === args.sha256);
      if (i >= 0) entries.splice(i, 1);
      return i >= 0;
    },
  };
  return { entries, answers };
}

const logTexts = async (page: Page) => {
  await goTo(page, "ACTIVITY LOG");
  await page.getByRole("tab", { name: "Activity Log" }).click();
  await page.getByTestId("log-line").first().waitFor();
  return page.getByTestId("log-line").allInnerTexts();
};

describe("allowing a threat", () => {
  it("asks what allowing means, allows the file, lists it in Settings, and a removal there is logged", async () => {
    const core = coreAllowlist();
    const { page, mock } = await openMain(open, {
      store: {
        halvorn_threats: JSON.stringify([
          threat(1, "/home/ann/Downloads/tool.exe", "Eicar-Test"),
          threat(2, "/home/ann/Downloads/b.exe", "Worm.B"),
        ]),
      },
      answers: core.answers,
    });
    await page.getByTestId("status-pill").click();
    const cards = page.getByTestId("threat-card");
    await cards.first().getByRole("button", { name: "ALLOW", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Allow this file?" });
    await dialog.waitFor();
    expect(await page.getByTestId("allow-meaning").innerText()).toContain(
      "will no longer report this file in scans or by real-time protection",
    );
    expect(await page.getByTestId("allow-card").innerText()).toContain("/home/ann/Downloads/tool.exe");
    // Escape cancels and nothing is sent.
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(argsOf(mock, "allowlist_add")).toEqual([]);

    await cards.first().getByRole("button", { name: "ALLOW", exact: true }).click();
    await dialog.getByRole("button", { name: "ALLOW", exact: true }).click();
    await waitForCalls(mock, "allowlist_add");
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="threat-card"]').length === 1);
    expect(argsOf(mock, "allowlist_add")).toEqual([
      { detectionName: "Eicar-Test", path: "/home/ann/Downloads/tool.exe" },
    ]);
    // The other threat still waits.
    expect(await page.getByTestId("status-pill").innerText()).toContain("1 threat waiting");
    await page.getByRole("button", { name: "CLOSE", exact: true }).click();

    await goTo(page, "SETTINGS");
    const rows = page.getByTestId("allowed-row");
    await rows.first().waitFor();
    expect(await rows.count()).toBe(1);
    const row = await rows.first().innerText();
    expect(row).toContain("tool.exe");
    expect(row).toContain("Eicar-Test");

    await page.getByRole("button", { name: "Remove tool.exe from the allowed files" }).click();
    await page.getByText("No allowed files.", { exact: false }).waitFor();
    expect(argsOf(mock, "allowlist_remove")).toEqual([{ sha256: "1".repeat(64) }]);
    expect(core.entries).toEqual([]);

    const lines = await logTexts(page);
    expect(lines[0]).toContain("Removed from allowed files: /home/ann/Downloads/tool.exe (Eicar-Test)");
    expect(lines[1]).toContain("Allowed file: /home/ann/Downloads/tool.exe (Eicar-Test)");
  });

  it("a failed allow keeps the threat on its card with the core's error", async () => {
    const { page, mock } = await openMain(open, {
      store: { halvorn_threats: JSON.stringify([threat(1, "/home/ann/Downloads/tool.exe", "Eicar-Test")]) },
      answers: { allowlist_add: new Error("Failed to read file /home/ann/Downloads/tool.exe") },
    });
    await page.getByTestId("status-pill").click();
    await page.getByRole("button", { name: "ALLOW", exact: true }).click();
    await page
      .getByRole("dialog", { name: "Allow this file?" })
      .getByRole("button", { name: "ALLOW", exact: true })
      .click();
    await waitForCalls(mock, "allowlist_add");
    const error = page.getByTestId("removal-error");
    await error.waitFor();
    expect(await error.innerText()).toBe("Could not allow this file: Failed to read file /home/ann/Downloads/tool.exe");
    expect(await page.getByTestId("threat-card").count()).toBe(1);
    expect(await page.getByTestId("status-pill").innerText()).toContain("1 threat waiting");
  });
});

describe("restore and allow", () => {
  it("allows by the quarantine name before the file comes back, then the row goes", async () => {
    const core = coreAllowlist();
    const { page, mock } = await openMain(open, {
      store: { halvorn_quarantine: JSON.stringify([quarantined(1, "/home/ann/Downloads/tool.exe", "tool (2).exe")]) },
      answers: core.answers,
    });
    await goTo(page, "ACTIVITY LOG");
    await page.getByRole("tab", { name: "Quarantine" }).click();
    await page.getByRole("button", { name: "Restore and allow" }).click();
    const dialog = page.getByRole("dialog", { name: "Restore and allow this file?" });
    await dialog.getByRole("button", { name: "RESTORE AND ALLOW" }).click();
    await page.getByText("No files in quarantine.").waitFor();
    expect(mock.commands().filter((c) => c === "allowlist_add" || c === "restore_from_quarantine")).toEqual([
      "allowlist_add",
      "restore_from_quarantine",
    ]);
    expect(argsOf(mock, "allowlist_add")).toEqual([{ detectionName: "Eicar-Test", quarantineName: "tool (2).exe" }]);
    expect(argsOf(mock, "restore_from_quarantine")).toEqual([
      { items: [{ fileName: "tool (2).exe", originalPath: "/home/ann/Downloads/tool.exe" }] },
    ]);
    const lines = await logTexts(page);
    expect(lines[0]).toContain("Restored file from quarantine: tool.exe");
    expect(lines[1]).toContain("Allowed file: /home/ann/Downloads/tool.exe (Eicar-Test)");
  });

  it("when allowing fails nothing is restored and the row keeps the error", async () => {
    const { page, mock } = await openMain(open, {
      store: { halvorn_quarantine: JSON.stringify([quarantined(1, "/home/ann/Downloads/tool.exe", "tool.exe")]) },
      answers: { allowlist_add: new Error("No such file in quarantine: tool.exe") },
    });
    await goTo(page, "ACTIVITY LOG");
    await page.getByRole("tab", { name: "Quarantine" }).click();
    await page.getByRole("button", { name: "Restore and allow" }).click();
    await page
      .getByRole("dialog", { name: "Restore and allow this file?" })
      .getByRole("button", { name: "RESTORE AND ALLOW" })
      .click();
    const error = page.getByTestId("quarantine-error");
    await error.waitFor();
    expect(await error.innerText()).toBe(
      "Could not allow this file, so it was not restored: No such file in quarantine: tool.exe",
    );
    expect(argsOf(mock, "restore_from_quarantine")).toEqual([]);
    expect(await page.getByTestId("quarantine-row").count()).toBe(1);
  });
});

describe("allowed files in Settings", () => {
  it("an unreadable list says so with a retry; a failed removal keeps the row with the error", async () => {
    let readable = false;
    const entry = {
      sha256: "ab".repeat(32),
      detectionName: "Eicar-Test",
      path: "/home/ann/tool.exe",
      allowedAt: "2025-12-14T10:00:00Z",
    };
    const { page, mock } = await openMain(open, {
      answers: {
        allowlist_list: () => (readable ? [entry] : new Error("Failed to read allowlist.json")),
        allowlist_remove: new Error("Failed to write allowlist.json: No space left on device"),
      },
    });
    await goTo(page, "SETTINGS");
    const failure = page.getByTestId("allowlist-error");
    await failure.waitFor();
    expect(await failure.innerText()).toContain("The allowed files could not be read: Failed to read allowlist.json");

    readable = true;
    await page.getByRole("button", { name: "Try again" }).click();
    await page.getByTestId("allowed-row").waitFor();
    await page.getByRole("button", { name: "Remove tool.exe from the allowed files" }).click();
    await waitForCalls(mock, "allowlist_remove");
    const error = page.getByTestId("allowed-error");
    await error.waitFor();
    expect(await error.innerText()).toBe("Could not remove: Failed to write allowlist.json: No space left on device");
    expect(await page.getByTestId("allowed-row").count()).toBe(1);
  });
});
