// Things a user sees go wrong in the layout: clipped controls, wrapped actions, names broken in
// the middle, a screen opening half-scrolled.
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { usePageFixture } from "./fixture";
import { goTo, openMain, waitForCalls } from "./dashboard-helpers";

const { open } = usePageFixture();

const LONG_NAME = "quarterly-report-v3.txt";
const LONG_PATH = `/home/ann/Documents/Projects/client-work/2026/${LONG_NAME}`;

/** True when every child element lies inside the element's own box (nothing clipped). */
async function childrenInside(box: Locator): Promise<boolean> {
  return box.evaluate((el) => {
    const outer = el.getBoundingClientRect();
    return [...el.querySelectorAll("*")].every((child) => {
      const r = child.getBoundingClientRect();
      return (
        r.left >= outer.left - 0.5 &&
        r.right <= outer.right + 0.5 &&
        r.top >= outer.top - 0.5 &&
        r.bottom <= outer.bottom + 0.5
      );
    });
  });
}

/** How many line boxes the text node holding `piece` takes inside `within`. */
function linesOf(page: Page, within: string, piece: string): Promise<number> {
  return page.evaluate(
    ([selector, wanted]) => {
      const root = document.querySelector(selector as string);
      if (root === null) return -1;
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n !== null; n = walker.nextNode()) {
        if (n.textContent === wanted) {
          const range = document.createRange();
          range.selectNodeContents(n);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        }
      }
      return -1;
    },
    [within, piece],
  );
}

describe("layout", () => {
  it("RUN FULL SCAN keeps its chevron and its padding after a scan", async () => {
    const { page, mock } = await openMain(open);
    const button = page.getByTestId("full-scan");
    await page.getByTestId("full-scan").click();
    await waitForCalls(mock, "fake_full_scan");
    await mock.emit(page, "scan_finished", {
      threats: [],
      scanId: mock.lastScanId(),
      outcome: "completed",
      filesScanned: 40,
    });
    await expect.poll(() => button.innerText()).toBe("RUN FULL SCAN");
    expect(await button.locator("svg").count()).toBe(1);
    expect(await childrenInside(button)).toBe(true);
    const gap = await button.evaluate((el) => {
      const outer = el.getBoundingClientRect();
      const svg = (el.querySelector("svg") as SVGElement).getBoundingClientRect();
      const label = (el.querySelector("span") as HTMLElement).getBoundingClientRect();
      return { left: label.left - outer.left, right: outer.right - svg.right };
    });
    expect(gap.left).toBeGreaterThanOrEqual(12);
    expect(gap.right).toBeGreaterThanOrEqual(12);
  });

  it("the Start-at-login switch shows its whole knob, on and off", async () => {
    const { page } = await openMain(open);
    await goTo(page, "SETTINGS");
    const toggle = page.getByTestId("start-at-login");
    expect(await childrenInside(toggle)).toBe(true);
    await toggle.click();
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    await page.waitForTimeout(300); // the knob's slide
    expect(await childrenInside(toggle)).toBe(true);
  });

  it("each screen opens at its top, whatever the previous one was scrolled to", async () => {
    const { page } = await openMain(open);
    await goTo(page, "SETTINGS");
    const content = page.getByTestId("content");
    await content.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    expect(await content.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
    await goTo(page, "DASHBOARD");
    expect(await content.evaluate((el) => el.scrollTop)).toBe(0);
  });

  it("quarantine actions stay on one line each, and paths wrap between names", async () => {
    const row = {
      id: 1,
      fileName: LONG_NAME,
      originalPath: LONG_PATH,
      quarantinedAt: "2025-12-14 09:40",
      detection: "Trojan.Q",
      source: "full_scan",
    };
    const { page } = await openMain(open, { store: { halvorn_quarantine: JSON.stringify([row]) } });
    await goTo(page, "ACTIVITY LOG");
    await page.getByRole("tab", { name: "Quarantine" }).click();
    for (const name of ["Restore", "Restore and allow", "Delete permanently"]) {
      const action = page.getByRole("button", { name, exact: true });
      const height = (await action.boundingBox())?.height ?? 0;
      expect(height, name).toBeLessThan(22);
    }
    expect(await linesOf(page, ".q-path", LONG_NAME)).toBe(1);
  });

  it("the Allow dialog's buttons are pills like the rest", async () => {
    const threat = {
      id: 7,
      fileName: LONG_NAME,
      filePath: LONG_PATH,
      detection: "Trojan.A",
      recommendedAction: "delete",
      detectedAt: "2025-12-14T09:38:00.000Z",
      source: "full_scan",
      status: "active",
    };
    const { page } = await openMain(open, { store: { halvorn_threats: JSON.stringify([threat]) } });
    await page.getByRole("button", { name: "REVIEW THREATS" }).click();
    expect(await linesOf(page, '[data-testid="threat-card"]', LONG_NAME)).toBe(1);
    await page.getByRole("button", { name: "ALLOW", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Allow this file?" });
    await dialog.waitFor();
    for (const name of ["CANCEL", "ALLOW"]) {
      const pill = await dialog.getByRole("button", { name, exact: true }).evaluate((el) => {
        const r = el.getBoundingClientRect();
        return parseFloat(getComputedStyle(el).borderTopLeftRadius) >= r.height / 2;
      });
      expect(pill, name).toBe(true);
    }
  });
});
