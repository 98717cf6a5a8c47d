import { describe, expect, it, vi } from "vitest";
import { ApiClient, ApiError, Endpoints, fetchDashboardHome } from "../../src/api/client";
import { jsonResponse, silentLogger } from "./fakes";

function client(fetchImpl: typeof fetch, baseUrl = "https://accounts.test") {
  const logger = silentLogger();
  return { api: new ApiClient({ baseUrl, environment: "Browser", fetch: fetchImpl, logger }), logger };
}

const reply = (r: Response | Error) => vi.fn(() => (r instanceof Error ? Promise.reject(r) : Promise.resolve(r)));

describe("request operation: answers", () => {
  it.each([
    [
      "200 with response_code 200",
      jsonResponse(200, { response_code: 200, token: "t" }),
      { response_code: 200, token: "t" },
    ],
    ["200 without response_code", jsonResponse(200, { token: "t" }), { token: "t" }],
    ["200 with response_code 0", jsonResponse(200, { response_code: 0 }), { response_code: 0 }],
    ["200 with an empty body", new Response("", { status: 200 }), null],
    ["200 with a body that is not JSON", new Response("<html>ok</html>", { status: 200 }), null],
  ])("%s resolves with the parsed body", async (_name, response, expected) => {
    const { api } = client(reply(response));
    await expect(api.request("POST", "/x", {})).resolves.toEqual(expected);
  });

  it.each([
    [
      "response_code as the text 200",
      jsonResponse(200, { response_code: "200", token: "secret-token" }),
      200,
      "Request failed with status 200",
    ],
    [
      "response_code 401 on HTTP 200",
      jsonResponse(200, { response_code: 401, response_message: "Session expired" }),
      200,
      "Session expired",
    ],
    [
      "401 with a JSON response_message",
      jsonResponse(401, { response_message: "Invalid credentials", message: "x" }),
      401,
      "Invalid credentials",
    ],
    ["403 with only message", jsonResponse(403, { message: "Forbidden here" }), 403, "Forbidden here"],
    ["500 with an empty body", new Response("", { status: 500 }), 500, "Request failed with status 500"],
    ["502 with a body that is not JSON", new Response("Bad gateway", { status: 502 }), 502, "Bad gateway"],
  ])("%s fails", async (_name, response, status, message) => {
    const { api } = client(reply(response));
    const err = await api.request("POST", "/x", {}).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ message, status, isNetworkError: false });
  });

  it("keeps the raw text as the response of a non-JSON failure and logs its start", async () => {
    const { api, logger } = client(reply(new Response("x".repeat(300), { status: 500 })));
    const err = (await api.request("GET", "/x").catch((e: unknown) => e)) as ApiError;
    expect(err.response).toBe("x".repeat(300));
    const line = logger.lines.find((l) => l[0] === "[API] Response is not valid JSON:");
    expect(line?.[1]).toBe("x".repeat(100));
  });

  it("fails with 'Unable to read response' when a failed answer's body cannot be read", async () => {
    const broken = new Response(new ReadableStream({ start: (c) => c.error(new Error("reset")) }), { status: 503 });
    const { api } = client(reply(broken));
    await expect(api.request("GET", "/x")).rejects.toMatchObject({
      message: "Request failed with status 503: Unable to read response",
      status: 503,
      response: undefined,
    });
  });
});

describe("request operation: network failures", () => {
  const cannot =
    "Cannot connect to https://accounts.test. Please check:\n- Your internet connection\n- If the API server is running\n- If the URL is correct";
  it.each([
    [new TypeError("Failed to fetch"), cannot],
    [new TypeError("NetworkError when attempting to fetch resource."), cannot],
    [
      new TypeError("CORS request did not succeed"),
      "CORS error: The API server may not allow requests from this origin",
    ],
    [new Error("socket hang up"), "Network error: socket hang up"],
    [new Error(""), "Network error: Failed to connect to server"],
  ])("%s", async (thrown, message) => {
    const { api, logger } = client(reply(thrown), "https://accounts.test//");
    const err = await api.request("POST", "api/v1/x", {}).catch((e: unknown) => e);
    expect(err).toMatchObject({ message, isNetworkError: true, url: "https://accounts.test/api/v1/x" });
    expect(logger.lines.some((l) => l[0] === "[API] Network error details:")).toBe(true);
  });
});

describe("request operation: what is sent and logged", () => {
  it("joins the URL, sends JSON, and attaches the bearer token only when authorized", async () => {
    const fetchImpl = vi.fn((_url: string, _init: RequestInit) => Promise.resolve(jsonResponse(200, {})));
    const { api } = client(fetchImpl as unknown as typeof fetch, "https://accounts.test/");
    api.setToken("tok-123");
    await api.request("POST", Endpoints.login, { username: "a@b.c", password: "pw" });
    await api.request("POST", Endpoints.dashboardHome, {}, true);
    const [url1, init1] = fetchImpl.mock.calls[0]!;
    const [, init2] = fetchImpl.mock.calls[1]!;
    expect(url1).toBe("https://accounts.test" + Endpoints.login);
    expect(init1).toMatchObject({ method: "POST", credentials: "omit", body: '{"username":"a@b.c","password":"pw"}' });
    expect(init1.headers).toEqual({ "Content-Type": "application/json" });
    expect(init2.headers).toEqual({ "Content-Type": "application/json", Authorization: "Bearer tok-123" });
  });

  it("never writes the password, the token or the Authorization header to the console", async () => {
    const { api, logger } = client(reply(jsonResponse(401, { response_code: 401, token: "srv-token-9" })));
    api.setToken("held-token-7");
    await api.request("POST", Endpoints.login, { username: "a@b.c", password: "hunter2-pw" }, true).catch(() => {});
    await fetchDashboardHome(api, "held-token-8").catch(() => {});
    const text = JSON.stringify(logger.lines);
    expect(text).toContain("[API] Base URL: https://accounts.test");
    expect(text).toContain("[API] Environment: Browser");
    expect(text).toContain("[API] Response status: 401");
    for (const secret of ["hunter2-pw", "held-token", "srv-token-9", "Bearer"]) expect(text).not.toContain(secret);
  });
});
