import { describe, expect, it } from "vitest";
import { contentSecurityPolicy, cspViolations, testManifestUrl } from "./harness";
import { usePageFixture } from "./fixture";

const { env, open } = usePageFixture();

// The page is served under the policy the app's own code forms; every page test runs under it, so
// a page that needed more would fail there. These show what it refuses that it used to allow.
describe("the content policy the app sends", () => {
  it("is the one the page is served with", async () => {
    const { page } = await open();
    const response = await page.reload();
    expect(response?.headers()["content-security-policy"]).toBe(
      contentSecurityPolicy(env.service.baseUrl, testManifestUrl(env.service.baseUrl)),
    );
  });

  it("turns no text into code", async () => {
    const { page } = await open();
    // Run from a task of the page's own: code the test driver evaluates may make code from text.
    await page.evaluate(() => {
      const w = window as unknown as { __outcomes?: string[] };
      setTimeout(() => {
        w.__outcomes = [() => eval("1 + 1") as unknown, () => new Function("return 2")() as unknown].map((run) => {
          try {
            return String(run());
          } catch (e) {
            return (e as Error).name;
          }
        });
      });
    });
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { __outcomes?: string[] }).__outcomes))
      .toEqual(["EvalError", "EvalError"]);
    expect(await cspViolations(page)).toEqual(["script-src eval", "script-src eval"]);
  });

  it("shows no frame, not even one of the page's own", async () => {
    const { page } = await open();
    await page.evaluate((src) => {
      const frame = document.createElement("iframe");
      frame.src = src;
      document.body.append(frame);
    }, env.origin + "/");
    await expect.poll(() => cspViolations(page)).toEqual([`frame-src ${env.origin}/`]);
    // The refused frame holds an error page, not the app.
    expect(page.frames().filter((f) => f.url().startsWith(env.origin))).toHaveLength(1);
  });
});
