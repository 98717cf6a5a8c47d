// Page-test harness: builds the page against a loopback account service, serves it, drives
// Debian's Chromium through playwright-core, and offers a mock shell bridge that records commands.

import { execFileSync } from "node:child_process";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import type { AddressInfo } from "node:net";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { Endpoints } from "../../src/api/endpoints";
import { BridgeCallLog } from "../contract/bridge";

export const UI_DIR = resolve(fileURLToPath(new URL(".", import.meta.url)), "../..");
export const CHROMIUM = "/usr/bin/chromium";
export const VIEWPORT = { width: 1200, height: 720 };

// ---- ports, build, static server ---------------------------------------------------------

export async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as AddressInfo;
  await new Promise<void>((r) => server.close(() => r()));
  return port;
}

/**
 * The page's content security policy as the app sends it: the app's own code forms it (the
 * program ui_content_policy, which ctest names in HALVORN_CONTENT_POLICY_PROGRAM), so the page is
 * tested under exactly what the app allows.
 */
export function contentSecurityPolicy(accountBaseUrl: string, manifestUrl: string): string {
  const program =
    process.env.HALVORN_CONTENT_POLICY_PROGRAM ?? resolve(UI_DIR, "../build/asan/tests/ui_content_policy");
  if (!existsSync(program)) {
    throw new Error(
      `the app's content policy program ${program} is missing: build the target ui_content_policy ` +
        "(or set HALVORN_CONTENT_POLICY_PROGRAM to it)",
    );
  }
  return execFileSync(program, [manifestUrl, accountBaseUrl], { encoding: "utf8" });
}

/** Where the page built by buildPage looks for the release manifest. */
export function testManifestUrl(accountBaseUrl: string): string {
  return `${accountBaseUrl}/antivirus/latest.json`;
}

export function readBuildSettings(): Record<string, unknown> {
  return JSON.parse(readFileSync(resolve(UI_DIR, "../config/build-settings.json"), "utf8")) as Record<string, unknown>;
}

/** The page is built with this public key (only its format matters here; no secret half exists). */
export const TEST_UPDATE_PUBLIC_KEY = "RWQX8oYT2ud+/6MBMN361brTFOVr3dUFE2A/3cwLFattuWaSt7Rxploz";

/**
 * Builds the page into a fresh temp folder with the given account-service base URL, and any
 * other build settings replaced by `overrides` (a maker's release build, say).
 */
export async function buildPage(accountBaseUrl: string, overrides: Record<string, string> = {}): Promise<string> {
  const work = mkdtempSync(join(tmpdir(), "halvorn-ui-pages-"));
  const settings = { ...readBuildSettings(), ...overrides };
  settings.account_service_base_url = accountBaseUrl;
  // The same loopback service plays the release host for the Linux update notice.
  settings.release_manifest_url = testManifestUrl(accountBaseUrl);
  settings.update_public_key = TEST_UPDATE_PUBLIC_KEY;
  const settingsFile = join(work, "settings.json");
  writeFileSync(settingsFile, JSON.stringify(settings));
  const outDir = join(work, "dist");
  const previous = process.env.HALVORN_SETTINGS_FILE;
  process.env.HALVORN_SETTINGS_FILE = settingsFile;
  try {
    const { build } = await import("vite");
    await build({
      root: UI_DIR,
      configFile: resolve(UI_DIR, "vite.config.ts"),
      logLevel: "warn",
      build: { outDir, emptyOutDir: true },
      cacheDir: join(work, "vite-cache"),
    });
  } finally {
    if (previous === undefined) delete process.env.HALVORN_SETTINGS_FILE;
    else process.env.HALVORN_SETTINGS_FILE = previous;
  }
  return outDir;
}

const MIME: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
  ".json": "application/json",
};

export interface Served {
  origin: string;
  close(): Promise<void>;
}

/**
 * Serves a built page on loopback under the given security policy, so that anything the
 * policy would refuse in the app is refused here too; unknown paths get index.html.
 */
export async function serveStatic(root: string, csp?: string): Promise<Served> {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root + sep) && file !== root) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (statSync(file).isDirectory()) file = join(file, "index.html");
    } catch {
      file = join(root, "index.html");
    }
    try {
      const body = readFileSync(file);
      const headers: Record<string, string> = { "Content-Type": MIME[extname(file)] ?? "application/octet-stream" };
      if (csp && extname(file) === ".html") headers["Content-Security-Policy"] = csp;
      res.writeHead(200, headers);
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as AddressInfo;
  return { origin: `http://127.0.0.1:${port}`, close: () => closeServer(server) };
}

function closeServer(server: Server): Promise<void> {
  server.closeAllConnections();
  return new Promise((r) => server.close(() => r()));
}

// ---- account service ----------------------------------------------------------------------

/** An answer of the account service: status and body (string = raw text), "drop" = no response. */
export type ServiceAnswer = { status: number; body?: unknown; delayMs?: number } | "drop";

export interface RecordedRequest {
  path: string;
  authorization: string | undefined;
  body: unknown;
}

