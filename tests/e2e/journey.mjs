// One user's first session with Halvorn Antivirus, end to end on the real binary and the reference
// services: registration and onboarding, a quick scan that finds the standard anti-virus test
// file, quarantine and restore, a real-time detection, real-time protection switched off, a
// restart that keeps everything, log-out (which ends the session at the services too), and Quit
// from the tray. run.sh provides the private desktop;
// tests/app/harness.mjs the ways to reach the app (X window, tray, notifications, keyring).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

import {
  APP, PORTAL_ENV, ROOT, SHOTS, alive, childrenOf, freePort, freshHome, lineCollector, keyringLookup, notificationBodies as notifyLines, screenshot,
  portalAnswer, portalCalls, settingsFile, sleep, startDesktop, startPortal, stopAll, surviveReloads,
  trayClick, until, waitForTray, waitForWindow,
} from "../app/harness.mjs";

const require = createRequire(new URL("../app/package.json", import.meta.url));
const { Builder, By, Capabilities } = require("selenium-webdriver");

const here = path.dirname(fileURLToPath(import.meta.url));
const SERVICES = process.env.HALVORN_E2E_SERVICES;
const PORT = Number(process.env.HALVORN_E2E_SERVICE_PORT || 8765);
const BASE = `http://127.0.0.1:${PORT}`;
// How long "nothing happens" is watched for once protection is off: many times the detection
// latency this run measures (a hang guard elsewhere, an observation window here).
const QUIET_MS = 5000;

// Built at run time from pieces, so that no file of the repository is itself the test file.
const TEST_FILE = Buffer.from(
  ["X5O!P%@AP[4\\PZX54(P^)7CC)7}$", "EICAR-STANDARD-", "ANTIVIRUS-TEST-", "FILE!$H+H*"].join(""), "latin1");
const TEST_FILE_SHA256 = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

const CORE_TITLE = "Halvorn Antivirus";
// The paths the page and the services share.
const ACCOUNT = JSON.parse(fs.readFileSync(path.join(here, "../../contracts/account_service.json"), "utf8"));
const figures = {};

// ---------------------------------------------------------------- processes ----

const processes = []; // {name, child} started here, stopped in reverse order at the end

function startProcess(name, file, args, options) {
  const child = spawn(file, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  const out = [];
  const err = [];
  lineCollector(child.stdout, out);
  lineCollector(child.stderr, err);
  const exited = once(child, "exit").then(([code, signal]) => ({ code, signal }));
  const entry = { name, child, out, err, exited };
  processes.push(entry);
  return entry;
}

async function stopProcess(entry, signal = "SIGTERM") {
  if (entry.child.exitCode === null && entry.child.signalCode === null) {
    entry.child.kill(signal);
    const ended = await Promise.race([entry.exited, sleep(10_000).then(() => null)]);
    if (!ended) {
      entry.child.kill("SIGKILL");
      await entry.exited;
    }
  }
  return entry.exited;
}

// ---------------------------------------------------------------- the reference services ----

async function startServices() {
  const services = startProcess("services", SERVICES,
    ["serve", "--port", String(PORT), "--data-dir", path.join(ROOT, "services-data")], {});
  await until(async () => {
    try {
      return (await fetch(`${BASE}/antivirus/latest.json`)).ok;
    } catch {
      return false;
    }
  }, "the reference services");
  return services;
}

/** The detection name the hash-check service gives a digest, asked the way the core asks. */
async function serviceDetectionName(sha256) {
  const res = await fetch(`${BASE}/api/av/v1/hash/check`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      client: { product: "Halvorn Antivirus Desktop", platform: "linux", version: "0.1.1",
                threat_db_version: null },
      files: [{ sha256, size: null, extension: null }],
    }),
  });
  assert.equal(res.status, 200);
  const body = await res.json();
  assert.equal(body.results.length, 1, JSON.stringify(body));
  assert.equal(body.results[0].verdict, "malicious");
  return body.results[0].signature.name;
}

/** The dashboard record's HTTP status for a session token, asked where the page asks. */
async function dashboardHomeStatus(token) {
  const res = await fetch(`${BASE}${ACCOUNT.endpoints.dashboard_home.path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: "{}",
  });
  return res.status;
}

// ---------------------------------------------------------------- the app through WebDriver ----

let launches = 0;

/**
 * Starts WebKitWebDriver and a session on the app; the driver starts the app (through
 * exit-status.py, which keeps its exit status). The app's output is the driver's.
 */
async function startApp(home) {
  launches += 1;
  const port = await freePort();
  const exitFile = path.join(ROOT, `app-${launches}.exit`);
  const driverProc = startProcess(`WebKitWebDriver ${launches}`, "WebKitWebDriver", [`--port=${port}`], {
    env: {
      ...process.env,
      HOME: home,
      // Leak reports of the GUI libraries at exit would turn a clean Quit into a failure.
      ASAN_OPTIONS: "detect_leaks=0",
      // The folder chooser is the desktop portal's (tests/app/portal.py answers as the user).
      ...PORTAL_ENV,
      HALVORN_E2E_APP: APP,
      HALVORN_E2E_EXIT_FILE: exitFile,
    },
  });
  await until(async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/status`)).ok;
    } catch {
      return false;
    }
  }, "WebKitWebDriver");
  const caps = new Capabilities();
  caps.set("browserName", "halvorn-antivirus");
  caps.set("webkitgtk:browserOptions", { binary: path.join(here, "exit-status.py"), args: ["--automation"] });
  const driver = surviveReloads(
    await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build());
  const launcher = await until(() => childrenOf(driverProc.child.pid)[0], "the app's launcher");
  const watcher = await until(() => childrenOf(launcher)[0], "the app's watcher");
  const pid = await until(() => childrenOf(watcher)[0], "the app process");
  const app = {
    driver, pid, driverProc, exitFile, launcher, watcher,
    out: driverProc.out,
    err: driverProc.err,
    exitCode() {
      return fs.existsSync(exitFile) ? Number(fs.readFileSync(exitFile, "utf8").trim()) : null;
    },
    async end() {
      // A session whose app already quit may take the driver a while to give up.
      await Promise.race([driver.quit().catch(() => {}), sleep(10_000)]);
      if (alive(pid)) process.kill(pid, "SIGKILL");
      await stopProcess(driverProc);
    },
  };
  await until(() => driver.executeScript(
    "return document.readyState === 'complete' && !!window.__HALVORN__"), "the page");
  await driver.executeScript(PAGE_PROBE);
  return app;
}

