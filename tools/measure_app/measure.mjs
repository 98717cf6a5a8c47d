// Measures the app as a user runs it, in one run: memory (PSS summed over the app and every
// process it started) 15 s after a start at login (hidden), 15 s after a shown start and 30 s
// after that window is closed again; the time from the tray's Open to the page's first full
// paint; and idle CPU over a minute, hidden and shown. Run through measure.sh, which provides the
// private desktop of the real-app tests. Each figure is printed beside its target.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import {
  alive, closeWindow, driveApp, followPage, freshHome, launchApp, sleep, startDesktop, stopAll,
  stopApps, trayClick, until, waitForNoPage, waitForTray, waitForWindow,
} from "../../tests/app/harness.mjs";

const ROUNDS = Number(process.argv[2] || 5);
const SETTLE_MS = 15_000;
const CLOSED_MS = 30_000;
const CPU_MS = 60_000;
const TICKS = 100; // USER_HZ on Linux

function stat(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const close = text.lastIndexOf(")");
  return { comm: text.slice(text.indexOf("(") + 1, close), fields: text.slice(close + 2).split(" ") };
}

function descendants(root) {
  const parentOf = new Map();
  for (const e of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(e)) continue;
    try {
      parentOf.set(Number(e), Number(stat(e).fields[1]));
    } catch {
      // ended meanwhile
    }
  }
  const out = [root];
  for (let i = 0; i < out.length; ++i) {
    for (const [pid, ppid] of parentOf) if (ppid === out[i]) out.push(pid);
  }
  return out.filter(alive);
}

function memoryOf(pid) {
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] ?? 0);
  return { name: stat(pid).comm, rss: kb("Rss"), pss: kb("Pss") };
}

const mb = (kb) => (kb / 1024).toFixed(1);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** PSS of the app and its processes now, with each process's share. */
function memory(pid) {
  const procs = descendants(pid).map(memoryOf);
  const pss = procs.reduce((a, p) => a + p.pss, 0);
  return { pss, text: `${mb(pss)} MB (${procs.map((p) => `${p.name} ${mb(p.pss)}`).join(", ")})` };
}

/** CPU time (ms) the app and its processes spend over `ms`, measured from /proc. */
async function idleCpu(pid, ms) {
  const ticks = () => new Map(descendants(pid).map((p) => {
    const f = stat(p).fields;
    return [p, Number(f[11]) + Number(f[12])]; // utime + stime
  }));
  const before = ticks();
  await sleep(ms);
  let sum = 0;
  for (const [p, t] of ticks()) sum += t - (before.get(p) ?? 0);
  return (sum * 1000) / TICKS;
}

const load = () => os.loadavg().map((l) => l.toFixed(2)).join(" ");

// The page's start-up enables start at login; the entry appearing means the page has run.
const loginEntry = (home) => path.join(home, ".config", "autostart", "org.zararazazivevez.antivirus.desktop");

async function hiddenStart() {
  const app = launchApp(freshHome("hidden"), ["--autostart"]);
  await waitForTray(app.pid);
  await app.waitForOut(/^Realtime watcher started on /);
  await sleep(SETTLE_MS);
  const mem = memory(app.pid);
  const cpu = await idleCpu(app.pid, CPU_MS);
  await stopApps();
  return { mem, cpu };
}

async function shownStart() {
  const home = freshHome("shown");
  const app = launchApp(home);
  await waitForTray(app.pid);
  await until(() => fs.existsSync(loginEntry(home)), "the page's start-up");
  await sleep(SETTLE_MS);
  const mem = memory(app.pid);
  const cpu = await idleCpu(app.pid, CPU_MS);
  await closeWindow(app.pid);
  await waitForWindow(app.pid, (w) => !w.mapped, "the window to hide");
  await sleep(CLOSED_MS);
  const closed = memory(app.pid);
  await stopApps();
  return { mem, cpu, closed };
}

/** Tray Open to the mark the page sets after its first full screen, on a window hidden long
 * enough for its page to have ended. Needs a build with automation (the page is read through
 * WebKitWebDriver); the driver keeps the web context, so the network process is already up. */
async function reopenTimes() {
  const session = await driveApp(freshHome("reopen"));
  const times = [];
  try {
    await until(() => session.driver.executeScript(
      "return performance.getEntriesByName('halvorn:first-full-paint').length > 0"), "the first page");
    for (let i = 0; i < ROUNDS; ++i) {
      await closeWindow(session.pid);
      await waitForWindow(session.pid, (w) => !w.mapped, "the window to hide");
      await waitForNoPage(session.pid);
      const clicked = Date.now();
      await trayClick(session.pid, "Open");
      await followPage(session.driver);
      const at = await until(() => session.driver.executeScript(`
        const m = performance.getEntriesByName('halvorn:first-full-paint')[0];
        return m ? performance.timeOrigin + m.startTime : null;`), "the page's first full paint");
      times.push(at - clicked);
    }
  } finally {
    await session.quit();
  }
  return times;
}

function verdict(label, value, unit, target) {
  const met = value <= target ? "met" : "NOT met";
  return `${label.padEnd(46)} ${value.toFixed({ MB: 1, s: 2 }[unit] ?? 0).padStart(7)} ${unit}   target <= ${target} ${unit}: ${met}`;
}

await startDesktop();
try {
  console.log(`binary: ${process.env.HALVORN_TEST_APP}`);
  console.log(`load at start: ${load()}  (${os.cpus().length} CPUs; ${execFileSync("uptime").toString().trim()})`);
  const hidden = await hiddenStart();
  const shown = await shownStart();
  const reopen = await reopenTimes();
  console.log(`load at end: ${load()}`);
  console.log(`hidden start, ${SETTLE_MS / 1000} s: ${hidden.mem.text}`);
  console.log(`shown start, ${SETTLE_MS / 1000} s: ${shown.mem.text}`);
  console.log(`closed, ${CLOSED_MS / 1000} s: ${shown.closed.text}`);
  console.log(`reopen to first full paint, ${ROUNDS} rounds: ${reopen.map((t) => t.toFixed(0)).join(", ")} ms`);
  console.log("");
  console.log(verdict("PSS 15 s after a hidden start", hidden.mem.pss / 1024, "MB", 40));
  console.log(verdict("PSS 15 s after a shown start", shown.mem.pss / 1024, "MB", 150));
  console.log(verdict("PSS 30 s after the window closed", shown.closed.pss / 1024, "MB", 45));
  console.log(verdict("tray Open to first full paint (median)", median(reopen) / 1000, "s", 1.0));
  console.log(verdict("idle CPU over a minute, hidden", hidden.cpu, "ms", 20));
  console.log(verdict("idle CPU over a minute, shown", shown.cpu, "ms", 100));
} finally {
  await stopApps();
  stopAll();
}
