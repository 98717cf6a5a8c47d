// Real-app tests of removable drives, with udisks2 stood in for by dbusmock (udisks.py): the offer
// of a scan when a USB stick is mounted, its action, and the switch that leaves drives alone.
// Imported by app.test.mjs, so they run in its private desktop.
import assert from "node:assert/strict";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import {
  ROOT, emitNotificationAction, freshHome, launchApp, notificationBodies as notifications,
  settingsFile, startServices, startUdisks, trayClick, udisks, until, waitForTray,
} from "./harness.mjs";

const LIMIT = { timeout: 360_000 };
const LONG_AGO = new Date("2001-01-01T00:00:00Z");

// The standard anti-virus test file, whose digest the reference services know; written in two
// halves so that no scanner takes this file for it.
const TEST_FILE = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR" + "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

/**
 * A drive's folder holding the test file and a plain file. Their access times are set long before
 * their change times, so the first read of either moves its access time on (relatime).
 */
function driveFolder(name) {
  const dir = fs.mkdtempSync(path.join(ROOT, `drive-${name}-`));
  const files = [path.join(dir, "eicar.com"), path.join(dir, "notes.txt")];
  fs.writeFileSync(files[0], TEST_FILE);
  fs.writeFileSync(files[1], "plain notes");
  for (const f of files) fs.utimesSync(f, LONG_AGO, new Date());
  return { dir, notes: files[1], read: () => fs.statSync(files[1]).atimeMs !== LONG_AGO.getTime() };
}

async function servicesUp() {
  try {
    await fetch("http://127.0.0.1:8765/");
    return true;
  } catch {
    return false;
  }
}

test("drives: a USB stick is offered a scan, read only once the offer is picked; switched off, " +
     "a drive is left alone", LIMIT, async () => {
  const system = await startUdisks();
  const home = freshHome("drives");
  const services = startServices(home);
  try {
    await until(servicesUp, "the reference services");
    const app = launchApp(home, [], system);
    await waitForTray(app.pid);
    await app.waitForOut(/^\[DRIVES\] watching removable drives$/);

    // A drive inside the machine is not offered; a USB stick is, once, with the action.
    const internal = driveFolder("internal");
    await udisks(system, "plug", "DISK", internal.dir, "--internal");
    const stick = driveFolder("stick");
    const before = notifications().length;
    await udisks(system, "plug", "STICK", stick.dir);
    const offer = await until(() => notifications().slice(before).find((l) => l.includes("Scan this drive")),
                              "the offer");
    assert.match(offer, /"The drive “STICK” was connected/);
    assert.match(offer, /\["default", "Open", "offer", "Scan this drive"\]/);
    assert.equal(notifications().slice(before).length, 1, notifications().slice(before).join("\n"));
    assert.ok(!stick.read() && !internal.read(), "nothing was read before the user chose");

    // The action scans the mount and finds the test file there.
    await emitNotificationAction(notifications().indexOf(offer) + 1, "offer");
    const result = await until(() => notifications().slice(before).find((l) => l.includes("Drive scan completed")),
                               "the drive scan's result");
    assert.match(result, /2 files checked, 1 threat\(s\) found\./);
    assert.ok(stick.read(), "the scan read the stick");
    assert.ok(!internal.read(), "the internal disk was not read");

    // Switched off (the settings file as the page's switch writes it): a stick mounted now is
    // neither offered nor read.
    fs.mkdirSync(path.dirname(settingsFile(home)), { recursive: true });
    fs.writeFileSync(settingsFile(home), JSON.stringify({
      realtime_enabled: true, shown_background_hint: false, removable_drives: "off" }));
    const off = driveFolder("off");
    const mark = notifications().length;
    await udisks(system, "plug", "OFF", off.dir);
    await app.waitForOut(/was mounted; removable drives are not scanned \(Settings\)$/);
    assert.deepEqual(notifications().slice(mark), []);
    assert.ok(!off.read(), "nothing on the drive was read");

    await trayClick(app.pid, "Quit");
    await app.exited;
  } finally {
    services.kill("SIGTERM");
    await once(services, "exit");
  }
});
