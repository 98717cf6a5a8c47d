// Real-app test of the offline known-bad list: the app keeps a copy of the list the services sign
// and, while the hash check cannot be reached, finds what that copy names. The services sign with
// the secret half of the build's own list key (LIST_KEY). Imported by app.test.mjs, so it runs in
// its private desktop.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import {
  LIST_KEY, importIntoServices, notificationBodies as notifications, startServices, until,
} from "./harness.mjs";
import { reviewCards, shoot, toDashboard, withPage } from "./page.mjs";

const LIMIT = { timeout: 360_000 };
const DETECTION = "Win32.Trojan.OfflineSample";

const status = async (s) => (await s.invoke("get_service_status", {})).value;

async function stop(services) {
  if (services.exitCode === null && services.signalCode === null) {
    services.kill("SIGTERM");
    await once(services, "exit");
  }
}

test("offline-list: a list synced from the services finds a known-bad download once they are " +
     "stopped; it is notified and listed with the list's date", LIMIT, async () => {
  assert.ok(LIST_KEY, "HALVORN_TEST_LIST_KEY names the build's list secret key (run through ctest)");
  await withPage("offline-list", async (s, home) => {
    await toDashboard(s);
    // A sample only this test knows: its digest is in the feed imported here and nowhere else.
    const sample = `offline sample ${crypto.randomUUID()}\n`;
    const digest = crypto.createHash("sha256").update(sample).digest("hex");
    const feed = path.join(home, "feed.txt");
    fs.writeFileSync(feed, `${digest}\n`);
    await importIntoServices(home, "--format", "sha256list", "--name", DETECTION, feed);

    // The app syncs when the service answers again after it could not be reached: a lookup fails
    // before the services run, and the next one, once they do, gets through.
    fs.writeFileSync(path.join(home, "Downloads", "plain.txt"), "plain");
    assert.equal((await s.invoke("quick_scan", {})).ok, false);
    const services = startServices(home, ["--list-key", LIST_KEY]);
    let list;
    try {
      await until(async () => (await s.invoke("quick_scan", {})).ok, "a scan that reaches the services");
      list = await until(async () => {
        const l = (await status(s)).offlineList;
        return l.state === "held" ? l : null;
      }, "the app to hold the services' list");
      assert.match(list.listDate, /^\d{4}-\d{2}-\d{2}$/);
      assert.equal(list.complete, true);
    } finally {
      await stop(services);
    }

    const before = notifications().length;
    const file = path.join(home, "Downloads", "installer.bin");
    fs.writeFileSync(file, sample);
    await until(() => notifications().slice(before).some(
      (l) => l.includes(`"Threat found by real-time protection: ${file}"`)), "the notification naming the file");

    // The page: the threat in the review with the list's date, and the dashboard offline.
    const cards = await until(async () => {
      const c = await reviewCards(s);
      return c.length === 1 ? c : null;
    }, "the threat in the review");
    assert.ok(cards[0].includes(file), cards[0]);
    assert.ok(cards[0].includes(`${DETECTION} (matched offline, list of ${list.listDate})`), cards[0]);
    await shoot(s, "offline-list-review.png");
    await s.driver.executeScript(`
      const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent === text);
      button('CLOSE').click();
      button('DASHBOARD').click();`);
    const offline = `Offline: files are checked against the list of ${list.listDate}`;
    await until(async () => (await s.driver.executeScript(`
      return document.querySelector('[data-testid=dashboard-screen] [data-testid=degraded-title]')
        ?.innerText`)) === offline, `the dashboard to say "${offline}"`);
    await shoot(s, "offline-list-dashboard.png");
    const found = (await s.invoke("list_detections", {})).value.filter((d) => d.state === "open");
    assert.deepEqual(found.map((d) => d.path), [file]);
  });
});
