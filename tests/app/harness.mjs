// The private desktop of the real-app tests and the ways a test reaches the app: as a process
// (its output and exit code), through the X server (its window), through D-Bus (its tray item,
// the notifications it sent, the keyring) and through WebKitWebDriver (its page).
// run.sh provides the D-Bus session, the keyring, HOME and XDG_RUNTIME_DIR.
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { Builder, Capabilities, error as webdriverError } from "selenium-webdriver";

const execFileP = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));

export const APP = process.env.HALVORN_TEST_APP;
export const ROOT = process.env.HALVORN_TEST_ROOT;
export const SHOTS = process.env.HALVORN_TEST_SHOTS || "";
const PY = "/usr/bin/python3"; // Debian's interpreter, which has dbusmock and gi

export const HINT_BODY =
  "Halvorn Antivirus is still protecting you in the background. To quit, choose Quit in the menu " +
  "of its tray icon.";

const started = [];
const apps = [];

function track(child) {
  started.push(child);
  child.on("exit", () => {
    const i = started.indexOf(child);
    if (i >= 0) started.splice(i, 1);
  });
  return child;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Polls `probe` until it returns something truthy. The limit is a hang guard, not a speed check:
 * on a machine loaded many times over, an app under the sanitizers has been seen to take 30 s from
 * its start to its tray item.
 */
export async function until(probe, what, timeoutMs = 120_000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

async function gdbus(...args) {
  const { stdout } = await execFileP("gdbus", ["call", "--session", ...args]);
  return stdout.trim();
}

async function nameHasOwner(name) {
  const out = await gdbus(
    "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
    "--method", "org.freedesktop.DBus.NameHasOwner", name);
  return out.includes("true");
}

// ---------------------------------------------------------------- desktop ----

let desktop = null;

/** Starts an X server of its own and answers its display number. */
async function startXvfb() {
  const xvfb = track(spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24",
                                    "-nolisten", "tcp", "-noreset"],
                                   { stdio: ["ignore", "ignore", "ignore", "pipe"] }));
  let displayText = "";
  return new Promise((resolve, reject) => {
    xvfb.stdio[3].on("data", (d) => {
      displayText += d.toString();
      if (displayText.includes("\n")) resolve(displayText.trim());
    });
    xvfb.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

/** Starts the X server, the notification daemon and the tray host (once per run). */
export async function startDesktop() {
  if (desktop) return desktop;
  if (!APP || !ROOT) throw new Error("run the app tests through run.sh");

  const display = await startXvfb();
  process.env.DISPLAY = `:${display}`;

  const notificationLog = path.join(ROOT, "notifications.log");
  fs.writeFileSync(notificationLog, "");
  track(spawn(PY, ["-m", "dbusmock", "--template", "notification_daemon", "-l", notificationLog],
              { stdio: "ignore" }));
  await until(() => nameHasOwner("org.freedesktop.Notifications"), "the notification daemon");

  track(spawn(PY, ["-m", "dbusmock", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                   "org.kde.StatusNotifierWatcher"], { stdio: "ignore" }));
  await until(() => nameHasOwner("org.kde.StatusNotifierWatcher"), "the tray host");
  const mock = ["--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher"];
  await gdbus(...mock, "--method", "org.freedesktop.DBus.Mock.AddMethod", "",
              "RegisterStatusNotifierItem", "s", "", "");
  await gdbus(...mock, "--method", "org.freedesktop.DBus.Mock.AddMethod", "",
              "RegisterStatusNotifierHost", "s", "", "");
  await gdbus(...mock, "--method", "org.freedesktop.DBus.Mock.AddProperty", "",
              "IsStatusNotifierHostRegistered", "<true>");
  await gdbus(...mock, "--method", "org.freedesktop.DBus.Mock.AddProperty", "",
              "ProtocolVersion", "<0>");
  await gdbus(...mock, "--method", "org.freedesktop.DBus.Mock.AddProperty", "",
              "RegisteredStatusNotifierItems", "<@as []>");

  desktop = { display, notificationLog };
  return desktop;
}

/**
 * A second desktop as many users have it: a window manager and a panel whose tray embeds icons
 * (XEmbed), on an X server and a D-Bus session of its own, with no StatusNotifier host. Answers
 * the environment for an app on it.
 */
export async function startEmbeddingDesktop() {
  const display = `:${await startXvfb()}`;
  const bus = track(spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"],
                          { stdio: ["ignore", "pipe", "ignore"] }));
  const address = [];
  lineCollector(bus.stdout, address);
  await until(() => address.length > 0, "the second desktop's D-Bus session");
  const env = { ...process.env, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: address[0] };
  track(spawn("openbox", [], { env, stdio: "ignore" }));
  track(spawn("tint2", [], { env, stdio: "ignore" }));
  return { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: address[0] };
}

/**
 * udisks2 on a bus of its own that stands in for the system bus: dbusmock's object manager, which
 * udisks.py fills. Started once per run; answers the environment an app (and udisks.py) needs to
 * reach it.
 */
let systemBus = null;
export async function startUdisks() {
  if (systemBus) return systemBus;
  const bus = track(spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"],
                          { stdio: ["ignore", "pipe", "ignore"] }));
  const address = [];
  lineCollector(bus.stdout, address);
  await until(() => address.length > 0, "the stand-in system bus");
  const env = { DBUS_SYSTEM_BUS_ADDRESS: address[0] };
  track(spawn(PY, ["-m", "dbusmock", "--system", "-m", "org.freedesktop.UDisks2",
                   "/org/freedesktop/UDisks2", "org.freedesktop.UDisks2.Manager"],
              { env: { ...process.env, ...env }, stdio: "ignore" }));
  await until(async () => {
    try {
      await udisks(env, "ready");
      return true;
    } catch {
      return false;
    }
  }, "udisks2 on the stand-in system bus");
  systemBus = env;
  return env;
}

/** Runs udisks.py on the stand-in system bus (plug, unmount). */
export async function udisks(env, ...args) {
  await execFileP(PY, [path.join(here, "udisks.py"), ...args], { env: { ...process.env, ...env } });
}

/** Ends every app a test started and left running (a failed test must not leave one behind:
 * the next start would hand over to it). */
export async function stopApps() {
  for (const app of apps.splice(0)) {
    if (alive(app.pid)) {
      app.kill();
      await app.exited;
    }
  }
}

export function stopAll() {
  for (const child of [...started]) {
    try {
      child.kill("SIGKILL");
    } catch {
      // already gone
    }
  }
}

/** Bodies of the notifications sent so far, in order. */
export function notificationBodies() {
  const lines = fs.readFileSync(desktop.notificationLog, "utf8").split("\n");
  return lines.filter((l) => / Notify /.test(l)).map((l) => l);
}

/** The user picks a notification's action: `id` counts the daemon's notifications from 1. */
export async function emitNotificationAction(id, action) {
  await gdbus("--dest", "org.freedesktop.Notifications", "--object-path", "/org/freedesktop/Notifications",
              "--method", "org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.Notifications",
              "ActionInvoked", "us", `[<uint32 ${id}>, <'${action}'>]`);
}

export function hintCount() {
  return notificationBodies().filter((l) => l.includes(HINT_BODY)).length;
}

// The secret half of this build's known-bad list key (cmake/TestListKey.cmake), for services
// that publish a list the app accepts; empty when the build has none.
export const LIST_KEY = process.env.HALVORN_TEST_LIST_KEY || "";

const SERVICES = APP ? path.resolve(path.dirname(APP), "..", "services", "halvorn-services") : "";

/** The environment that keeps the services' data in `home`. */
const servicesEnv = (home) => ({ ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "services-data") });

