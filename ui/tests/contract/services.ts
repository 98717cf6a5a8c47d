// Starts the real account service (halvorn-services, which ctest names in HALVORN_SERVICES_PROGRAM)
// on a free loopback port with a data folder of its own.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const UI_DIR = resolve(fileURLToPath(new URL(".", import.meta.url)), "../..");

export interface RunningServices {
  baseUrl: string;
  stop(): Promise<void>;
}

export async function startServices(): Promise<RunningServices> {
  const program = process.env.HALVORN_SERVICES_PROGRAM ?? resolve(UI_DIR, "../build/asan/services/halvorn-services");
  if (!existsSync(program)) {
    throw new Error(
      `the services program ${program} is missing: build the target halvorn-services ` +
        "(or set HALVORN_SERVICES_PROGRAM to it)",
    );
  }
  const data = mkdtempSync(join(tmpdir(), "halvorn-contract-"));
  const child = spawn(program, ["serve", "--host", "127.0.0.1", "--port", "0", "--data-dir", data], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  const exited = new Promise<void>((r) => child.once("exit", () => r()));
  const baseUrl = await new Promise<string>((resolveUrl, reject) => {
    const onData = (chunk: Buffer) => {
      output += chunk.toString();
      const m = /\[SERVICES\] listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
      if (m?.[1] !== undefined) resolveUrl(m[1]);
    };
    child.stdout?.on("data", onData);
    child.stderr?.on("data", (chunk: Buffer) => (output += chunk.toString()));
    child.once("exit", (code) =>
      reject(new Error(`halvorn-services ended (status ${code}) before listening:\n${output}`)),
    );
  });
  return {
    baseUrl,
    async stop() {
      stopChild(child);
      await exited;
      rmSync(data, { recursive: true, force: true });
    },
  };
}

function stopChild(child: ChildProcess): void {
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
}
