// axe-core in the page: injects the library (through the debugging protocol, so the page's
// security policy does not apply) and runs it over the whole document.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export interface AxeFinding {
  id: string;
  impact: string | null;
  help: string;
  targets: string[];
}

/** The serious and critical findings of axe on the page as it is now. */
export async function seriousA11yFindings(page: Page): Promise<AxeFinding[]> {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await (window as any).axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v: any) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      targets: v.nodes.map((n: any) => `${String(n.target)}: ${n.any?.[0]?.message ?? n.failureSummary ?? ""}`),
    }));
  });
  return (violations as AxeFinding[]).filter((v) => v.impact === "serious" || v.impact === "critical");
}
