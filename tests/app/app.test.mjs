// Real-app tests: the built program in a private desktop (see run.sh and harness.mjs).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import crypto from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, afterEach, before, test } from "node:test";
import { promisify } from "node:util";

import {
  PORTAL_ENV, SHOTS, alive, closeWindow, driveApp, embeddedIcons, emitNotificationAction, freePort, freshHome,
  hintCount,
  keyringLookup, launchApp, startEmbeddingDesktop,
  notificationBodies as notifications,
  mainWindow, portalAnswer, portalCalls, screenshot, startPortal, startServices, settingsFile, sleep, startDesktop, stopAll, stopApps, tray, trayClick, until,
  waitForNoPage, waitForTray, waitForWindow, webProcesses,
} from "./harness.mjs";
import { hidden, reviewCards, shoot, shown, shownCards, toDashboard, withPage } from "./page.mjs";

const execFileP = promisify(execFile);
const LIMIT = { timeout: 360_000 }; // hang guard per test (ctest ends the run at 400 s)

before(async () => {
  await startDesktop();
});

afterEach(async () => {
  await stopApps();
});

after(() => {
  stopAll();
});

function watcherLine(home) {
  const q = (name) => JSON.stringify(path.join(home, name));
  return `Realtime watcher started on [${q("Downloads")}, ${q("Documents")}, ${q("Desktop")}]`;
}

async function quitThroughTray(app) {
  await trayClick(app.pid, "Quit");
  return app.exited;
}

test("boot: boot line and watcher line, with and without a settings file", LIMIT, async () => {
  // No settings file: protection on, and starting writes no file.
  const home = freshHome("boot");
  const first = launchApp(home);
  await first.waitForOut(/^Realtime watcher started on /);
  assert.deepEqual(first.out.slice(0, 2), ["[BOOT] realtime_enabled=true", watcherLine(home)]);
  await waitForTray(first.pid);
  assert.equal(fs.existsSync(settingsFile(home)), false);
  assert.deepEqual(await quitThroughTray(first), { code: 0, signal: null });

  // Saved switch off: the boot line says so and the watcher still starts.
  fs.mkdirSync(path.dirname(settingsFile(home)), { recursive: true });
  fs.writeFileSync(settingsFile(home),
                   '{\n  "realtime_enabled": false,\n  "shown_background_hint": false\n}');
  const second = launchApp(home);
  await second.waitForOut(/^Realtime watcher started on /);
  assert.deepEqual(second.out.slice(0, 2), ["[BOOT] realtime_enabled=false", watcherLine(home)]);
  await quitThroughTray(second);
});

test("autostart: --autostart starts hidden with only the tray item and no page; the page comes " +
     "with the window and goes a while after it", LIMIT, async () => {
  const home = freshHome("autostart");
  const app = launchApp(home, ["--autostart"]);
  const item = await waitForTray(app.pid);
  // The title is the item's tooltip: the product and its state.
  assert.equal(item.title, "Halvorn Antivirus: protected, real-time protection is on");
  assert.equal(item.status, "Active");
  await app.waitForOut(/^Realtime watcher started on /);
  const win = await mainWindow(app.pid);
  assert.ok(win, "the main window exists");
  assert.ok(hidden(win), JSON.stringify(win));
  await sleep(1000);
  assert.ok(hidden(await mainWindow(app.pid)), "still hidden after the start");
  assert.deepEqual(webProcesses(app.pid), [], "no web process while hidden");
  assert.equal(hintCount(), 0, "a login start shows no hint");

  for (const round of ["first", "again"]) {
    await trayClick(app.pid, "Open");
    const shownWin = await waitForWindow(app.pid, shown, `the window to show (${round})`);
    assert.deepEqual([shownWin.width, shownWin.height], [1200, 720], "the window maps at the page's size");
    await until(() => webProcesses(app.pid).includes("WebKitWebProces"), `the page (${round})`);
    await closeWindow(app.pid);
    await waitForWindow(app.pid, hidden, `the window to hide (${round})`);
    // The page and the network process end after the grace; the app goes on.
    await until(() => webProcesses(app.pid).length === 0, `every web process to end (${round})`);
    assert.ok(alive(app.pid));
  }
  await quitThroughTray(app);
});

test("near-miss: a near miss of --autostart is a normal start", LIMIT, async () => {
  const app = launchApp(freshHome("near-miss"), ["--AUTOSTART", "--autostart=1", "autostart"]);
  await waitForTray(app.pid);
  await waitForWindow(app.pid, shown, "the window to show");
  await quitThroughTray(app);
});

test("close: closing hides, shows the hint once and remembers it; a second close shows none", LIMIT,
  async () => {
    const home = freshHome("close");
    const before = hintCount();
    const app = launchApp(home);
    await waitForTray(app.pid);
    await waitForWindow(app.pid, shown, "the window to show");

    await closeWindow(app.pid);
    await waitForWindow(app.pid, hidden, "the window to hide");
    await until(() => hintCount() === before + 1, "the background hint");
    assert.equal(fs.readFileSync(settingsFile(home), "utf8"),
                 '{\n  "realtime_enabled": true,\n  "shown_background_hint": true\n}');
    assert.ok(alive(app.pid), "closing does not end the app");

    await trayClick(app.pid, "Open");
    await waitForWindow(app.pid, shown, "the window to come back");
    await closeWindow(app.pid);
    await waitForWindow(app.pid, hidden, "the window to hide again");
    await sleep(1000);
    assert.equal(hintCount(), before + 1, "no second hint");
    await quitThroughTray(app);
  });

test("tray: the tray menu's Open, Hide and Quit; Quit exits 0", LIMIT, async () => {
  const home = freshHome("tray");
  const before = hintCount();
  const app = launchApp(home);
  const item = await waitForTray(app.pid);
  assert.deepEqual(item.menu.map((i) => [i.label, i.enabled, i.type, i.shortcut ?? null]), [
    ["Open", true, "standard", null],
    ["Hide", true, "standard", null],
    ["Quit", true, "standard", null],
  ]);
  await waitForWindow(app.pid, shown, "the window to show");
  const hideOffered = async () => (await tray(app.pid)).menu.find((i) => i.label === "Hide").visible;
  await until(async () => (await hideOffered()) === true, "Hide offered with the window shown");

  await trayClick(app.pid, "Hide");
  await waitForWindow(app.pid, hidden, "Hide to hide the window");
  // A hidden window has nothing to hide.
  await until(async () => (await hideOffered()) === false, "Hide no longer offered");
  await trayClick(app.pid, "Open");
  await waitForWindow(app.pid, shown, "Open to show the window");
  await until(async () => (await hideOffered()) === true, "Hide offered again");

  const result = await quitThroughTray(app);
  assert.deepEqual(result, { code: 0, signal: null });
  assert.equal(hintCount(), before, "Hide and Quit show no hint");
  assert.equal(fs.existsSync(settingsFile(home)), false, "Quit writes no settings");
});

