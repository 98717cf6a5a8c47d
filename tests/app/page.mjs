// The app's page as the real-app tests reach it through WebKitWebDriver: a session on a fresh
// home, a user past onboarding, the threat review's cards and pictures of the window. Shared by
// app.test.mjs and the test modules it imports.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { SHOTS, driveApp, freshHome, screenshot, sleep, until, waitForWindow } from "./harness.mjs";

// A shown window must also be in the taskbar: it maps with the taskbar hint of that moment, so a
// window shown again before its taskbar entry came back would be missing there. An unmapped
// window is in no taskbar.
export const shown = (w) => w.mapped && !w.skipTaskbar;
export const hidden = (w) => !w.mapped;

export async function withPage(name, body, args = [], env = {}, home = freshHome(name)) {
  const session = await driveApp(home, args, env);
  try {
    await until(() => session.driver.executeScript(
      "return document.readyState === 'complete' && !!window.__HALVORN__"), "the page");
    await body(session, home);
  } finally {
    await session.quit();
  }
}

/** A signed-in user past onboarding: the page reloads onto the dashboard. */
export async function toDashboard(s) {
  assert.equal((await s.invoke("store_session_token", { token: "first-use" })).ok, true);
  await s.driver.executeScript("localStorage.setItem('halvorn_permissions_granted', '1')");
  await s.driver.navigate().refresh();
  await until(() => s.driver.executeScript(
    "return !!document.querySelector('[data-testid=dashboard-screen]')"), "the dashboard");
}

/** The threat cards of the review, opened from the activity screen: their texts. */
export async function reviewCards(s) {
  await s.driver.executeScript(
    "[...document.querySelectorAll('button')].find((b) => b.textContent === 'ACTIVITY LOG').click()");
  await until(() => s.driver.executeScript(
    "return !!document.querySelector('[data-testid=logs-screen]')"), "the activity screen");
  await s.driver.executeScript(`
    if (!document.querySelector('[data-testid=threat-card]')) {
      [...document.querySelectorAll('button')].find((b) => b.textContent === 'View  threats').click();
    }`);
  return s.driver.executeScript(
    "return [...document.querySelectorAll('[data-testid=threat-card]')].map((c) => c.innerText)");
}

/** The threat cards the window shows now (the review open), without opening anything. */
export function shownCards(s) {
  return s.driver.executeScript(
    "return [...document.querySelectorAll('[data-testid=threat-card]')].map((c) => c.innerText)");
}

export async function shoot(s, name) {
  const dir = SHOTS || path.join(process.env.HALVORN_TEST_ROOT, "shots");
  fs.mkdirSync(dir, { recursive: true });
  const win = await waitForWindow(s.pid, shown, "the window to show");
  await sleep(1500); // fonts and images settle
  await screenshot(win.id, path.join(dir, name));
}