/** The reference services of this build, on the app's hash-check address unless given another
 * `port`; `args` adds options of `serve` (--list-key). */
export function startServices(home, args = [], port = 8765) {
  return spawn(SERVICES, ["serve", "--host", "127.0.0.1", "--port", String(port), ...args], {
    env: servicesEnv(home),
    stdio: "ignore",
  });
}

/** Imports hash lists into the data of the services started with the same `home`; `args` are
 * those of `import` (the format, the name, the files). Answers the import's summary. */
export async function importIntoServices(home, ...args) {
  const { stdout, stderr } = await execFileP(SERVICES, ["import", ...args], { env: servicesEnv(home) });
  return `${stdout}${stderr}`;
}

/** A fresh home folder for one app instance; the test can prepare files in it first. */
export function freshHome(name) {
  const home = fs.mkdtempSync(path.join(ROOT, `${name}-`));
  for (const d of ["Downloads", "Documents", "Desktop"]) fs.mkdirSync(path.join(home, d));
  return home;
}

export function settingsFile(home) {
  return path.join(home, ".config", "HalvornAntivirus", "runtime_config.json");
}

function appEnv(home, extra = {}) {
  return {
    ...process.env,
    ...extra,
    HOME: home,
    // Leak reports of the GUI libraries at exit would turn a clean Quit into a failure.
    ASAN_OPTIONS: "detect_leaks=0",
  };
}

// ---------------------------------------------------------------- the app as a process ----