test("xembed-tray: a tray that only embeds icons shows the app's icon, and GTK reports no fault",
     LIMIT, async () => {
  // The indicator library falls back to a status icon here; its own fallback made GTK log a
  // Gdk-CRITICAL at every start.
  const env = await startEmbeddingDesktop();
  const app = launchApp(freshHome("xembed"), [], env);
  await app.waitForOut(/^Realtime watcher started on /);
  await until(async () => (await embeddedIcons(app.pid, env)).length === 1, "the embedded icon");
  assert.deepEqual(app.err.filter((l) => /CRITICAL/.test(l)), []);
});

test("second-launch: a second launch shows the running app's window and ends", LIMIT, async () => {
  const home = freshHome("second");
  const first = launchApp(home, ["--autostart"]);
  await waitForTray(first.pid);
  await waitForWindow(first.pid, hidden, "the hidden start");

  const second = launchApp(home);
  assert.deepEqual(await second.exited, { code: 0, signal: null });
  assert.equal(second.out.some((l) => l.startsWith("[BOOT]")), false, "no second boot");
  await waitForWindow(first.pid, shown, "the first instance's window to show");
  await quitThroughTray(first);
});

test("geometry: the window is 1200x720 and cannot be resized", LIMIT, async () => {
  const app = launchApp(freshHome("geometry"));
  await waitForTray(app.pid);
  const win = await waitForWindow(app.pid, shown, "the window to show");
  assert.equal(win.title, "Halvorn Antivirus");
  assert.equal(win.width, 1200);
  assert.equal(win.height, 720);
  assert.deepEqual(win.minSize, [1200, 720]);
  assert.deepEqual(win.maxSize, [1200, 720]);
  await quitThroughTray(app);
});

// ---- through the page (WebKitWebDriver) ----

test("invoke: the page's invoke: core commands, platform commands and unknown names", LIMIT, async () => {
  await withPage("invoke", async (s) => {
    assert.equal(await s.driver.getCurrentUrl(), "halvorn://app/index.html");
    assert.deepEqual(await s.invoke("get_realtime_enabled", {}), { ok: true, value: true });
    assert.deepEqual(await s.invoke("probe_fs_access").then((r) => r.value.length), 3);
    assert.deepEqual(await s.invoke("set_realtime_enabled", { enabled: "true" }), {
      ok: false,
      isError: true,
      error: 'invalid args `enabled` for command `set_realtime_enabled`: invalid type: string "true", expected a boolean',
    });
    assert.deepEqual(await s.invoke("nope"), {
      ok: false, isError: true, error: "command nope not found",
    });
    assert.deepEqual(await s.invoke("Get_realtime_enabled"), {
      ok: false, isError: true, error: "command Get_realtime_enabled not found",
    });
    assert.deepEqual(await s.invoke("app.version"), { ok: true, value: "0.1.1" });
    assert.deepEqual(await s.invoke("app.name"), { ok: true, value: "Halvorn Antivirus" });
    assert.deepEqual(await s.invoke("window.set_size", { width: 10, height: 10 }), {
      ok: false, isError: true, error: "command window.set_size not allowed",
    });
    assert.deepEqual(await s.invoke("autostart.is_enabled").then((r) => r.ok), true);
    assert.deepEqual(await s.invoke("notification.show", { title: "From the page", body: "b\u2013c" }),
                     { ok: true, value: null });
    await until(() => notifications().some((l) => l.includes('"From the page"') && l.includes("b\u2013c")),
                "the page's notification");
    // The test daemon reads markup in bodies, as most do: a file name arrives as that name.
    await s.invoke("notification.show", { title: "Named", body: "/d/<b>x</b> & y.exe" });
    await until(() => notifications().some(
      (l) => l.includes('"Named"') && l.includes('"/d/&lt;b&gt;x&lt;/b&gt; &amp; y.exe"')),
    "the escaped name");
  });
});

test("choose-folder: the desktop's folder chooser answers the chosen folder, or null on cancel", LIMIT,
  async () => {
    await startPortal();
    const callsBefore = portalCalls().length;
    await withPage("choose-folder", async (s, home) => {
      const picked = path.join(home, "Scans \u2013 d\u00e9j\u00e0 vu", "USB stick");
      fs.mkdirSync(picked, { recursive: true });
      // The call stays open while the user looks at the chooser: it is started in the page and
      // its answer collected later.
      const start = (args) => s.driver.executeScript(`
        const slot = { done: false };
        (window.__choices ??= []).push(slot);
        window.__HALVORN__.invoke("dialog.choose_folder", arguments[0]).then(
          (value) => Object.assign(slot, { done: true, result: { ok: true, value } }),
          (e) => Object.assign(slot, { done: true, result: { ok: false, error: e.message } }));
        return window.__choices.length - 1;`, args);
      const answer = (i) => until(() => s.driver.executeScript(
        "const c = window.__choices[arguments[0]]; return c.done && c.result;", i), `choice ${i}`);
      const calls = () => portalCalls().slice(callsBefore);
      // The chooser opens, or the call has already ended (with what it said).
      const opened = async (i, n) => {
        await until(async () => calls().length === n || await s.driver.executeScript(
          "return window.__choices[arguments[0]].done", i), `the chooser to open (${n})`);
        if (calls().length !== n) assert.fail(`no chooser; the call ended: ${JSON.stringify(await answer(i))}`);
      };

      const first = await start({ title: "Scan a folder" });
      await opened(first, 1);
      // One chooser at a time: a second call while it is open is refused, and opens nothing.
      assert.deepEqual(await answer(await start({})),
                       { ok: false, error: "A folder chooser is already open" });
      await portalAnswer(picked);
      assert.deepEqual(await answer(first), { ok: true, value: picked });

      const cancelled = await start({});
      await opened(cancelled, 2);
      await portalAnswer("");
      assert.deepEqual(await answer(cancelled), { ok: true, value: null });

      assert.deepEqual(await answer(await start({ title: 7 })), {
        ok: false,
        error: "invalid args `title` for command `dialog.choose_folder`: invalid type: integer `7`, expected a string",
      });

      const seen = calls();
      assert.equal(seen.length, 2, JSON.stringify(seen));
      assert.deepEqual(seen.map((c) => c.title), ["Scan a folder", "Choose a folder to scan"]);
      for (const call of seen) {
        assert.equal(call.directory, true, "a folder, not a file, is asked for");
        assert.equal(call.modal, true);
        assert.match(call.parent, /^x11:[0-9a-f]+$/, "the app's window is the chooser's parent");
        assert.equal(call.current_folder, home);
      }
    }, [], PORTAL_ENV);
  });

