// The page's own account client against the real account service: the paths and bodies both take
// from contracts/account_service.json must mean the same thing on both sides.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ApiClient, ApiError, fetchDashboardHome, logoutSession } from "../../src/api/client";
import { submitAuth } from "../../src/api/auth";
import { accountContract, Endpoints } from "../../src/api/endpoints";
import { Keys, memoryStore } from "../../src/state/storage";
import { type RunningServices, startServices } from "./services";

type Shape = Record<string, string>;

function jsonType(value: unknown): string {
  if (Array.isArray(value)) return "array";
  if (value === null) return "null";
  if (typeof value === "number") return Number.isInteger(value) ? "integer" : "number";
  return typeof value;
}

/** Fails unless `body` has exactly the members `shape` names, each of the type it names. */
function expectShape(body: unknown, shape: Shape, what: string): void {
  expect(jsonType(body), what).toBe("object");
  const record = body as Record<string, unknown>;
  expect(Object.keys(record).sort(), what).toEqual(Object.keys(shape).sort());
  for (const [key, type] of Object.entries(shape)) expect(jsonType(record[key]), `${what}.${key}`).toBe(type);
}

const quiet = { log: () => {}, error: () => {} };

describe("the page's account client and the real account service", () => {
  let services: RunningServices;
  let api: ApiClient;
  // Every successful answer the client got, with its path, to hold against the contract.
  const answers: { path: string; body: unknown }[] = [];

  beforeAll(async () => {
    services = await startServices();
    const recordingFetch: typeof fetch = async (input, init) => {
      const response = await fetch(input, init);
      if (response.ok) {
        answers.push({ path: new URL(String(input)).pathname, body: JSON.parse(await response.clone().text()) });
      }
      return response;
    };
    api = new ApiClient({
      baseUrl: services.baseUrl,
      environment: "Contract test",
      fetch: recordingFetch,
      logger: quiet,
    });
  }, 60_000);

  afterAll(async () => {
    await services?.stop();
  });

  it("registers, signs in, reads the dashboard and logs out, after which the old token is refused", async () => {
    const store = memoryStore();
    const email = "contract@example.com";
    const registered = await submitAuth(api, store, "register", email, "contract-password-1");
    if (!registered.ok) throw new Error("registration failed: " + registered.error);

    const signedIn = await submitAuth(api, store, "login", email, "contract-password-1");
    if (!signedIn.ok) throw new Error("sign-in failed: " + signedIn.error);
    expect(JSON.parse(store.getItem(Keys.user) ?? "null")).toMatchObject({ email });

    const home = await fetchDashboardHome(api, signedIn.token);
    expect(home).toMatchObject({ user: { email }, subscription: { status: "active" } });

    await logoutSession(api, signedIn.token);
    const refused: unknown = await fetchDashboardHome(api, signedIn.token).then(
      () => "accepted",
      (err: unknown) => err,
    );
    expect(refused).toBeInstanceOf(ApiError);
    expect((refused as ApiError).status).toBe(401);

    // The registration's session is one of its own: logging out of another leaves it working.
    await expect(fetchDashboardHome(api, registered.token)).resolves.toMatchObject({ user: { email } });
  });

  it("got answers of exactly the contract's shapes", () => {
    const { endpoints, objects } = accountContract;
    const cases: { name: string; path: string; response: Shape }[] = [
      { name: "register", path: Endpoints.register, response: endpoints.register.response },
      { name: "login", path: Endpoints.login, response: endpoints.login.response },
      { name: "dashboard_home", path: Endpoints.dashboardHome, response: endpoints.dashboard_home.response },
      { name: "logout", path: Endpoints.logout, response: endpoints.logout.response },
    ];
    for (const c of cases) {
      const bodies = answers.filter((a) => a.path === c.path).map((a) => a.body);
      expect(bodies.length, c.name).toBeGreaterThan(0);
      for (const body of bodies) expectShape(body, c.response, c.name);
    }
    for (const a of answers) {
      const body = a.body as { user?: unknown; subscription?: unknown };
      if (body.user !== undefined) expectShape(body.user, objects.user, a.path + " user");
      if (body.subscription !== undefined)
        expectShape(body.subscription, objects.subscription, a.path + " subscription");
    }
  });
});