/** Appends each complete line the stream writes to `lines`. */
export function lineCollector(stream, lines) {
  let partial = "";
  stream.on("data", (d) => {
    partial += d.toString();
    let i;
    while ((i = partial.indexOf("\n")) >= 0) {
      lines.push(partial.slice(0, i));
      partial = partial.slice(i + 1);
    }
  });
}

/** Starts the app binary directly (not through the driver). */
export function launchApp(home, args = [], env = {}) {
  const child = track(spawn(APP, args, { env: appEnv(home, env),
                                         stdio: ["ignore", "pipe", "pipe"] }));
  const app = {
    pid: child.pid,
    out: [],
    err: [],
    exited: once(child, "exit").then(([code, signal]) => ({ code, signal })),
    async waitForOut(pattern, what = String(pattern)) {
      return until(() => app.out.find((l) => pattern.test(l)), `output ${what}`);
    },
    kill() {
      child.kill("SIGKILL");
    },
  };
  lineCollector(child.stdout, app.out);
  lineCollector(child.stderr, app.err);
  apps.push(app);
  return app;
}

async function helper(...args) {
  return helperOn({}, ...args);
}

async function helperOn(env, ...args) {
  const { stdout } = await execFileP(PY, [path.join(here, "desktop.py"), ...args],
                                     { env: { ...process.env, ...env } });
  return stdout.trim();
}

/** The app's tray icons that the tray of `desktop` (startEmbeddingDesktop) embedded and shows. */
export async function embeddedIcons(pid, desktopEnv) {
  return JSON.parse(await helperOn(desktopEnv, "embedded-icons", String(pid)));
}

export async function mainWindow(pid) {
  return JSON.parse(await helper("window", String(pid)));
}

export async function waitForWindow(pid, predicate, what) {
  return until(async () => {
    const w = await mainWindow(pid);
    return w && predicate(w) ? w : null;
  }, what);
}

/** Closes the main window as a window manager's close button does. */
export async function closeWindow(pid) {
  await helper("close", String(pid));
}

export async function tray(pid) {
  return JSON.parse(await helper("tray", String(pid)));
}

export async function waitForTray(pid) {
  return explainTray(pid, until(() => tray(pid), "the tray item"));
}

/** A wait on the tray that fails says what the tray host and the bus knew of the app. */
async function explainTray(pid, waiting) {
  try {
    return await waiting;
  } catch (e) {
    const app = apps.find((a) => a.pid === pid);
    let state;
    try {
      state = await helper("tray-state", String(pid));
    } catch (inner) {
      state = `(no tray state: ${inner.message})`;
    }
    e.message += `\n--- tray state\n${state}`;
    if (app) e.message += `\n--- app stderr (last 40 lines)\n${app.err.slice(-40).join("\n")}`;
    throw e;
  }
}

/** Clicks a tray menu item once the item is registered and its menu lists the label (a test
 * may click right after the app started, before its tray item reached the tray host). */
export async function trayClick(pid, label) {
  await explainTray(
    pid,
    until(async () => {
      const item = await tray(pid);
      return item && item.menu.some((i) => i.label === label);
    }, `the tray menu item ${label}`),
  );
  await helper("tray-click", String(pid), label);
}

/** Picture of a window as the X server shows it to the user. */
export async function screenshot(windowId, file) {
  await execFileP("import", ["-window", String(windowId), file]);
}

export async function keyringLookup(key) {
  try {
    const { stdout } = await execFileP("secret-tool", ["lookup", "key", key]);
    return stdout;
  } catch {
    return null; // secret-tool exits 1 when nothing matches
  }
}

// ---------------------------------------------------------------- the folder chooser ----

const PORTAL = ["--dest", "org.freedesktop.portal.Desktop", "--object-path", "/org/freedesktop/portal/desktop"];

/**
 * Starts the desktop portal's file chooser (portal.py) once per run. An app reaches it only when
 * started with PORTAL_ENV: GTK uses the portal outside a sandbox only when asked to.
 */
export async function startPortal() {
  if (await nameHasOwner("org.freedesktop.portal.Desktop")) return;
  fs.writeFileSync(path.join(ROOT, "portal-calls.jsonl"), "");
  track(spawn(PY, [path.join(here, "portal.py"), path.join(ROOT, "portal-calls.jsonl")],
              { stdio: "ignore" }));
  await until(() => nameHasOwner("org.freedesktop.portal.Desktop"), "the file chooser portal");
}

export const PORTAL_ENV = { GTK_USE_PORTAL: "1" };

/** The chooser calls the portal has had so far: [{title, parent, directory, modal, current_folder}]. */
export function portalCalls() {
  return fs.readFileSync(path.join(ROOT, "portal-calls.jsonl"), "utf8").split("\n").filter(Boolean)
    .map((l) => JSON.parse(l));
}