test("page-exit: an exit asked for by the page is refused and hides the window", LIMIT, async () => {
  const before = hintCount();
  await withPage("page-exit", async (s, home) => {
    await waitForWindow(s.pid, shown, "the window to show");
    assert.deepEqual(await s.invoke("process.exit", { code: 3 }), { ok: true, value: null });
    await waitForWindow(s.pid, hidden, "the window to hide");
    await until(() => hintCount() === before + 1, "the background hint");
    assert.ok(alive(s.pid), "the app keeps running");
    assert.match(fs.readFileSync(settingsFile(home), "utf8"), /"shown_background_hint": true/);
  });
});

test("csp: the content policy blocks fetches to other origins", LIMIT, async () => {
  await withPage("csp", async (s) => {
    const result = await s.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const violations = [];
      document.addEventListener("securitypolicyviolation",
        (e) => violations.push(e.blockedURI + " " + e.effectiveDirective));
      const attempt = (url) => fetch(url).then(() => "loaded", (e) => "failed: " + e.name);
      Promise.all([attempt("https://example.org/data.json"),
                   attempt("/index.html")]).then(
        (outcomes) => setTimeout(() => done({ outcomes, violations }), 300));`);
    assert.deepEqual(result.outcomes, ["failed: TypeError", "loaded"]);
    assert.deepEqual(result.violations, ["https://example.org/data.json connect-src"]);
  });
});

test("frames: the native channel is out of every page world's reach; the bridge still works", LIMIT,
     async () => {
  await withPage("frames", async (s) => {
    // The handler is registered in the bridge's own script world only, so no page world (the
    // app's, or a frame's of any origin) can post to it; the page reaches the core through the
    // relay in its top frame alone.
    const rawChannel = "return !!(window.webkit && window.webkit.messageHandlers && " +
                       "window.webkit.messageHandlers.halvorn);";
    assert.equal(await s.driver.executeScript(rawChannel), false);
    assert.deepEqual(await s.invoke("get_realtime_enabled", {}), { ok: true, value: true });
    assert.deepEqual(await s.invoke("nope"), {
      ok: false, isError: true, error: "command nope not found",
    });
  });
});

test("other-frame: a frame of another origin cannot reach the bridge; nothing it asks runs", LIMIT,
     async () => {
  await withPage("other-frame", async (s, home) => {
    const target = path.join(home, "Downloads", "keep-me.txt");
    fs.writeFileSync(target, "the user's file");
    // A sandboxed frame has an origin of its own (opaque), like a page from anywhere else. The
    // page's content policy admits no frame source at all, so the frame is an empty document;
    // its script runs through the driver.
    await s.driver.executeScript(`
      const frame = document.createElement("iframe");
      frame.id = "other-origin";
      frame.setAttribute("sandbox", "allow-scripts");
      document.body.appendChild(frame);`);
    await s.driver.switchTo().frame(await s.driver.findElement({ id: "other-origin" }));
    const attempts = await s.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const message = JSON.stringify({ command: "quarantine_files", args: { paths: [arguments[0]] } });
      const off = JSON.stringify({ command: "set_realtime_enabled", args: { enabled: false } });
      const ways = {
        "its own channel": () => window.webkit.messageHandlers.halvorn.postMessage(message),
        "its own page bridge": () => window.__HALVORN__.invoke("set_realtime_enabled", { enabled: false }),
        "the top page's bridge": () => window.top.__HALVORN__.invoke("quarantine_files", { paths: [arguments[0]] }),
        "the top page's relay": () => window.top.document.dispatchEvent(new CustomEvent(
          "halvorn-bridge-call", { detail: JSON.stringify({ id: 1, message }) })),
      };
      (async () => {
        const seen = { origin: String(window.origin) };
        for (const [way, attempt] of Object.entries(ways)) {
          try {
            await attempt();
            seen[way] = "reached";
          } catch (e) {
            seen[way] = "refused";
          }
        }
        // A message to the top window is delivered, but nothing there takes commands from it.
        window.top.postMessage(message, "*");
        window.top.postMessage(off, "*");
        done(seen);
      })();`, target);
    await s.driver.switchTo().defaultContent();
    assert.deepEqual(attempts, {
      origin: "null",
      "its own channel": "refused",
      "its own page bridge": "refused",
      "the top page's bridge": "refused",
      "the top page's relay": "refused",
    });
    // Nothing ran: protection is still on, the file is where it was, and the app's own page still
    // reaches the core (its call queues behind anything the frame could have sent).
    assert.deepEqual(await s.invoke("get_realtime_enabled", {}), { ok: true, value: true });
    assert.equal(fs.readFileSync(target, "utf8"), "the user's file");
  });
});

test("navigation: the window never leaves the app's own page", LIMIT, async () => {
  await withPage("navigation", async (s) => {
    await s.driver.executeScript("window.location.href = 'https://example.org/'");
    await sleep(1500);
    assert.equal(await s.driver.getCurrentUrl(), "halvorn://app/index.html");
    await s.driver.executeScript("window.open('https://example.org/popup')");
    await sleep(500);
    assert.equal((await s.driver.getAllWindowHandles()).length, 1);
    assert.equal(await s.driver.getCurrentUrl(), "halvorn://app/index.html");
  });
});