// Records in the page what the user would see and when: core events as they arrive, when each
// button was clicked, and when each threat card (by its path) first appeared. Times are the
// machine's clock, the same one this script reads.
const PAGE_PROBE = `
  if (!window.__e2e) {
    const e2e = window.__e2e = { events: [], marks: {} };
    for (const name of ["scan_progress", "scan_finished", "realtime_file_event", "realtime_threat_detected"]) {
      window.__HALVORN__.listen(name, (payload) => e2e.events.push({ name, payload, at: Date.now() }));
    }
    document.addEventListener("click", (ev) => {
      const button = ev.target instanceof Element && ev.target.closest("button");
      if (button) e2e.marks["click:" + button.textContent.trim()] = Date.now();
    }, true);
    const seeCards = () => {
      for (const el of document.querySelectorAll(".tr-card__path")) {
        const key = "card:" + el.textContent;
        if (!(key in e2e.marks)) e2e.marks[key] = Date.now();
      }
    };
    new MutationObserver(seeCards).observe(document.body, { childList: true, subtree: true, characterData: true });
  }`;

function xpathText(text) {
  return text.includes("'") ? `"${text}"` : `'${text}'`;
}

/** Waits for an enabled, shown button with this text (blanks collapsed) and clicks it. */
async function press(driver, text, within = "") {
  const xpath = `${within}//button[normalize-space(.)=${xpathText(text)}]`;
  const button = await until(async () => {
    for (const el of await driver.findElements(By.xpath(xpath))) {
      if ((await el.isDisplayed()) && (await el.isEnabled())) return el;
    }
    return null;
  }, `the button "${text}"`);
  await button.click();
}

async function typeInto(driver, css, text) {
  const input = await until(async () => (await driver.findElements(By.css(css)))[0], css);
  await input.clear();
  await input.sendKeys(text);
}

const has = (driver, css) => driver.executeScript("return !!document.querySelector(arguments[0])", css);

function waitFor(driver, css, what = css) {
  return until(() => has(driver, css), what);
}

function waitForGone(driver, css, what = css) {
  return until(async () => !(await has(driver, css)), `${what} to go`);
}

function texts(driver, css) {
  return driver.executeScript(
    "return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText.replace(/\\s+/g, ' ').trim())",
    css);
}

const pageProbe = (driver) => driver.executeScript("return window.__e2e");

async function threatCards(driver) {
  return driver.executeScript(`
    return [...document.querySelectorAll("[data-testid=threat-card]")].map((c) => ({
      name: c.querySelector(".tr-card__name span:last-child").textContent,
      path: c.querySelector(".tr-card__path").textContent,
      when: c.querySelector(".tr-card__when").textContent,
    }));`);
}

const cardFor = (file) =>
  `//li[@data-testid='threat-card'][.//div[contains(@class,'tr-card__path') and .=${xpathText(file)}]]`;

// ---------------------------------------------------------------- the desktop ----

const shotDir = SHOTS || path.join(ROOT, "shots");
let shotCount = 0;

/** The window as the X server shows it to the user. */
async function shot(app, name) {
  const win = await waitForWindow(app.pid, (w) => w.mapped, "the window to show");
  await sleep(600); // transitions and images settle
  shotCount += 1;
  const file = path.join(shotDir, `${String(shotCount).padStart(2, "0")}-${name}.png`);
  await screenshot(win.id, file);
  assert.ok(fs.statSync(file).size > 10_000, `${file} has content`);
}

function notified(title, body) {
  return notifyLines().some((l) => l.includes(` "${title}" "${body}" `));
}

function waitForNotification(title, body) {
  return until(() => notified(title, body), `the notification "${title}" / "${body}"`);
}

/** The time (ms since the epoch) at which the notification daemon received the first match. */
function notificationTime(title, body) {
  const line = notifyLines().find((l) => l.includes(` "${title}" "${body}" `));
  return line ? Math.round(Number(line.split(" ")[0]) * 1000) : null;
}

async function quitFromTray(app) {
  const item = await waitForTray(app.pid);
  assert.deepEqual(item.menu.map((i) => i.label), ["Open", "Hide", "Quit"]);
  await trayClick(app.pid, "Quit");
  const { code } = await until(() => app.exitCode() !== null && { code: app.exitCode() },
                               "the app to exit");
  await until(() => !alive(app.pid), "the app process to end");
  return code;
}