/** The user's answer to the open chooser call, or to the next one: a folder, or "" to cancel. */
export async function portalAnswer(folder) {
  // A JSON string is also a string in GVariant's text form, whatever the folder's name holds.
  await gdbus(...PORTAL, "--method", "org.halvorn.test.Portal.Answer", JSON.stringify(folder));
}

// ---------------------------------------------------------------- the app through WebDriver ----

/** A loopback TCP port that nothing listens on right now. */
export async function freePort() {
  const srv = net.createServer();
  srv.listen(0, "127.0.0.1");
  await once(srv, "listening");
  const { port } = srv.address();
  srv.close();
  await once(srv, "close");
  return port;
}

/** True while the process runs (a zombie waiting for its parent counts as ended). */
export function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
  } catch {
    return false;
  }
}

/** The pids whose parent is `pid`. */
export function childrenOf(pid) {
  const kids = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === pid) kids.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return kids;
}

/**
 * Makes the driver's script calls survive a page that reloads or navigates while they run: the
 * driver ends such a call with NoSuchFrameError ("Callback was not called before the unload
 * event"), and the call is made again on the page that replaced it. A call is only repeated when
 * its page went away, so whatever it did in that page is gone with it.
 *
 * The app also ends its page a while after the window hides and makes a new one when it shows
 * again: a call whose page is gone (NoSuchWindowError) waits for the next page and is made there.
 */
export function surviveReloads(driver) {
  for (const name of ["executeScript", "executeAsyncScript"]) {
    const call = driver[name].bind(driver);
    driver[name] = async (...args) => {
      // A page reloading again and again is a fault of its own, not something to outwait.
      for (let attempt = 1; ; attempt += 1) {
        try {
          return await call(...args);
        } catch (e) {
          if (e instanceof webdriverError.NoSuchWindowError && attempt < 5) {
            await followPage(driver);
            continue;
          }
          if (!(e instanceof webdriverError.NoSuchFrameError) || attempt === 5) throw e;
        }
      }
    };
  }
  return driver;
}

/** Switches the session to the app's page, once it has one again. */
export async function followPage(driver) {
  const handles = await until(async () => {
    const all = await driver.getAllWindowHandles();
    return all.length > 0 ? all : null;
  }, "a page in the window");
  await driver.switchTo().window(handles[0]);
}

/** The names of the WebKit processes the app started (its page and network processes). */
export function webProcesses(pid) {
  return childrenOf(pid).flatMap((child) => {
    try {
      const name = fs.readFileSync(`/proc/${child}/comm`, "utf8").trim();
      return name.startsWith("WebKit") ? [name] : [];
    } catch {
      return []; // ended meanwhile
    }
  });
}

/** Waits until the app has no page process: it ended the page of its hidden window. */
export async function waitForNoPage(pid) {
  await until(() => !webProcesses(pid).includes("WebKitWebProces"), "the hidden window's page to end");
}

/**
 * Starts WebKitWebDriver and a session on the app; the driver starts the app itself, with the
 * automation switch only a test build knows. The app's output is the driver's.
 */
export async function driveApp(home, args = [], env = {}) {
  const port = await freePort();
  const driverProc = track(spawn("WebKitWebDriver", [`--port=${port}`],
                                 { env: { ...appEnv(home), ...env }, stdio: ["ignore", "pipe", "pipe"] }));
  const out = [];
  const err = [];
  lineCollector(driverProc.stdout, out);
  lineCollector(driverProc.stderr, err);
  await until(async () => {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      return res.ok;
    } catch {
      return false;
    }
  }, "WebKitWebDriver");

  const caps = new Capabilities();
  caps.set("browserName", "halvorn-antivirus");
  caps.set("webkitgtk:browserOptions", { binary: APP, args: ["--automation", ...args] });
  const driver = surviveReloads(await new Builder().usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities(caps).build());
  const appPid = await until(() => childrenOf(driverProc.pid)[0], "the app process");
  return {
    driver,
    pid: appPid,
    out,
    err,
    /** Calls the page's bridge and returns {ok, value} or {ok: false, error}. */
    async invoke(command, args) {
      return driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        window.__HALVORN__.invoke(arguments[0], arguments[1]).then(
          (value) => done({ ok: true, value }),
          (e) => done({ ok: false, error: e.message, isError: e instanceof Error }));`,
      command, args);
    },
    async quit() {
      try {
        await driver.quit();
      } catch {
        // the app may already be gone
      }
      await until(() => !alive(appPid), "the app to end", 10_000).catch(() => {
        process.kill(appPid, "SIGKILL");
      });
      driverProc.kill("SIGTERM");
    },
  };
}