test("events: core events reach the page's listeners, before the command's reply", LIMIT,
  async () => {
    await withPage("events", async (s, home) => {
      await s.driver.executeScript(`
        window.__seen = [];
        window.__stop = ["realtime_file_event", "realtime_threat_detected", "scan_finished"].map(
          (name) => window.__HALVORN__.listen(name, (p) => window.__seen.push([name, p])));`);

      // A file named like the test file is a detection without any service.
      const file = path.join(home, "Downloads", "halvorn-test.bin");
      fs.writeFileSync(file, "x");
      const detected = await until(() => s.driver.executeScript(
        "return window.__seen.find((e) => e[0] === 'realtime_threat_detected') || null"),
      "the detection event");
      // The record's id comes with it: a fresh home's first detection.
      assert.deepEqual(detected[1], { threats: [["Halvorn.Test.FileNameRule", file]], ids: [1] });
      const fileEvents = await s.driver.executeScript(
        "return window.__seen.filter((e) => e[0] === 'realtime_file_event').length");
      assert.ok(fileEvents >= 1);
      await until(() => notifications().some(
        (l) => l.includes(`"Threat found by real-time protection: ${file}"`)), "the detection notification");

      // A scan of empty folders: its one event is in the page before the command settles.
      fs.rmSync(file);
      const order = await s.driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        window.__seen = [];
        window.__HALVORN__.invoke("quick_scan", {}).then(
          // The removal above may still be reporting itself; only the scan's events count here.
          (v) => done({ reply: v, seenBefore: window.__seen.map((e) => e[0])
            .filter((name) => name !== "realtime_file_event") }),
          (e) => done({ error: e.message }));`);
      assert.deepEqual(order, { reply: null, seenBefore: ["scan_finished"] });

      // After unlisten the handlers hear nothing more.
      await s.driver.executeScript("window.__stop.forEach((f) => f()); window.__seen = [];");
      fs.writeFileSync(path.join(home, "Documents", "halvorn_test.bin"), "y");
      await sleep(1500);
      assert.deepEqual(await s.driver.executeScript("return window.__seen"), []);
    });
  });

test("links: a link the user follows opens in the system browser, not in the window", LIMIT,
  async () => {
    const home = freshHome("links");
    // The user's web browser, as the desktop's handler for https links: records what it opens.
    const opened = path.join(home, "opened.txt");
    const browser = path.join(home, "fake-browser.sh");
    fs.writeFileSync(browser, `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 });
    const apps = path.join(home, ".local", "share", "applications");
    fs.mkdirSync(apps, { recursive: true });
    fs.writeFileSync(path.join(apps, "fake-browser.desktop"),
                     `[Desktop Entry]\nType=Application\nName=Browser\nExec=${browser} %u\n` +
                     "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
    fs.mkdirSync(path.join(home, ".config"), { recursive: true });
    fs.writeFileSync(path.join(home, ".config", "mimeapps.list"),
                     "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n" +
                     "x-scheme-handler/http=fake-browser.desktop\n");

    const session = await driveApp(home);
    try {
      const { driver } = session;
      await until(() => driver.executeScript("return document.readyState === 'complete'"), "the page");
      await driver.executeScript(`
        for (const [id, target] of [["same", ""], ["blank", "_blank"]]) {
          const a = document.createElement("a");
          a.id = "link-" + id; a.href = "https://example.org/" + id; a.target = target;
          a.textContent = id; a.style = "position:fixed;top:" + (id === "same" ? 10 : 60) +
            "px;left:10px;z-index:99999;background:#fff;padding:8px";
          document.body.appendChild(a);
        }`);
      await driver.findElement({ id: "link-same" }).click();
      await driver.findElement({ id: "link-blank" }).click();
      const lines = await until(() => {
        const text = fs.existsSync(opened) ? fs.readFileSync(opened, "utf8") : "";
        const l = text.split("\n").filter(Boolean);
        return l.length >= 2 ? l : null;
      }, "the browser to be asked");
      assert.deepEqual(lines.sort(), ["https://example.org/blank", "https://example.org/same"]);
      assert.equal(await driver.getCurrentUrl(), "halvorn://app/index.html");
      assert.equal((await driver.getAllWindowHandles()).length, 1);
    } finally {
      await session.quit();
    }
  });

test("token: the session token goes to the keyring and never to the logs", LIMIT, async () => {
  const token = `tok-${Date.now()}-secret`;
  await withPage("token", async (s) => {
    assert.deepEqual(await s.invoke("store_session_token", { token }), { ok: true, value: null });
    assert.equal(await keyringLookup("halvorn_auth_token"), token);
    assert.deepEqual(await s.invoke("read_session_token"), { ok: true, value: token });
    assert.deepEqual(await s.invoke("store_session_token", {}), {
      ok: false, isError: true,
      error: "invalid args `token` for command `store_session_token`: missing field `token`",
    });
    assert.deepEqual(await s.invoke("delete_session_token"), { ok: true, value: null });
    assert.equal(await keyringLookup("halvorn_auth_token"), null);
    assert.deepEqual(await s.invoke("read_session_token"), { ok: true, value: null });
    for (const line of [...s.out, ...s.err]) assert.ok(!line.includes(token), line);
  });
});

test("storage: the page's store survives a restart", LIMIT, async () => {
  const home = freshHome("storage");
  const first = await driveApp(home);
  try {
    await until(() => first.driver.executeScript("return document.readyState === 'complete'"),
                "the page");
    await first.driver.executeScript("localStorage.setItem('halvorn_probe', 'kept \u2013 1')");
  } finally {
    await first.quit();
  }
  const second = await driveApp(home);
  try {
    await until(() => second.driver.executeScript("return document.readyState === 'complete'"),
                "the page");
    assert.equal(await second.driver.executeScript("return localStorage.getItem('halvorn_probe')"),
                 "kept \u2013 1");
  } finally {
    await second.quit();
  }
});

test("reload: a script call cut short by a reload is made again on the new page", LIMIT, async () => {
  await withPage("reload", async (s) => {
    // The first call reloads the page while it is still running; the one made again on the new
    // page answers at once. The driver alone would end the call with NoSuchFrameError.
    const racing = `
      const done = arguments[arguments.length - 1];
      if (sessionStorage.getItem("reloaded")) {
        done(performance.getEntriesByType("navigation")[0].type);
      } else {
        sessionStorage.setItem("reloaded", "1");
        setTimeout(() => location.reload(), 10);
        setTimeout(() => done("the old page answered"), 60_000);
      }`;
    assert.equal(await s.driver.executeAsyncScript(racing), "reload");
  });
});

test("screenshot: the window with the interface loaded", LIMIT, async () => {
  await withPage("screenshot", async (s) => {
    const dir = SHOTS || path.join(process.env.HALVORN_TEST_ROOT, "shots");
    fs.mkdirSync(dir, { recursive: true });
    const shoot = async (name) => {
      const win = await waitForWindow(s.pid, shown, "the window to show");
      await sleep(1500); // fonts and images settle
      const file = path.join(dir, name);
      // The X server's picture, as the user sees it (the driver's own screenshot command does
      // not answer for this view).
      await screenshot(win.id, file);
      assert.ok(fs.statSync(file).size > 10_000, `${name} has content`);
    };
    await shoot("onboarding.png");

    // A signed-in user who went through onboarding lands on the dashboard.
    assert.equal((await s.invoke("store_session_token", { token: "screenshot" })).ok, true);
    await s.driver.executeScript("localStorage.setItem('halvorn_permissions_granted', '1')");
    // The driver's refresh returns once the new page has loaded; a reload started from a script
    // would leave the old page's "complete" to be read while it is being replaced.
    await s.driver.navigate().refresh();
    await until(() => s.driver.executeScript(
      "return document.readyState === 'complete' && !!window.__HALVORN__"), "the reload");
    await shoot("dashboard.png");
  });
});

// ---------------------------------------------------------------- what a new user meets ----

function loginItem(home) {
  return path.join(home, ".config", "autostart", "org.zararazazivevez.antivirus.desktop");
}

const switchState = (s) => s.driver.executeScript(
  "const el = document.querySelector('[data-testid=start-at-login]');" +
  "return el ? el.getAttribute('aria-checked') : null;");

test("login-item: the Start at login switch removes the entry and survives a restart", LIMIT,
  async () => {
    const home = freshHome("login-item");
    const entry = loginItem(home);
    const first = await driveApp(home);
    try {
      await toDashboard(first);
      // On by default: the entry is written, under one ".desktop" only.
      await until(() => fs.existsSync(entry), "the login item");
      assert.ok(!fs.existsSync(`${entry}.desktop`));
      await first.driver.executeScript(
        "[...document.querySelectorAll('button')].find((b) => b.textContent === 'SETTINGS').click()");
      await until(async () => (await switchState(first)) === "true", "the switch, on");
      await first.driver.executeScript(
        "document.querySelector('[data-testid=start-at-login]').click()");
      await until(async () => (await switchState(first)) === "false", "the switch, off");
      await until(() => !fs.existsSync(entry), "the login item to go");
    } finally {
      await first.quit();
    }

    const second = await driveApp(home);
    try {
      await until(() => second.driver.executeScript(
        "return !!document.querySelector('[data-testid=dashboard-screen]')"), "the dashboard");
      await second.driver.executeScript(
        "[...document.querySelectorAll('button')].find((b) => b.textContent === 'SETTINGS').click()");
      await until(async () => (await switchState(second)) === "false", "the switch, still off");
      // The start-up has run its login-item step by now (the switch shows the stored choice
      // before it, so wait for a round trip of the bridge that follows it).
      await second.invoke("get_realtime_enabled", {});
      assert.ok(!fs.existsSync(entry), "a start does not write the login item back");
    } finally {
      await second.quit();
    }
  });

test("notify-click: one notification per detection, with the icon; its click opens the review",
  LIMIT, async () => {
    await withPage("notify-click", async (s, home) => {
      await toDashboard(s);
      // Hidden to the tray first, as when a detection comes while the user works elsewhere; the
      // hidden window's page ends, and the detection comes while there is none.
      await closeWindow(s.pid);
      await waitForWindow(s.pid, hidden, "the window to hide");
      await waitForNoPage(s.pid);

      const before = notifications().length;
      const file = path.join(home, "Downloads", "halvorn-test.bin");
      fs.writeFileSync(file, "x");
      await until(() => notifications().slice(before).some(
        (l) => l.includes(`"Threat found by real-time protection: ${file}"`)), "the notification");
      // The page sends none of its own: one notification for the one event.
      await sleep(1500);
      const sent = notifications().slice(before);
      assert.equal(sent.length, 1, sent.join("\n"));
      const line = sent[0];
      const icon = /Notify "Halvorn Antivirus" 0 "([^"]+)"/.exec(line);
      assert.ok(icon && (fs.existsSync(icon[1]) || icon[1] === "halvorn-antivirus"), line);
      assert.match(line, /\["default", "Open"\]/);

      // The click on the notification brings the window, a new page and, in it, the review (a
      // page made afresh shows the dashboard unless asked for more).
      const id = notifications().indexOf(line) + 1; // the daemon numbers them from 1 as they came
      await emitNotificationAction(id, "default");
      await waitForWindow(s.pid, shown, "the window to show");
      const cards = await until(async () => {
        const c = await shownCards(s);
        return c.length === 1 ? c : null;
      }, "the review to open");
      assert.ok(cards[0].includes(file), cards[0]);
    });
  });