export interface AccountService {
  readonly baseUrl: string;
  readonly requests: RecordedRequest[];
  /** Answers by path (`Paths.login` …); unscripted paths get 404. */
  answers: Map<string, ServiceAnswer>;
  /** Resolves pending answers held back with `hold()`. */
  hold(path: string): () => void;
  close(): Promise<void>;
}

export const Paths = {
  login: Endpoints.login,
  register: Endpoints.register,
  home: Endpoints.dashboardHome,
  logout: Endpoints.logout,
} as const;

/** A small account service on loopback with CORS for exactly the page's origin. */
export async function startAccountService(port: number, pageOrigin: string): Promise<AccountService> {
  const requests: RecordedRequest[] = [];
  const answers = new Map<string, ServiceAnswer>();
  const held = new Map<string, Promise<void>>();

  const cors = (req: IncomingMessage, res: ServerResponse) => {
    if (req.headers.origin === pageOrigin) {
      res.setHeader("Access-Control-Allow-Origin", pageOrigin);
      res.setHeader("Vary", "Origin");
    }
  };

  const server = createServer((req, res) => {
    cors(req, res);
    if (req.method === "OPTIONS") {
      res.setHeader("Access-Control-Allow-Methods", "POST");
      res.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
      res.writeHead(204).end();
      return;
    }
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      const path = new URL(req.url ?? "/", "http://x").pathname;
      const text = Buffer.concat(chunks).toString("utf8");
      let body: unknown = text;
      try {
        body = JSON.parse(text);
      } catch {
        // kept as text
      }
      requests.push({ path, authorization: req.headers.authorization, body });
      const answer = answers.get(path) ?? { status: 404, body: { message: "no such endpoint" } };
      const send = () => {
        if (answer === "drop") {
          req.socket.destroy();
          return;
        }
        const payload =
          answer.body === undefined ? "" : typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body);
        res.writeHead(answer.status, { "Content-Type": "application/json" });
        res.end(payload);
      };
      const gate = held.get(path);
      if (gate) void gate.then(send);
      else send();
    });
  });
  await new Promise<void>((r) => server.listen(port, "127.0.0.1", r));
  return {
    baseUrl: `http://127.0.0.1:${port}`,
    requests,
    answers,
    hold(path) {
      let release: () => void = () => {};
      held.set(
        path,
        new Promise<void>((r) => {
          release = () => {
            held.delete(path);
            r();
          };
        }),
      );
      return () => release();
    },
    close: () => closeServer(server),
  };
}

export function signInOk(token = "tok-1"): ServiceAnswer {
  return {
    status: 200,
    body: {
      response_code: 200,
      response_message: "OK",
      token,
      user: { email: "user@example.test" },
      subscription_id: 7,
    },
  };
}

export function dashboardHome(email = "user@example.test"): ServiceAnswer {
  return {
    status: 200,
    body: {
      response_code: 200,
      user: { email },
      subscription: { expires_at: "2030-01-01T00:00:00Z", remaining_days: 12 },
    },
  };
}

// ---- browser --------------------------------------------------------------------------------

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// ---- mock shell bridge ----------------------------------------------------------------------

/**
 * A command answer: a value, an Error (the call rejects with its message), a function of the args
 * (which may return a Promise: the call settles when it does), or HOLD_SCAN.
 */
export type MockAnswer = unknown;

/**
 * A scan command's answer as the core gives it: the call stays open until the test sends the
 * scan's scan_finished (a "failed" outcome then rejects with its error, as the core does).
 */
export const HOLD_SCAN = Symbol("hold the scan until its scan_finished");

export interface MockBridge {
  /** Every command the page sent, in order. */
  readonly calls: Array<{ command: string; args: Record<string, unknown> }>;
  /** The calls the bridge's contract does not have (the fixture checks after every test). */
  readonly contract: BridgeCallLog;
  readonly answers: Record<string, MockAnswer>;
  /** The credential store behind the session-token commands; survives reloads. */
  token: string | null;
  commands(): string[];
  /** Sends a core event to the page; a scan_finished also settles its held scan command. */
  emit(page: Page, event: string, payload: unknown): Promise<void>;
  /** The scanId the page sent with its latest scan command. */
  lastScanId(): string | undefined;
  /** Settles a held scan command without an event (a core that reports failure only in its reply). */
  settleScan(scanId: string | undefined, result: { value?: unknown; error?: string }): void;
}

const SCAN_COMMANDS = ["quick_scan", "fake_full_scan", "scan_folder"];

