import { beforeEach, describe, expect, it, vi } from "vitest";
import { submitAuth, type AuthMode } from "../../src/api/auth";
import { ApiClient } from "../../src/api/client";
import { Endpoints } from "../../src/api/endpoints";
import { memoryStore } from "../../src/state/storage";
import { jsonResponse, silentLogger } from "./fakes";

const BASE = "https://accounts.test";

function setup(answer: () => Promise<Response>) {
  const fetchImpl = vi.fn((_url: string, _init?: RequestInit) => answer());
  const api = new ApiClient({
    baseUrl: BASE,
    environment: "Browser",
    fetch: fetchImpl as unknown as typeof fetch,
    logger: silentLogger(),
  });
  const store = memoryStore();
  return { api, store, fetchImpl };
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("sign-in and registration", () => {
  it("returns the token and stores the user and subscription id", async () => {
    const { api, store, fetchImpl } = setup(() =>
      Promise.resolve(
        jsonResponse(200, { response_code: 200, token: "t1", user: { email: "a@b.c" }, subscription_id: 42 }),
      ),
    );
    await expect(submitAuth(api, store, "login", "a@b.c", "pw")).resolves.toEqual({ ok: true, token: "t1" });
    expect(fetchImpl.mock.calls[0]![0]).toBe(BASE + Endpoints.login);
    expect(store.dump()).toEqual({ halvorn_user: '{"email":"a@b.c"}', halvorn_subscription_id: "42" });
  });

  it("registers at the registration endpoint", async () => {
    const { api, store, fetchImpl } = setup(() =>
      Promise.resolve(jsonResponse(200, { response_code: 200, token: "t" })),
    );
    await submitAuth(api, store, "register", "a@b.c", "pw");
    expect(fetchImpl.mock.calls[0]![0]).toBe(BASE + Endpoints.register);
  });

  it.each([0, "", false, null])("does not store subscription_id %j", async (sub) => {
    const { api, store } = setup(() =>
      Promise.resolve(jsonResponse(200, { response_code: 200, token: "t", user: {}, subscription_id: sub })),
    );
    await submitAuth(api, store, "login", "a@b.c", "pw");
    expect(store.getItem("halvorn_subscription_id")).toBeNull();
  });

  const offline = [
    "Unable to connect to " + BASE + Endpoints.login + ".",
    "",
    "Possible issues:",
    "• Check your internet connection",
    "• Verify the API server is running",
    "• Check if the URL is correct",
    "",
    "Error: Cannot connect to " + BASE + ". Please check:",
    "- Your internet connection",
    "- If the API server is running",
    "- If the URL is correct",
  ].join("\n");

  it.each<[string, AuthMode, () => Promise<Response>, string]>([
    [
      "200 without response_code (login)",
      "login",
      () => Promise.resolve(jsonResponse(200, { token: "t" })),
      "Login failed",
    ],
    [
      "200 without response_code (register)",
      "register",
      () => Promise.resolve(jsonResponse(200, { token: "t" })),
      "Registration failed",
    ],
    ["200 with an empty body", "login", () => Promise.resolve(new Response("", { status: 200 })), "Login failed"],
    [
      "200 without response_code, with a message",
      "login",
      () => Promise.resolve(jsonResponse(200, { response_message: "Account locked" })),
      "Account locked",
    ],
    [
      "response_code as text",
      "login",
      () => Promise.resolve(jsonResponse(200, { response_code: "200", token: "t" })),
      "Request failed with status 200",
    ],
    [
      "401 with response_message",
      "login",
      () => Promise.resolve(jsonResponse(401, { response_message: "Wrong e-mail or password" })),
      "Wrong e-mail or password",
    ],
    [
      "500 with an empty body",
      "login",
      () => Promise.resolve(new Response("", { status: 500 })),
      "Request failed with status 500",
    ],
    [
      "no token",
      "login",
      () => Promise.resolve(jsonResponse(200, { response_code: 200, user: {} })),
      "No token returned from server",
    ],
    [
      "empty token",
      "register",
      () => Promise.resolve(jsonResponse(200, { response_code: 200, token: "" })),
      "No token returned from server",
    ],
    ["service unreachable", "login", () => Promise.reject(new TypeError("Failed to fetch")), offline],
  ])("%s", async (_name, mode, answer, text) => {
    const { api, store } = setup(answer);
    await expect(submitAuth(api, store, mode, "a@b.c", "pw")).resolves.toEqual({ ok: false, error: text });
    expect(store.dump()).toEqual({});
  });

  it("refuses empty fields without a request", async () => {
    const { api, store, fetchImpl } = setup(() => Promise.resolve(jsonResponse(200, {})));
    for (const [email, pw] of [
      ["", "pw"],
      ["a@b.c", ""],
    ] as const) {
      await expect(submitAuth(api, store, "login", email, pw)).resolves.toEqual({
        ok: false,
        error: "Please fill in all fields",
      });
    }
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  it("falls back to the generic text for an error without a message", async () => {
    const { api, store } = setup(() => Promise.resolve(jsonResponse(200, { response_code: 200, token: "t" })));
    vi.spyOn(api, "request").mockRejectedValueOnce(new Error(""));
    await expect(submitAuth(api, store, "register", "a@b.c", "pw")).resolves.toEqual({
      ok: false,
      error: "Registration failed. Please try again.",
    });
  });

  it("does not write the password to the console", async () => {
    const spy = vi.spyOn(console, "error");
    const { api, store } = setup(() => Promise.resolve(jsonResponse(401, { response_message: "no" })));
    await submitAuth(api, store, "login", "a@b.c", "pw-secret-1");
    expect(JSON.stringify(spy.mock.calls)).not.toContain("pw-secret-1");
  });
});