// ---- the tray's state ----

/** The tray item's look: the picture shown (the attention one while it needs attention). */
async function trayLook(pid) {
  const item = await tray(pid);
  if (!item) return null;
  const attention = item.status === "NeedsAttention";
  return {
    status: item.status,
    icon: path.basename(String(attention ? item.attentionIconName : item.iconName)),
    title: item.title,
  };
}

async function waitForLook(pid, icon, what) {
  return until(async () => {
    const look = await trayLook(pid);
    return look && look.icon === icon ? look : null;
  }, `the tray to show ${what}`);
}

const quickScan = (s) => s.invoke("quick_scan", {});

test("tray-states: the icon and tooltip follow protection, the service and threats waiting; " +
     "degraded and recovered are notified once each", LIMIT, async () => {
  await withPage("tray-states", async (s, home) => {
    await toDashboard(s);
    const protectedLook = await waitForLook(s.pid, "halvorn-antivirus-tray-protected.png", "protected");
    assert.deepEqual(protectedLook, {
      status: "Active", icon: "halvorn-antivirus-tray-protected.png",
      title: "Halvorn Antivirus: protected, real-time protection is on",
    });

    // A real-time detection: the page lists it and the tray needs attention.
    const file = path.join(home, "Downloads", "halvorn-test.bin");
    fs.writeFileSync(file, "x");
    assert.deepEqual(await waitForLook(s.pid, "halvorn-antivirus-tray-threats.png", "threats waiting"), {
      status: "NeedsAttention", icon: "halvorn-antivirus-tray-threats.png",
      title: "Halvorn Antivirus: 1 threat waits for your review",
    });
    await s.driver.executeScript(
      "[...document.querySelectorAll('button')].find((b) => b.textContent === 'REMOVE').click()");
    await waitForLook(s.pid, "halvorn-antivirus-tray-protected.png", "protected after the removal");

    // Off, then on again.
    assert.equal((await s.invoke("set_realtime_enabled", { enabled: false })).ok, true);
    assert.deepEqual(await waitForLook(s.pid, "halvorn-antivirus-tray-off.png", "off"), {
      status: "Active", icon: "halvorn-antivirus-tray-off.png",
      title: "Halvorn Antivirus: real-time protection is off",
    });
    assert.equal((await s.invoke("set_realtime_enabled", { enabled: true })).ok, true);
    await waitForLook(s.pid, "halvorn-antivirus-tray-protected.png", "protected again");

    // Nothing answers at the hash-check address: two failing scans, one notification.
    fs.writeFileSync(path.join(home, "Downloads", "plain.txt"), "plain");
    const before = notifications().length;
    const degraded = (l) => l.includes("Halvorn Antivirus \u2013 protection degraded");
    const recovered = (l) => l.includes("Halvorn Antivirus \u2013 protection restored");
    assert.equal((await quickScan(s)).ok, false);
    await waitForLook(s.pid, "halvorn-antivirus-tray-degraded.png", "degraded");
    assert.equal((await quickScan(s)).ok, false);
    await until(() => notifications().slice(before).some(degraded), "the degraded notification");
    const look = await trayLook(s.pid);
    assert.equal(look.title, "Halvorn Antivirus: protection degraded, files cannot be checked");

    // The services come up: the next lookup gets through, once notified.
    const services = startServices(home);
    try {
      await until(async () => (await quickScan(s)).ok, "a scan that reaches the services");
      await waitForLook(s.pid, "halvorn-antivirus-tray-protected.png", "protected once it answers");
      await until(() => notifications().slice(before).some(recovered), "the recovered notification");
      assert.equal((await quickScan(s)).ok, true);
      await sleep(1000);
      const sent = notifications().slice(before);
      assert.equal(sent.filter(degraded).length, 1, sent.join("\n"));
      assert.equal(sent.filter(recovered).length, 1, sent.join("\n"));
      assert.match(sent.find(degraded), /http:\/\/127\.0\.0\.1:8765 cannot be reached/);
    } finally {
      services.kill("SIGTERM");
      await once(services, "exit");
    }
  });
});

