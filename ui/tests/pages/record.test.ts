import { describe, expect, it } from "vitest";
import { usePageFixture } from "./fixture";
import { argsOf, goTo, openMain, waitForCalls } from "./dashboard-helpers";

const { open } = usePageFixture();

// Two files whose names differ only in bytes that are not UTF-8: the page sees one text.
const TWIN = "/home/ann/Downloads/\uFFFD.exe";
const detection = (id: number, path: string, more: Record<string, unknown> = {}) => ({
  id,
  path,
  fileName: path.split("/").pop(),
  detectionName: "Trojan.Twin",
  sha256: "ab".repeat(32),
  source: "realtime",
  detectedAt: "2026-01-05T10:00:00Z",
  state: "open",
  changedAt: "2026-01-05T10:00:00Z",
  ...more,
});

describe("the core's record", () => {
  it("is what the threat review, the quarantine and the log show; commands name files by record id", async () => {
    const staleThreat = {
      id: 1700000000000,
      fileName: "old.exe",
      filePath: "/home/ann/old.exe",
      detection: "Gone",
      recommendedAction: "delete",
      detectedAt: "2025-12-14T09:38:00.000Z",
      source: "full_scan",
      status: "active",
    };
    const cachedRow = {
      id: 3,
      fileName: "stray.bin",
      originalPath: "/home/ann/Desktop/stray.bin",
      quarantinedAt: "2025-12-14 09:40",
      detection: "Trojan.Q",
      source: "full_scan",
      quarantineName: "stray.bin",
    };
    const { page, mock } = await openMain(open, {
      store: { halvorn_threats: JSON.stringify([staleThreat]), halvorn_quarantine: JSON.stringify([cachedRow]) },
      answers: {
        list_detections: [
          detection(7, TWIN),
          detection(8, TWIN, { detectedAt: "2026-01-05T10:05:00Z" }),
          detection(5, "/home/ann/Documents/q.exe", { state: "quarantined", source: "quick_scan" }),
        ],
        list_quarantine: [
          {
            id: 5,
            quarantineName: "q.exe",
            originalPath: "/home/ann/Documents/q.exe",
            fileName: "q.exe",
            detectionName: "Worm.Q",
            source: "quick_scan",
            quarantinedAt: "2026-01-05T11:00:00Z",
            recorded: true,
          },
          { quarantineName: "stray.bin", recorded: false },
        ],
        record_status: { openDetections: 2, quarantined: 1 },
        quarantine_files: (args: { ids: number[] }) =>
          args.ids.map((id) => ({ path: TWIN, id, status: "moved", quarantineName: `twin-${id}.exe` })),
      },
    });
    // At risk with the record's two threats; the page's own stale entry is gone.
    await page.getByText("2 threats waiting for your review").waitFor({ timeout: 10_000 });
    await goTo(page, "ACTIVITY LOG");
    await page.getByRole("button", { name: "View  threats" }).click();
    const cards = page.getByTestId("threat-card");
    await cards.nth(1).waitFor();
    expect(await cards.count()).toBe(2);
    expect(await cards.allInnerTexts()).toEqual([expect.stringContaining(TWIN), expect.stringContaining(TWIN)]);

    // One twin, by its id: the other stays.
    await cards.nth(1).getByRole("button", { name: "REMOVE", exact: true }).click();
    await waitForCalls(mock, "quarantine_files");
    expect(argsOf(mock, "quarantine_files")).toEqual([{ ids: [8] }]);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="threat-card"]').length === 1);
    await page.getByRole("button", { name: "CLOSE", exact: true }).click();

    // Found while the page was not there: a line each, at the time the core found it.
    const lines = await page.getByTestId("log-line").allInnerTexts();
    expect(lines.filter((l) => l.includes(`Threat found by real-time protection: ${TWIN}`))).toHaveLength(2);
    expect(lines.some((l) => l.includes("Quick scan found a threat: /home/ann/Documents/q.exe"))).toBe(true);

    // The quarantine: the record's file by its id, and a file the record does not know with
    // what the page's cache knew of it.
    await page.getByRole("tab", { name: "Quarantine" }).click();
    const rows = page.getByTestId("quarantine-row");
    await rows.first().waitFor();
    const texts = await rows.allInnerTexts();
    expect(texts.some((t) => t.includes("/home/ann/Documents/q.exe") && t.includes("Worm.Q"))).toBe(true);
    expect(texts.some((t) => t.includes("/home/ann/Desktop/stray.bin"))).toBe(true);
    const row = (path: string) => rows.filter({ hasText: path });
    await row("/home/ann/Documents/q.exe").getByRole("button", { name: "Restore", exact: true }).click();
    await waitForCalls(mock, "restore_from_quarantine");
    await row("/home/ann/Desktop/stray.bin").getByRole("button", { name: "Restore", exact: true }).click();
    await waitForCalls(mock, "restore_from_quarantine", 2);
    expect(argsOf(mock, "restore_from_quarantine")).toEqual([
      { ids: [5] },
      { items: [{ fileName: "stray.bin", originalPath: "/home/ann/Desktop/stray.bin" }] },
    ]);
  });

  it("a threat inside an archive is named by the archive and the member; removing it takes the archive", async () => {
    const zip = "/home/ann/Downloads/bundle.zip";
    const { page, mock } = await openMain(open, {
      answers: {
        list_detections: [detection(9, zip, { source: "folder_scan", member: "tools/inner.zip \u203A setup.exe" })],
        list_quarantine: [],
        record_status: { openDetections: 1, quarantined: 0 },
        quarantine_files: (args: { ids: number[] }) =>
          args.ids.map((id) => ({ path: zip, id, status: "moved", quarantineName: "bundle.zip" })),
      },
    });
    await page.getByText("1 threat waiting for your review").waitFor({ timeout: 10_000 });
    await goTo(page, "ACTIVITY LOG");
    const lines = await page.getByTestId("log-line").allInnerTexts();
    expect(
      lines.some((l) => l.includes(`Custom scan found a threat: ${zip} \u203A tools/inner.zip \u203A setup.exe`)),
    ).toBe(true);
    await page.getByRole("button", { name: "View  threats" }).click();
    const card = page.getByTestId("threat-card");
    await card.waitFor();
    expect(await card.innerText()).toContain(`${zip} \u203A tools/inner.zip \u203A setup.exe`);
    await card.getByRole("button", { name: "REMOVE", exact: true }).click();
    await waitForCalls(mock, "quarantine_files");
    expect(argsOf(mock, "quarantine_files")).toEqual([{ ids: [9] }]);
  });
});