// ---------------------------------------------------------------- the journey ----

let stepNo = 0;

async function step(name, body) {
  stepNo += 1;
  const t0 = Date.now();
  console.log(`step ${stepNo}: ${name}`);
  await body();
  console.log(`step ${stepNo}: ok (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
}

function fileAt(file) {
  return fs.existsSync(file) ? fs.readFileSync(file) : null;
}

async function journey(ctx) {
  let detection;
  let home;
  let downloads;
  let desktop;
  let quarantine;
  let app;
  const email = `e2e-${crypto.randomBytes(4).toString("hex")}@halvorn.example`;
  ctx.password = crypto.randomBytes(12).toString("base64url");

  await step("the desktop: X server, notification daemon, tray host", async () => {
    fs.mkdirSync(shotDir, { recursive: true });
    for (const f of fs.readdirSync(shotDir)) {
      if (/^\d\d-[a-z0-9-]+\.png$/.test(f)) fs.rmSync(path.join(shotDir, f)); // an earlier run's
    }
    await startDesktop();
    await startPortal();
  });

  await step(`the reference services on ${BASE}`, async () => {
    ctx.services = await startServices();
    detection = await serviceDetectionName(TEST_FILE_SHA256);
    console.log(`  the hash check calls the test file "${detection}"`);
  });

  await step("a sandbox home with the test file in Downloads and some clean files", async () => {
    home = freshHome("home");
    downloads = path.join(home, "Downloads");
    desktop = path.join(home, "Desktop");
    quarantine = path.join(home, ".config", "HalvornAntivirus", "Quarantine");
    assert.equal(crypto.createHash("sha256").update(TEST_FILE).digest("hex"), TEST_FILE_SHA256);
    assert.equal(TEST_FILE.length, 68);
    fs.writeFileSync(path.join(downloads, "eicar.com"), TEST_FILE);
    fs.writeFileSync(path.join(downloads, "notes.txt"), "Pick up the parcel on Friday.\n");
    fs.mkdirSync(path.join(downloads, "photos"));
    fs.writeFileSync(path.join(downloads, "photos", "holiday.jpg"), crypto.randomBytes(64 * 1024));
    fs.writeFileSync(path.join(desktop, "todo.md"), "- renew the subscription\n");
    fs.writeFileSync(path.join(home, "Documents", "report.txt"), "Quarterly report\n");
    ctx.scanned = [path.join(downloads, "eicar.com"), path.join(downloads, "notes.txt"),
                   path.join(downloads, "photos", "holiday.jpg"), path.join(desktop, "todo.md")];
  });

  await step("start the app: first run opens onboarding", async () => {
    app = ctx.app = await startApp(home);
    await until(() => app.out.includes("[BOOT] realtime_enabled=true"), "the boot line");
    await waitForTray(app.pid);
    await waitFor(app.driver, ".ob-frame[data-step=onboarding_step1]", "onboarding step 1");
    await shot(app, "onboarding-step1");
  });

  await step("onboarding: NEXT, NEXT", async () => {
    await press(app.driver, "NEXT");
    await waitFor(app.driver, ".ob-frame[data-step=onboarding_step2]", "onboarding step 2");
    await shot(app, "onboarding-step2");
    await press(app.driver, "NEXT");
    await waitFor(app.driver, ".ob-frame[data-step=onboarding_step3]", "onboarding step 3");
  });

  await step("onboarding: create a Halvorn ID with the account service", async () => {
    await press(app.driver, "CREATE HALVORN ID"); // the switch to registration
    await waitFor(app.driver, ".signin__title--register", "the registration form");
    await typeInto(app.driver, "input[name=email]", email);
    await typeInto(app.driver, "input[name=password]", ctx.password);
    await shot(app, "registration");
    await press(app.driver, "CREATE HALVORN ID", "//form"); // the form's submit button
    await waitFor(app.driver, ".ob-frame[data-step=onboarding_step4]", "onboarding step 4");
    ctx.token = (await until(() => keyringLookup("halvorn_auth_token"),
                             "the session token in the keyring")).trim();
    await shot(app, "onboarding-step4");
  });

  await step('onboarding: "ALLOW" opens the dashboard, real-time protection on', async () => {
    await press(app.driver, "ALLOW");
    await waitFor(app.driver, "[data-testid=dashboard-screen]", "the dashboard");
    assert.deepEqual(await texts(app.driver, "[data-testid=realtime-status]"), ["Enabled"]);
    await shot(app, "dashboard");
  });

  const eicar = path.join(downloads, "eicar.com");

  await step("quick scan: the threat review lists the test file with the service's name", async () => {
    const notesBefore = notifyLines().length;
    await press(app.driver, "Quick Scan");
    await until(() => app.driver.findElements(By.xpath(cardFor(eicar))).then((l) => l.length > 0),
                "the threat review with the test file");
    const probe = await pageProbe(app.driver);
    figures.quickScanMs = probe.marks[`card:${eicar}`] - probe.marks["click:Quick Scan"];
    await shot(app, "quick-scan-threat-review");

    const cards = await threatCards(app.driver);
    assert.equal(cards.length, 1, JSON.stringify(cards));
    assert.equal(cards[0].name, detection);
    assert.equal(cards[0].path, eicar);
    assert.match(cards[0].when, /• Quick scan$/);

    // What the core reported: every file of Downloads and Desktop, one threat.
    const progress = probe.events.filter((e) => e.name === "scan_progress").map((e) => e.payload);
    assert.deepEqual(progress.map((p) => p.file).sort(), [...ctx.scanned].sort());
    assert.ok(progress.every((p) => p.total === ctx.scanned.length), JSON.stringify(progress));
    const finished = probe.events.filter((e) => e.name === "scan_finished");
    // The page tags its scans; the core echoes the tag.
    assert.equal(finished.length, 1, JSON.stringify(finished));
    const { scanId, ...rest } = finished[0].payload;
    assert.match(String(scanId), /^scan-/);
    // The threat comes with its id in the core's record (the first of this home's).
    assert.deepEqual(rest, {
      threats: [[detection, eicar]], ids: [1], outcome: "completed", filesScanned: ctx.scanned.length,
    });
    figures.scannedFiles = progress.length;

    // The core alone tells the desktop; the page adds no notification of its own.
    const checked = ctx.scanned.length === 1 ? "1 file" : `${ctx.scanned.length} files`;
    await waitForNotification(CORE_TITLE, `Quick scan completed \u2013 ${checked} checked, 1 threat(s) found.`);
    assert.ok(notifyLines().length >= notesBefore + 1);
  });

  await step('"REMOVE": the file moves into the quarantine folder, the quarantine tab lists it', async () => {
    const eventsBefore = (await pageProbe(app.driver)).events.length;
    await press(app.driver, "REMOVE", cardFor(eicar));
    await until(() => !fs.existsSync(eicar) && fileAt(path.join(quarantine, "eicar.com")),
                "the file in the quarantine folder");
    // The real-time checker counts the move as a change of the path from the moment it handles
    // it, which on a loaded machine can be well after the move: the page hears of it just before.
    const moved = await until(async () => (await pageProbe(app.driver)).events.slice(eventsBefore)
      .find((e) => e.name === "realtime_file_event" && e.payload.file === eicar),
    "the real-time event of the file leaving Downloads");
    ctx.removedAt = moved.at;
    assert.deepEqual(fileAt(path.join(quarantine, "eicar.com")), TEST_FILE);
    await waitForGone(app.driver, "[data-testid=threat-card]", "the threat review");
    await shot(app, "after-remove-dashboard");

    await press(app.driver, "ACTIVITY LOG");
    await waitFor(app.driver, "[data-testid=logs-screen]", "the activity screen");
    await press(app.driver, "Quarantine");
    await waitFor(app.driver, "[data-testid=quarantine-row]", "the quarantine row");
    const row = await texts(app.driver, "[data-testid=quarantine-row] td");
    // The tag is the file's own type.
    assert.deepEqual(row.slice(0, 3), ["COM eicar.com", eicar, detection]);
    await shot(app, "quarantine-tab");
  });

  await step('"Restore": the file is back in Downloads, and real-time protection catches it again', async () => {
    // The move into quarantine was a change the real-time checker saw; it checks a path at most
    // once per 2 seconds from when it handled a change, so a restore after that is certain to be
    // checked.
    await sleep(Math.max(0, ctx.removedAt + 3000 - Date.now()));
    await press(app.driver, "Restore");
    await until(() => fileAt(eicar), "the file back in Downloads");
    assert.deepEqual(fileAt(eicar), TEST_FILE);
    assert.equal(fs.existsSync(path.join(quarantine, "eicar.com")), false);
    await waitFor(app.driver, ".aq-empty", "the empty quarantine table");
    assert.deepEqual(await texts(app.driver, ".aq-empty > div"),
                     ["No files in quarantine.", "When Halvorn Antivirus removes threats, they will appear here."]);
    // Still the test file: the watcher reports it coming back.
    await waitForNotification(CORE_TITLE, `Threat found by real-time protection: ${eicar}`);
    await until(() => app.driver.findElements(By.xpath(cardFor(eicar))).then((l) => l.length > 0),
                "the review with the restored file");
    await shot(app, "restored-and-caught-again");
    await press(app.driver, "CLOSE");
    await waitForGone(app.driver, "[data-testid=threat-card]", "the threat review");
  });

  const copy = path.join(desktop, "eicar-copy.com");

  await step("real-time: a copy written to the Desktop opens the review", async () => {
    await press(app.driver, "DASHBOARD");
    await waitFor(app.driver, "[data-testid=dashboard-screen]", "the dashboard");
    const fd = fs.openSync(copy, "w");
    fs.writeSync(fd, TEST_FILE);
    fs.closeSync(fd);
    const closedAt = Date.now();
    await until(() => app.driver.findElements(By.xpath(cardFor(copy))).then((l) => l.length > 0),
                "the review with the Desktop copy");
    const probe = await pageProbe(app.driver);
    const event = probe.events.find((e) => e.name === "realtime_threat_detected" &&
                                           e.payload.threats?.[0]?.[1] === copy);
    assert.ok(event, "realtime_threat_detected for the copy");
    const { ids, ...told } = event.payload;
    assert.deepEqual(told, { threats: [[detection, copy]] });
    assert.ok(ids.length === 1 && Number.isInteger(ids[0]) && ids[0] > 1, JSON.stringify(ids));
    figures.realtimeEventMs = event.at - closedAt;
    figures.realtimeReviewMs = probe.marks[`card:${copy}`] - closedAt;
    await shot(app, "realtime-threat-review");

    const card = (await threatCards(app.driver)).find((c) => c.path === copy);
    assert.equal(card.name, detection);
    assert.match(card.when, /• Real-time protection$/);
    await waitForNotification(CORE_TITLE, `Threat found by real-time protection: ${copy}`);
    figures.realtimeNotificationMs = notificationTime(CORE_TITLE, `Threat found by real-time protection: ${copy}`) - closedAt;

    // The user quarantines the copy and leaves the restored file listed for later.
    await press(app.driver, "REMOVE", cardFor(copy));
    await until(() => !fs.existsSync(copy) && fileAt(path.join(quarantine, "eicar-copy.com")),
                "the copy in the quarantine folder");
    await until(async () => (await threatCards(app.driver)).map((c) => c.path).join() === eicar,
                "the review with only the restored file");
    await press(app.driver, "CLOSE");
    await waitForGone(app.driver, "[data-testid=threat-card]", "the threat review");
  });

  await step('real-time off through its dialog ("TURN OFF ANYWAY"): a new copy causes nothing', async () => {
    await app.driver.findElement(By.css("button[role=switch]")).click();
    await waitFor(app.driver, ".rtoff", "the real-time-off dialog");
    await shot(app, "realtime-off-dialog");
    await press(app.driver, "TURN OFF ANYWAY");
    await waitForGone(app.driver, ".rtoff", "the dialog");
    assert.deepEqual(await texts(app.driver, "[data-testid=realtime-status]"), ["Disabled"]);
    await until(() => /"realtime_enabled": false/.test(fileAt(settingsFile(home)) ?? ""),
                "the switch saved in the settings file");

    const notesBefore = notifyLines().length;
    const eventsBefore = (await pageProbe(app.driver)).events.length;
    const second = path.join(desktop, "eicar-copy-2.com");
    fs.writeFileSync(second, TEST_FILE);
    await sleep(QUIET_MS);
    assert.deepEqual(notifyLines().slice(notesBefore), [], "no notification");
    const probe = await pageProbe(app.driver);
    assert.deepEqual(probe.events.slice(eventsBefore), [], "no event from the core");
    assert.equal(await has(app.driver, "[data-testid=threat-card]"), false, "no threat review");
    assert.deepEqual(fileAt(second), TEST_FILE, "the file is left alone");
    await shot(app, "realtime-off-dashboard");
  });

  // Repeated identical lines in a row within the same minute make one log line.
  const collapsed = (log) => log.filter((line, i) => i === 0 || line !== log[i - 1]);
  const expectedLog = [
    "Real-time protection was turned off by the user.",
    "1 threat moved to quarantine.",
    `Threat found by real-time protection: ${copy}`,
    `Threat found by real-time protection: ${eicar}`,
    "Restored file from quarantine: eicar.com",
    "1 threat moved to quarantine.",
    `Quick scan found 1 threat among ${ctx.scanned.length} files checked.`,
  ];

  // The restore's answer and real-time protection's report of the restored file are two
  // concurrent outcomes: the report comes from the real-time thread while the restore's answer
  // still waits for the quarantine record to be written, so either may reach the page first and
  // head the log. Both must be there, next to each other.
  const restoredAndCaught = [`Threat found by real-time protection: ${eicar}`, "Restored file from quarantine: eicar.com"];
  const eitherOrder = (log) => {
    const i = log.indexOf(restoredAndCaught[1]);
    if (i > 0 && log[i - 1] !== restoredAndCaught[0] && log[i + 1] === restoredAndCaught[0]) {
      return [...log.slice(0, i), log[i + 1], log[i], ...log.slice(i + 2)];
    }
    return log;
  };

  /** The records the user sees: the activity log, the quarantine table and the threat list. */
  async function lists(driver) {
    await press(driver, "ACTIVITY LOG");
    await waitFor(driver, "[data-testid=activity-list]", "the activity list");
    const log = await texts(driver, "[data-testid=activity-list] .log-line__details");
    const logLines = await texts(driver, "[data-testid=activity-list] [data-testid=log-line]");
    await press(driver, "Quarantine");
    await waitFor(driver, "[data-testid=quarantine-row]", "the quarantine table");
    const quarantined = await texts(driver, "[data-testid=quarantine-row]");
    await press(driver, "View threats");
    await waitFor(driver, "[data-testid=threat-card]", "the threat review");
    const threats = await threatCards(driver);
    await press(driver, "CLOSE");
    await waitForGone(driver, "[data-testid=threat-card]", "the threat review");
    await press(driver, "DASHBOARD");
    return { log, logLines, quarantined, threats };
  }

  await step("restart: quit from the tray and start again", async () => {
    const before = await lists(app.driver);
    assert.deepEqual(eitherOrder(collapsed(before.log)), collapsed(expectedLog));
    assert.equal(before.quarantined.length, 1);
    assert.ok(before.quarantined[0].startsWith(`COM eicar-copy.com ${copy} ${detection} `), before.quarantined[0]);
    assert.deepEqual(before.threats.map((t) => [t.name, t.path]), [[detection, eicar]]);

    assert.equal(await quitFromTray(app), 0, "exit code of the first run");
    await app.end();
    assert.ok(app.out.includes("[BOOT] realtime_enabled=true"));

    app = ctx.app = await startApp(home);
    await until(() => app.out.includes("[BOOT] realtime_enabled=false"), "the boot line with the switch off");
    const first = await until(async () => {
      if (await has(app.driver, "[data-testid=dashboard-screen]")) return "dashboard";
      if (await has(app.driver, ".ob-frame")) return "onboarding";
      return null;
    }, "the first screen");
    assert.equal(first, "dashboard", "the session comes back: no onboarding");
    assert.deepEqual(await texts(app.driver, "[data-testid=realtime-status]"), ["Disabled"]);
    assert.equal(await app.driver.findElement(By.css("button[role=switch]")).getAttribute("aria-checked"), "false");
    await shot(app, "restart-dashboard");

    const after = await lists(app.driver);
    assert.deepEqual(after, before);

    await press(app.driver, "SETTINGS");
    await until(async () => (await texts(app.driver, "[data-testid=account-email]"))[0] === email,
                "the account's e-mail from the account service");
    await shot(app, "restart-settings");
  });

  const rowFor = (file) =>
    `//tr[@data-testid='quarantine-row'][td[contains(@class,'q-path')][normalize-space(.)=${xpathText(file)}]]`;

  await step("two threats of the same name in two folders: both quarantined, each restored to its own folder", async () => {
    const twins = [path.join(downloads, "invoice.com"), path.join(desktop, "invoice.com")];
    for (const twin of twins) fs.writeFileSync(twin, TEST_FILE);
    await press(app.driver, "DASHBOARD");
    await press(app.driver, "Quick Scan");
    for (const twin of twins) {
      await until(() => app.driver.findElements(By.xpath(cardFor(twin))).then((l) => l.length > 0),
                  `the threat review with ${twin}`);
    }
    for (const twin of twins) await press(app.driver, "REMOVE", cardFor(twin));
    await until(() => twins.every((f) => !fs.existsSync(f)), "both files moved");
    const names = fs.readdirSync(quarantine).filter((n) => n.startsWith("invoice")).sort();
    assert.deepEqual(names, ["invoice (2).com", "invoice.com"]);
    for (const n of names) assert.deepEqual(fileAt(path.join(quarantine, n)), TEST_FILE);
    await press(app.driver, "CLOSE");
    await waitForGone(app.driver, "[data-testid=threat-card]", "the threat review");

    await press(app.driver, "ACTIVITY LOG");
    await press(app.driver, "Quarantine");
    for (const twin of twins) {
      await until(() => app.driver.findElements(By.xpath(rowFor(twin))).then((l) => l.length === 1),
                  `the quarantine row of ${twin}`);
    }
    await shot(app, "same-named-twins-quarantined");
    // The Desktop's first: the one quarantined second, under the changed name. Each restore
    // brings back its own file and only that one.
    await press(app.driver, "Restore", rowFor(twins[1]));
    await until(() => fileAt(twins[1]), "the Desktop's file back");
    assert.equal(fs.existsSync(twins[0]), false, "the Downloads file is still in quarantine");
    await press(app.driver, "Restore", rowFor(twins[0]));
    await until(() => fileAt(twins[0]), "the Downloads file back");
    for (const twin of twins) assert.deepEqual(fileAt(twin), TEST_FILE, twin);
    assert.deepEqual(fs.readdirSync(quarantine).filter((n) => n.startsWith("invoice")), []);
    await until(async () => (await app.driver.findElements(By.xpath(rowFor(twins[0])))).length === 0 &&
                            (await app.driver.findElements(By.xpath(rowFor(twins[1])))).length === 0,
                "the rows to go");
    for (const twin of twins) fs.rmSync(twin);
    await press(app.driver, "DASHBOARD");
  });

  await step("STOP SCAN during a slow full scan: the core stops hashing and makes no lookup", async () => {
    // Files of the size limit with nothing on the disk: reading them costs time, not space.
    const slow = path.join(home, "Documents", "disk-images");
    fs.mkdirSync(slow);
    for (let i = 0; i < 100; i += 1) {
      const fd = fs.openSync(path.join(slow, `image-${i}.img`), "w");
      fs.ftruncateSync(fd, 199 * 1024 * 1024);
      fs.closeSync(fd);
    }
    const notesBefore = notifyLines().length;
    const outBefore = app.out.length;
    const eventsBefore = (await pageProbe(app.driver)).events.length;
    await press(app.driver, "Run Full Scan");
    await until(async () => (await pageProbe(app.driver)).events.slice(eventsBefore)
      .some((e) => e.name === "scan_progress"), "the scan's first progress");
    await press(app.driver, "STOP SCAN");
    const cancelled = await until(() => app.out.slice(outBefore).find((l) => /^\[SCAN\] Full scan cancelled after \d+\/\d+ files; no lookup made\.$/.test(l)),
                                  "the core's cancelled line");
    const [, done, total] = cancelled.match(/after (\d+)\/(\d+)/).map(Number);
    assert.ok(done < total, cancelled);
    const scanLines = app.out.slice(outBefore).filter((l) => l.startsWith("[SCAN] Full scan"));
    assert.equal(scanLines.at(-1), cancelled, "nothing of the scan after its cancelled line");
    assert.ok(!scanLines.some((l) => /hashing done|API error/.test(l)), scanLines.join("\n"));
    await waitFor(app.driver, "[data-testid=full-scan]:not([disabled])", "the scan buttons back");
    assert.equal(await has(app.driver, "[data-testid=threat-card]"), false);
    // A stopped scan tells the desktop nothing; the notification daemon has had time to hear of
    // anything the core sent before its cancelled line.
    assert.deepEqual(notifyLines().slice(notesBefore).filter((l) => /Full scan/.test(l)), []);
    fs.rmSync(slow, { recursive: true });
  });

  await step("a scan with the hash-check service stopped shows the failure and never \"no threats\"", async () => {
    const { code } = await stopProcess(ctx.services);
    assert.equal(code, 0);
    const notesBefore = notifyLines().length;
    await press(app.driver, "Quick Scan");
    await until(async () => (await texts(app.driver, "[data-testid=progress-card]"))[0]
      ?.includes("Scan failed: the results could not be verified"), "the failed scan on the card");
    await shot(app, "scan-failed-service-stopped");
    const page = await app.driver.executeScript("return document.body.innerText");
    assert.doesNotMatch(page, /no threats/i);
    assert.ok(app.err.some((l) => l.startsWith("[SCAN] Quick scan API error")), "the core's failure line");
    await waitForNotification(CORE_TITLE, "Quick scan failed \u2013 could not verify results.");
    assert.deepEqual(notifyLines().slice(notesBefore).filter((l) => /no threats/i.test(l)), []);
    await press(app.driver, "ACTIVITY LOG");
    await waitFor(app.driver, "[data-testid=activity-list]", "the activity list");
    const log = await texts(app.driver, "[data-testid=activity-list] .log-line__details");
    assert.equal(log[0], "Quick scan failed: the results could not be verified.");
    assert.ok(!log.some((l) => /no threats/i.test(l)), log.join("\n"));
    await press(app.driver, "DASHBOARD");
    ctx.services = await startServices();
  });

  const deep = path.join(home, "Projects", "client", "2026", "q4", "deliverables", "tools", "setup.com");
  const projectFiles = [deep, path.join(home, "Projects", "README.md"),
                        path.join(home, "Projects", "client", "2026", "q4", "plan.txt")];

  /** "Scan a folder…" with the user choosing `folder`; the scan's scan_finished payload. */
  async function scanFolder(folder) {
    const callsBefore = portalCalls().length;
    const eventsBefore = (await pageProbe(app.driver)).events.length;
    await press(app.driver, "DASHBOARD");
    await press(app.driver, "Scan a folder…");
    await until(() => portalCalls().length === callsBefore + 1, "the folder chooser");
    assert.equal(portalCalls().at(-1).title, "Choose a folder to scan");
    assert.equal(portalCalls().at(-1).directory, true);
    await portalAnswer(folder);
    const finished = await until(async () => (await pageProbe(app.driver)).events.slice(eventsBefore)
      .find((e) => e.name === "scan_finished"), "the folder scan to finish");
    const progress = (await pageProbe(app.driver)).events.slice(eventsBefore)
      .filter((e) => e.name === "scan_progress").map((e) => e.payload.file);
    return { ...finished.payload, progress };
  }

  await step('"Scan a folder…": the chosen folder is scanned whole and a threat six levels down is found', async () => {
    for (const f of projectFiles.slice(1)) {
      fs.mkdirSync(path.dirname(f), { recursive: true });
      fs.writeFileSync(f, `${path.basename(f)}\n`);
    }
    fs.mkdirSync(path.dirname(deep), { recursive: true });
    fs.writeFileSync(deep, TEST_FILE);
    const notesBefore = notifyLines().length;
    const finished = await scanFolder(path.join(home, "Projects"));
    assert.deepEqual([...finished.progress].sort(), [...projectFiles].sort());
    assert.equal(finished.outcome, "completed");
    assert.deepEqual(finished.threats, [[detection, deep]]);
    await until(() => app.driver.findElements(By.xpath(cardFor(deep))).then((l) => l.length > 0),
                "the threat review with the deep file");
    const card = (await threatCards(app.driver)).find((c) => c.path === deep);
    assert.equal(card.name, detection);
    assert.match(card.when, /• Custom scan$/);
    await shot(app, "folder-scan-threat-review");
    await waitForNotification(CORE_TITLE,
                              `Custom scan completed \u2013 ${projectFiles.length} files checked, 1 threat(s) found.`);
    assert.ok(notifyLines().length > notesBefore);
  });

  await step('"Restore and allow": the file is back and not reported; removed from the allowed files, it is reported again', async () => {
    await press(app.driver, "REMOVE", cardFor(deep));
    await until(() => !fs.existsSync(deep) && fileAt(path.join(quarantine, "setup.com")), "the file in quarantine");
    await press(app.driver, "CLOSE");
    await waitForGone(app.driver, "[data-testid=threat-card]", "the threat review");
    await press(app.driver, "ACTIVITY LOG");
    await press(app.driver, "Quarantine");
    await press(app.driver, "Restore and allow", rowFor(deep));
    await waitFor(app.driver, "[data-testid=allow-meaning]", "the confirmation");
    await shot(app, "restore-and-allow-dialog");
    await press(app.driver, "RESTORE AND ALLOW");
    await until(() => fileAt(deep), "the file back in its folder");
    assert.deepEqual(fileAt(deep), TEST_FILE);
    await until(async () => (await app.driver.findElements(By.xpath(rowFor(deep)))).length === 0, "the row to go");

    await press(app.driver, "SETTINGS");
    await waitFor(app.driver, "[data-testid=allowed-row]", "the allowed files");
    const rows = await texts(app.driver, "[data-testid=allowed-row]");
    assert.equal(rows.length, 1, JSON.stringify(rows));
    assert.ok(rows[0].startsWith(`setup.com ${deep} ${detection} • allowed`), rows[0]);
    await shot(app, "settings-allowed-files");

    const allowed = await scanFolder(path.join(home, "Projects"));
    assert.equal(allowed.outcome, "completed");
    assert.deepEqual(allowed.threats, [], "an allowed file is not reported");
    assert.equal(allowed.allowed, 1, JSON.stringify(allowed));
    assert.equal(await has(app.driver, `[data-testid=threat-card]`), false);

    await press(app.driver, "SETTINGS");
    await press(app.driver, "Remove", "//li[@data-testid='allowed-row']");
    await waitForGone(app.driver, "[data-testid=allowed-row]", "the allowed file");
    const again = await scanFolder(path.join(home, "Projects"));
    assert.deepEqual(again.threats, [[detection, deep]], "reported again once no longer allowed");
    await until(() => app.driver.findElements(By.xpath(cardFor(deep))).then((l) => l.length > 0),
                "the threat review with the file again");
    await press(app.driver, "CLOSE");
    await waitForGone(app.driver, "[data-testid=threat-card]", "the threat review");
    fs.rmSync(path.join(home, "Projects"), { recursive: true });
  });

  await step("LOG OUT: back at sign-in, no token in the keyring, and the services refuse the old one", async () => {
    assert.equal(await dashboardHomeStatus(ctx.token), 200, "the session is valid before log-out");
    await press(app.driver, "DASHBOARD");
    await press(app.driver, "LOG OUT", "//aside[@class='sidebar']");
    await waitFor(app.driver, ".ob-frame[data-step=onboarding_step3]", "the sign-in step");
    await until(async () => (await keyringLookup("halvorn_auth_token")) === null, "the token gone from the keyring");
    await until(async () => (await dashboardHomeStatus(ctx.token)) === 401, "the services to end the session");
    await shot(app, "logged-out");
  });

  await step("tray Quit: the app exits with code 0", async () => {
    const code = await quitFromTray(app);
    assert.equal(code, 0);
    await app.end();
  });

  await step("no password or session token in any output", async () => {
    assert.ok(ctx.token && ctx.token.length >= 32, "a session token was stored");
    const lines = [...processes.flatMap((p) => [...p.out, ...p.err])];
    for (const secret of [ctx.password, ctx.token]) {
      assert.equal(lines.filter((l) => l.includes(secret)).length, 0);
    }
  });

  await step("stop the reference services", async () => {
    const { code, signal } = await stopProcess(ctx.services);
    assert.deepEqual({ code, signal }, { code: 0, signal: null },
                     `services: ${ctx.services.err.join("\n")}`);
  });
}

// ---------------------------------------------------------------- run ----

async function shutdown(ctx) {
  if (ctx.app && alive(ctx.app.pid)) await ctx.app.end();
  for (const entry of [...processes].reverse()) await stopProcess(entry);
  // The desktop's programs (X server, dbusmock): terminated, so that the X server removes its
  // socket and lock file; the harness's own stop then has nothing left but to make sure.
  for (const pid of childrenOf(process.pid)) {
    try {
      process.kill(pid, "SIGTERM");
    } catch {
      // already gone
    }
  }
  await until(() => childrenOf(process.pid).every((pid) => !alive(pid)), "the desktop to stop", 10_000)
    .catch(() => {});
  stopAll();
}

function printTail(label, lines) {
  if (lines.length === 0) return;
  console.error(`--- ${label} (last 40 lines)`);
  for (const l of lines.slice(-40)) console.error(l);
}

const ctx = {};

// Ctrl+C or a test timeout: end everything this run started before leaving.
let stopping = false;
for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
  process.on(signal, () => {
    if (stopping) return;
    stopping = true;
    console.error(`e2e: ${signal} during step ${stepNo}: stopping what the run started`);
    shutdown(ctx).finally(() => process.exit(1));
  });
}