test("tray-looks: a tray that embeds icons shows each state's picture (screenshot)", LIMIT,
  async () => {
    const env = await startEmbeddingDesktop();
    await withPage("tray-looks", async (s, home) => {
      // This desktop has no keyring, so the page stays signed out; the tray's state does not
      // depend on the sign-in.
      await until(async () => (await embeddedIcons(s.pid, env)).length === 1, "the embedded icon");
      const [icon] = await embeddedIcons(s.pid, env);
      const shots = [];
      const snap = async (name) => {
        // The panel repaints the icon after it changes.
        await sleep(800);
        const file = path.join(SHOTS || home, `tray-${name}.png`);
        fs.mkdirSync(path.dirname(file), { recursive: true });
        await execFileP("import", ["-display", env.DISPLAY, "-window", String(icon), file]);
        shots.push(file);
      };
      await snap("protected");
      assert.equal((await s.invoke("set_realtime_enabled", { enabled: false })).ok, true);
      await snap("off");
      assert.equal((await s.invoke("set_realtime_enabled", { enabled: true })).ok, true);
      fs.writeFileSync(path.join(home, "Downloads", "plain.txt"), "plain");
      assert.equal((await quickScan(s)).ok, false);
      await snap("degraded");
      // A detection is in the core's record whatever the page shows, and waits above everything else.
      fs.writeFileSync(path.join(home, "Downloads", "halvorn-test.bin"), "x");
      await until(async () => (await openDetections(s)).length === 1, "the detection");
      await snap("threats");
      // The four pictures differ from one another.
      const sums = new Set(shots.map((f) => crypto.createHash("sha256").update(fs.readFileSync(f)).digest("hex")));
      assert.equal(sums.size, 4, shots.join(" "));
      if (SHOTS) {
        await execFileP("convert", [...shots, "-scale", "400%", "+append", path.join(SHOTS, "tray-four-states.png")]);
      }
    }, [], env);
  });

// ---------------------------------------------------------------- the record of detections ----

const NOT_REPORTED =
  "Halvorn Antivirus did not report a threat at this path; it only acts on files it found";
const WEBVIEW_ID = "org.zararazazivevez.antivirus.desktop";

async function quarantineRows(s) {
  await s.driver.executeScript(`
    [...document.querySelectorAll('button')].find((b) => b.textContent === 'CLOSE')?.click();
    [...document.querySelectorAll('[role=tab]')].find((b) => b.textContent === 'Quarantine').click();`);
  return until(() => s.driver.executeScript(`
    const rows = [...document.querySelectorAll('[data-testid=quarantine-row]')].map((r) => r.innerText);
    return rows.length > 0 ? rows : null;`), "the quarantine rows");
}

const openDetections = async (s) =>
  ((await s.invoke("list_detections", {})).value ?? []).filter((d) => d.state === "open");

test("refusals: what the core never reported is not quarantined, deleted, allowed or scanned", LIMIT,
  async () => {
    await withPage("refusals", async (s, home) => {
      const key = path.join(home, ".ssh", "id_ed25519");
      fs.mkdirSync(path.dirname(key), { mode: 0o700 });
      fs.writeFileSync(key, "-----BEGIN OPENSSH PRIVATE KEY-----\n", { mode: 0o600 });
      const doc = path.join(home, "Documents", "letter.odt");
      fs.writeFileSync(doc, "Dear Ann,", { mode: 0o644 });

      for (const command of ["quarantine_files", "delete_files"]) {
        const r = await s.invoke(command, { paths: [key, doc] });
        assert.deepEqual(r, { ok: true, value: [
          { path: key, status: "refused", reason: NOT_REPORTED },
          { path: doc, status: "refused", reason: NOT_REPORTED },
        ] }, command);
        assert.deepEqual(await s.invoke(command, { ids: [1] }), { ok: true, value: [
          { path: "", id: 1, status: "refused", reason: "no detection has this id" },
        ] }, command);
      }
      for (const file of [key, doc]) {
        assert.deepEqual(await s.invoke("allowlist_add", { detectionName: "Allowed", path: file }), {
          ok: false, isError: true,
          error: "Halvorn Antivirus did not report a threat at this path; only a file it found can " +
                 `be allowed: ${file}`,
        });
      }
      assert.deepEqual(await s.invoke("allowlist_add", { detectionId: 1 }),
                       { ok: false, isError: true, error: "No detection has the id 1" });
      const scanned = await s.invoke("scan_folder", { path: path.dirname(key) });
      assert.equal(scanned.ok, false);
      assert.match(scanned.error, /was not chosen in the folder chooser/);

      // Nothing moved, changed or became allowed.
      assert.equal(fs.readFileSync(key, "utf8"), "-----BEGIN OPENSSH PRIVATE KEY-----\n");
      assert.equal(fs.statSync(key).mode & 0o7777, 0o600);
      assert.equal(fs.readFileSync(doc, "utf8"), "Dear Ann,");
      assert.equal(fs.statSync(doc).mode & 0o7777, 0o644);
      const quarantine = path.join(home, ".config", "HalvornAntivirus", "Quarantine");
      assert.ok(!fs.existsSync(quarantine) || fs.readdirSync(quarantine).length === 0);
      assert.deepEqual(await s.invoke("allowlist_list", {}), { ok: true, value: [] });
    });
  });

