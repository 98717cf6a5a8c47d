import { ApiClient } from "../api/client";
import { detectBridge, type Bridge } from "../bridge";
import { ACCOUNT_SERVICE_BASE_URL, RELEASE_MANIFEST_URL, SHELL_NAME } from "../config";
import { isLinuxUserAgent } from "../logic/update";
import { AppController } from "./controller";
import { logicHandlers } from "../logic";
import type { LogicHandlers } from "./logic";
import { bridgeSessionStore, memorySessionStore, pageStore } from "./storage";
import { UpdateCheck } from "./updateCheck";

/** Builds the controller for this page: the shell's bridge when present, else preview mode. */
export function createAppController(
  bridge: Bridge = detectBridge(),
  logic: LogicHandlers = logicHandlers,
): AppController {
  return new AppController({
    bridge,
    store: pageStore(),
    session: bridge.present ? bridgeSessionStore(bridge) : memorySessionStore(),
    api: new ApiClient({
      baseUrl: ACCOUNT_SERVICE_BASE_URL,
      environment: bridge.present ? SHELL_NAME : "Browser",
    }),
    logic,
    update: new UpdateCheck({
      bridge,
      manifestUrl: RELEASE_MANIFEST_URL,
      active: isLinuxUserAgent(navigator.userAgent),
    }),
  });
}