async function main() {
  if (!SERVICES || !APP || !ROOT) {
    console.error("journey.mjs runs inside tests/e2e/run.sh");
    process.exit(2);
  }
  const t0 = Date.now();
  let failure = null;
  try {
    await journey(ctx);
  } catch (e) {
    failure = e;
  }
  if (failure && ctx.app) {
    try {
      await shot(ctx.app, "failure");
    } catch {
      // no window to show
    }
  }
  await shutdown(ctx);
  if (failure) {
    console.error(`step ${stepNo}: FAILED`);
    console.error(failure);
    for (const p of processes) {
      printTail(`${p.name} stdout`, p.out);
      printTail(`${p.name} stderr`, p.err);
    }
    process.exit(1);
  }
  console.log(`e2e: the journey passed in ${((Date.now() - t0) / 1000).toFixed(1)} s; screenshots in ${shotDir}`);
  console.log(`e2e figure: quick scan of ${figures.scannedFiles} files, click on "Quick Scan" to the threat ` +
              `review listing the file: ${figures.quickScanMs} ms`);
  console.log(`e2e figure: real-time detection, file closed to realtime_threat_detected in the page: ` +
              `${figures.realtimeEventMs} ms; to the threat review showing the file: ${figures.realtimeReviewMs} ms; ` +
              `to the core's notification at the daemon: ${figures.realtimeNotificationMs} ms`);
}

await main();