/** Answers of a healthy shell: autostart on, real-time on, permission granted, folders readable. */
export function defaultAnswers(): Record<string, MockAnswer> {
  return {
    "autostart.is_enabled": true,
    "autostart.enable": null,
    "autostart.disable": null,
    get_realtime_enabled: true,
    get_service_status: { state: "reachable", checkedAt: "2026-12-15T06:00:00Z" },
    get_realtime_catch_up: { active: false, checked: 0 },
    get_scan_schedule: {
      schedule: { frequency: "off", time: "12:00", kind: "quick", pauseOnBattery: true, notifyClean: false },
      status: "off",
    },
    get_removable_drives: { mode: "offer" },
    get_private_mode: { enabled: false },
    set_realtime_enabled: null,
    "notification.permission": "granted",
    "notification.request_permission": "granted",
    "notification.show": null,
    "app.version": "0.1.1",
    probe_fs_access: [
      { label: "Downloads", path: "/home/user/Downloads", ok: true, error: null },
      { label: "Documents", path: "/home/user/Documents", ok: true, error: null },
      { label: "Desktop", path: "/home/user/Desktop", ok: true, error: null },
    ],
  };
}

const BRIDGE_SCRIPT = `(() => {
  const handlers = new Map();
  window.__HALVORN__ = {
    invoke(command, args) {
      return window.__halvornMockInvoke(command, args === undefined ? {} : args).then((r) => {
        if (r && r.error !== undefined) throw new Error(r.error);
        return r ? r.value : null;
      });
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event).delete(handler);
    },
    __dispatch(event, payload) {
      for (const h of handlers.get(event) || []) h(payload);
    },
  };
})();`;

export async function installMockBridge(
  context: BrowserContext,
  answers: Record<string, MockAnswer> = {},
  token: string | null = null,
): Promise<MockBridge> {
  const mock: MockBridge = {
    calls: [],
    contract: new BridgeCallLog(),
    answers: { ...defaultAnswers(), ...answers },
    token,
    commands: () => mock.calls.map((c) => c.command),
    emit: async (page, event, payload) => {
      await page.evaluate(([e, p]) => (window as any).__HALVORN__.__dispatch(e, p), [event, payload] as const);
      if (event !== "scan_finished") return;
      const p = (payload ?? {}) as { scanId?: string; outcome?: string; error?: string };
      mock.settleScan(p.scanId ?? mock.lastScanId(), p.outcome === "failed" ? { error: p.error ?? "scan failed" } : {});
    },
    settleScan: (scanId, result) => {
      const settle = held.get(scanId ?? "");
      held.delete(scanId ?? "");
      settle?.(result.error !== undefined ? result : { value: result.value ?? null });
    },
    lastScanId: () => {
      const last = mock.calls.filter((c) => SCAN_COMMANDS.includes(c.command)).at(-1);
      return typeof last?.args.scanId === "string" ? last.args.scanId : undefined;
    },
  };
  const held = new Map<string, (r: { value?: unknown; error?: string }) => void>();
  await context.exposeFunction("__halvornMockInvoke", async (command: string, args: Record<string, unknown>) => {
    mock.calls.push({ command, args });
    mock.contract.check(command, args);
    // A test may script the credential store (a locked keyring that never answers).
    if (command === "read_session_token" && typeof mock.answers[command] === "function") {
      return { value: await (mock.answers[command] as () => unknown)() };
    }
    switch (command) {
      case "store_session_token":
        mock.token = String(args.token);
        return { value: null };
      case "read_session_token":
        return { value: mock.token };
      case "delete_session_token":
        mock.token = null;
        return { value: null };
    }
    if (!(command in mock.answers)) {
      return { error: command.includes(".") ? `command ${command} not allowed` : `command ${command} not found` };
    }
    let answer = mock.answers[command];
    if (answer === HOLD_SCAN) {
      return new Promise((resolve) => held.set(typeof args.scanId === "string" ? args.scanId : "", resolve));
    }
    if (typeof answer === "function") answer = await (answer as (a: Record<string, unknown>) => unknown)(args);
    if (answer instanceof Error) return { error: answer.message };
    return { value: answer ?? null };
  });
  await context.addInitScript(BRIDGE_SCRIPT);
  return mock;
}

/** Seeds the interface store before the page's own scripts run (first load only). */
export async function seedStore(context: BrowserContext, values: Record<string, string>): Promise<void> {
  await context.addInitScript((v: Record<string, string>) => {
    if (sessionStorage.getItem("__seeded__")) return;
    sessionStorage.setItem("__seeded__", "1");
    for (const [k, val] of Object.entries(v)) localStorage.setItem(k, val);
  }, values);
}

export async function readStore(page: Page): Promise<Record<string, string>> {
  return page.evaluate(() => {
    const out: Record<string, string> = {};
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i) as string;
      out[k] = localStorage.getItem(k) as string;
    }
    return out;
  });
}

/** Collects the page's console lines, for checks that secrets never reach them. */
export function captureConsole(page: Page): string[] {
  const lines: string[] = [];
  page.on("console", (m) => lines.push(m.text()));
  return lines;
}

/** Records the page's security-policy violations in window.__cspViolations. */
export const CSP_WATCH_SCRIPT = `window.__cspViolations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.__cspViolations.push(e.violatedDirective + " " + e.blockedURI);
});`;

export async function cspViolations(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __cspViolations?: string[] }).__cspViolations ?? []);
}

export function removeDir(dir: string): void {
  rmSync(dir, { recursive: true, force: true });
}