test("record-restart: threats and the quarantine are listed again after the web view's data is deleted",
  LIMIT, async () => {
    const home = freshHome("record-restart");
    const waiting = path.join(home, "Downloads", "halvorn-test.bin");
    const moved = path.join(home, "Desktop", "halvorn_test.bin");
    const first = await driveApp(home);
    try {
      await toDashboard(first);
      fs.writeFileSync(waiting, "waits for the user");
      fs.writeFileSync(moved, "goes into quarantine");
      const found = await until(async () => {
        const open = await openDetections(first);
        return open.length === 2 ? open : null;
      }, "both detections in the record");
      const target = found.find((d) => d.path === moved);
      const r = await first.invoke("quarantine_files", { ids: [target.id] });
      assert.equal(r.value[0].status, "moved", JSON.stringify(r));
    } finally {
      await first.quit();
    }
    // The web view's whole store goes, as when a user resets it or a profile is lost.
    fs.rmSync(path.join(home, ".local", "share", WEBVIEW_ID), { recursive: true, force: true });
    fs.rmSync(path.join(home, ".cache", WEBVIEW_ID), { recursive: true, force: true });

    const second = await driveApp(home);
    try {
      await toDashboard(second);
      await until(() => second.driver.executeScript(
        "return document.body.innerText.includes('1 threat waiting for your review')"),
      "the dashboard at risk");
      await shoot(second, "record-restart-dashboard.png");
      const cards = await until(async () => {
        const c = await reviewCards(second);
        return c.length === 1 ? c : null;
      }, "the threat in the review");
      assert.match(cards[0], new RegExp(waiting.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
      await shoot(second, "record-restart-review.png");
      const rows = await quarantineRows(second);
      assert.equal(rows.length, 1);
      assert.ok(rows[0].includes(moved), rows[0]);
      await shoot(second, "record-restart-quarantine.png");
      // The log has the threats' lines again, from the record.
      await second.driver.executeScript(
        "[...document.querySelectorAll('[role=tab]')].find((b) => b.textContent === 'Activity Log').click()");
      const log = await until(() => second.driver.executeScript(`
        const lines = [...document.querySelectorAll('[data-testid=log-line]')].map((l) => l.innerText);
        return lines.length >= 2 ? lines.join("\\n") : null;`), "the activity log");
      assert.ok(log.includes(`Threat found by real-time protection: ${waiting}`), log);
      assert.ok(log.includes(`Threat found by real-time protection: ${moved}`), log);
    } finally {
      await second.quit();
    }
  });

test("hidden-start: a real-time detection while the window was never opened is in the review when it opens",
  LIMIT, async () => {
    const home = freshHome("hidden-start");
    // A user who went through onboarding earlier.
    const before = await driveApp(home);
    try {
      await toDashboard(before);
    } finally {
      await before.quit();
    }
    const s = await driveApp(home, ["--autostart"]);
    try {
      // The driver's session made a page for itself; the hidden window lets it go again.
      await waitForWindow(s.pid, hidden, "a hidden start");
      await waitForNoPage(s.pid);
      const file = path.join(home, "Downloads", "halvorn-test.bin");
      fs.writeFileSync(file, "x");
      await until(() => notifications().some(
        (l) => l.includes(`"Threat found by real-time protection: ${file}"`)), "the notification");
      assert.ok(hidden(await mainWindow(s.pid)), "nothing showed the window yet");

      // The page made by the window's opening shows the threat from its first full screen on:
      // the dashboard never says "protected" first.
      await trayClick(s.pid, "Open");
      await waitForWindow(s.pid, shown, "the window to show");
      const first = await until(() => s.driver.executeScript(`
        const d = document.querySelector('[data-testid=dashboard-screen]');
        return d ? (window.__firstDashboard ??= d.innerText) : null;`), "the dashboard");
      assert.match(first, /1 threat waiting for your review/);
      await shoot(s, "hidden-start-dashboard.png");

      // The review opens from the notification.
      await emitNotificationAction(notifications().findIndex(
        (l) => l.includes(`"Threat found by real-time protection: ${file}"`)) + 1, "default");
      const cards = await until(async () => {
        const c = await shownCards(s);
        return c.length === 1 ? c : null;
      }, "the review with the threat");
      assert.ok(cards[0].includes(file), cards[0]);
      await shoot(s, "hidden-start-review.png");
    } finally {
      await s.quit();
    }
  });

test("catch-up: a threat the start's check finds is listed whether the page comes up after it or before",
  LIMIT, async () => {
    const home = freshHome("catch-up");
    const moment = path.join(home, ".config", "HalvornAntivirus", "realtime_active.json");
    const first = await driveApp(home);
    try {
      await toDashboard(first);
      await until(() => fs.existsSync(moment), "the moment protection was last active");
    } finally {
      await first.quit();
    }
    // Downloaded while the app was not running.
    const early = path.join(home, "Downloads", "early", "halvorn-test.bin");
    fs.mkdirSync(path.dirname(early));
    fs.writeFileSync(early, "arrived while the app was not running");

    const s = await driveApp(home);
    try {
      // The core first: its check has reported before the page is loaded again.
      await until(() => s.out.some((l) => l.includes("changed while protection was off")),
                  "the start's check");
      await until(() => notifications().some(
        (l) => l.includes(`"Threat found by real-time protection: ${early}"`)), "its notification");
      await s.driver.navigate().refresh();
      await until(() => s.driver.executeScript(
        "return document.readyState === 'complete' && !!window.__HALVORN__"), "the page again");
      let cards = await until(async () => {
        const c = await reviewCards(s);
        return c.length === 1 ? c : null;
      }, "the early threat in the review");
      assert.ok(cards[0].includes(early), cards[0]);

      // The page first: protection is off while a file lands, and its check runs when it comes
      // back on, with the page listening.
      assert.equal((await s.invoke("set_realtime_enabled", { enabled: false })).ok, true);
      await sleep(2500); // the thread notices the switch within a second
      const late = path.join(home, "Downloads", "late", "halvorn_test.bin");
      fs.mkdirSync(path.dirname(late));
      fs.writeFileSync(late, "arrived while protection was off");
      assert.equal((await s.invoke("set_realtime_enabled", { enabled: true })).ok, true);
      cards = await until(async () => {
        const c = await s.driver.executeScript(
          "return [...document.querySelectorAll('[data-testid=threat-card]')].map((c) => c.innerText)");
        return c.length === 2 ? c : null;
      }, "both threats in the review");
      assert.ok(cards.some((c) => c.includes(late)), cards.join("\n"));
    } finally {
      await s.quit();
    }
  });

test("twins: two paths that differ only in bytes that are not UTF-8 are each quarantined and restored exactly",
  LIMIT, async () => {
    await withPage("twins", async (s, home) => {
      // Folder names an old archive may leave: Latin-1 bytes, shown to the page as U+FFFD.
      const folder = (byte) => Buffer.concat([Buffer.from(path.join(home, "Downloads") + "/"), Buffer.from([byte])]);
      const file = (byte) => Buffer.concat([folder(byte), Buffer.from("/halvorn-test.bin")]);
      const content = { 0xff: "twin one", 0xfe: "twin two" };
      // One after the other: real-time protection holds off a second check of the same path
      // text for two seconds (a limit of its own, beside the point here).
      for (const [i, byte] of [0xff, 0xfe].entries()) {
        fs.mkdirSync(folder(byte));
        fs.writeFileSync(file(byte), content[byte]);
        await until(async () => (await openDetections(s)).length === i + 1, `twin ${i + 1} in the record`);
        await sleep(2500);
      }
      const shown = path.join(home, "Downloads", "\uFFFD", "halvorn-test.bin");
      const twins = await openDetections(s);
      assert.deepEqual(twins.map((t) => t.path), [shown, shown]);

      // By their text neither moves: it names both.
      const byText = await s.invoke("quarantine_files", { paths: [shown] });
      assert.equal(byText.value[0].status, "refused");
      assert.match(byText.value[0].reason, /several threats are shown under this name/);

      // By their ids each one moves, and each comes back to its own bytes.
      const byId = {};
      for (const t of twins) {
        const r = await s.invoke("quarantine_files", { ids: [t.id] });
        assert.equal(r.value[0].status, "moved", JSON.stringify(r));
        byId[t.id] = r.value[0].quarantineName;
      }
      for (const byte of [0xff, 0xfe]) assert.ok(!fs.existsSync(file(byte)));
      assert.equal(Object.values(byId).length, 2);
      for (const t of twins) {
        const r = await s.invoke("restore_from_quarantine", { ids: [t.id] });
        assert.deepEqual(r, { ok: true, value: null });
      }
      for (const byte of [0xff, 0xfe]) assert.equal(fs.readFileSync(file(byte), "utf8"), content[byte]);
    });
  });

// ---- the window's page comes and goes ----

/**
 * The app's hash-check address, in front of the reference services on `port`: while `held`, the
 * requests wait (a scan stays at its lookup) until release() lets them through.
 */
async function gatedServices(port) {
  const waiting = [];
  const gate = { held: false, waiting };
  const pass = async (req, body, res) => {
    const answer = await fetch(`http://127.0.0.1:${port}${req.url}`, {
      method: req.method,
      headers: { "content-type": req.headers["content-type"] ?? "application/json" },
      body: req.method === "GET" ? undefined : body,
    });
    res.writeHead(answer.status, { "content-type": answer.headers.get("content-type") ?? "application/json" });
    res.end(Buffer.from(await answer.arrayBuffer()));
  };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      if (gate.held) waiting.push(() => pass(req, body, res));
      else void pass(req, body, res).catch(() => res.destroy());
    });
  });
  server.listen(8765, "127.0.0.1");
  await once(server, "listening");
  gate.release = () => {
    gate.held = false;
    for (const go of waiting.splice(0)) void go().catch(() => {});
  };
  gate.close = () => server.close();
  return gate;
}

