import type { TestProject } from "vitest/node";
import { dirname } from "node:path";
import { buildPage, contentSecurityPolicy, freePort, removeDir, serveStatic, testManifestUrl } from "./harness";

declare module "vitest" {
  export interface ProvidedContext {
    pageOrigin: string;
    accountPort: number;
  }
}

export default async function setup(project: TestProject) {
  const accountPort = await freePort();
  const accountBaseUrl = `http://127.0.0.1:${accountPort}`;
  const dist = await buildPage(accountBaseUrl);
  const served = await serveStatic(dist, contentSecurityPolicy(accountBaseUrl, testManifestUrl(accountBaseUrl)));
  project.provide("pageOrigin", served.origin);
  project.provide("accountPort", accountPort);
  return async () => {
    await served.close();
    removeDir(dirname(dist));
  };
}