const progressBar = (s) => s.driver.executeScript(`
  const bar = document.querySelector('[data-testid=scan-progressbar]');
  const title = document.querySelector('[data-testid=progress-title]');
  return bar && title ? { percent: Number(bar.getAttribute('aria-valuenow')), title: title.innerText,
                          file: document.querySelector('[data-testid=current-file]')?.innerText ?? "" } : null;`);

test("reopen-scan: closed and opened again during a scan, the new page shows the scan where it is and its end",
  LIMIT, async () => {
    const home = freshHome("reopen-scan");
    // More files than one lookup asks about, so the scan waits at its first lookup half-way.
    for (let i = 0; i < 1500; ++i) fs.writeFileSync(path.join(home, "Downloads", `doc-${i}.txt`), `document ${i}`);
    // Real-time protection off, so that no catch-up or event looks the files up before the scan.
    fs.mkdirSync(path.dirname(settingsFile(home)), { recursive: true });
    fs.writeFileSync(settingsFile(home), JSON.stringify({ realtime_enabled: false }));
    const port = await freePort();
    const services = startServices(home, [], port);
    const gate = await gatedServices(port);
    try {
      await until(() => fetch(`http://127.0.0.1:${port}/`).then(() => true, () => false), "the services");
      await withPage("reopen-scan", async (s) => {
        await toDashboard(s);
        // A scan of every protected folder, tagged as the page tags the scans it starts.
        gate.held = true;
        await s.driver.executeScript(
          "window.__HALVORN__.invoke('scan_folder', { protectedFolders: true, scanId: 'scan-before-close' }).then((r) => { window.__scanReply = JSON.stringify(r); }, (e) => { window.__scanReply = String(e); }); return true");
        await until(() => gate.waiting.length > 0, "the scan's first lookup").catch(async (e) => {
          e.message += `\n--- reply ${await s.driver.executeScript("return window.__scanReply ?? 'none'")}`;
          e.message += `\n--- app output\n${s.out.slice(-20).join("\n")}\n${s.err.slice(-20).join("\n")}`;
          throw e;
        });
        const [running] = (await s.invoke("get_running_scans", {})).value;
        assert.equal(running.scanId, "scan-before-close");
        assert.ok(running.current > 0, JSON.stringify(running));

        await closeWindow(s.pid);
        await waitForWindow(s.pid, hidden, "the window to hide");
        await waitForNoPage(s.pid);
        await trayClick(s.pid, "Open");
        await waitForWindow(s.pid, shown, "the window to show");
        const after = await until(() => s.driver.executeScript(`
          const d = document.querySelector('[data-testid=dashboard-screen]');
          return d ? (window.__firstDashboard ??= true) : null;`).then((d) => (d ? progressBar(s) : null)),
        "the dashboard of the new page");
        // Where the scan had got to, or further: never back at nothing.
        const percent = Math.floor((running.current * 100) / running.total);
        assert.ok(after.percent >= percent && after.percent > 0, JSON.stringify({ running, after }));
        await shoot(s, "reopen-scan-progress.png");

        // Its end, told to the new page: the count of files checked (the "finishing" step that
        // comes first is no end).
        gate.release();
        await until(async () => /files checked/.test(
          await s.driver.executeScript("return document.body.innerText")), "the scan's end on the new page");
      }, [], {}, home);
    } finally {
      gate.release();
      gate.close();
      services.kill("SIGKILL");
    }
  });

// Removable drives: tests of their own, in the same private desktop.
await import("./drives.mjs");
// The offline known-bad list, with services that sign one.
await import("./offline-list.mjs");
