import { Endpoints } from "./endpoints";

/** A failed account-service request. */
export class ApiError extends Error {
  /** True when no HTTP response arrived at all. */
  readonly isNetworkError: boolean;
  readonly status: number | undefined;
  /** The parsed body, or the raw text when it was not JSON. */
  readonly response: unknown;
  /** The request's full URL (network failures only). */
  readonly url: string | undefined;

  constructor(
    message: string,
    opts: { isNetworkError?: boolean; status?: number; response?: unknown; url?: string } = {},
  ) {
    super(message);
    this.name = "ApiError";
    this.isNetworkError = opts.isNetworkError ?? false;
    this.status = opts.status;
    this.response = opts.response;
    this.url = opts.url;
  }
}

export type HttpMethod = "GET" | "POST" | "PUT" | "DELETE";

export interface Logger {
  log(...args: unknown[]): void;
  error(...args: unknown[]): void;
}

export interface ApiClientOptions {
  baseUrl: string;
  /** "Browser" in preview mode, else the shell's name. */
  environment: string;
  fetch?: typeof fetch;
  logger?: Logger;
}

function trimBase(url: string): string {
  return url.replace(/\/+$/, "");
}

function field(body: unknown, key: string): unknown {
  return typeof body === "object" && body !== null && !Array.isArray(body)
    ? (body as Record<string, unknown>)[key]
    : undefined;
}

function nonEmptyText(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

/** Words a failure that produced no HTTP response. */
export function networkFailureMessage(underlying: string | undefined, baseUrl: string): string {
  const text = underlying ?? "";
  if (text.includes("Failed to fetch") || text.includes("NetworkError")) {
    return (
      "Cannot connect to " +
      baseUrl +
      ". Please check:\n- Your internet connection\n- If the API server is running\n- If the URL is correct"
    );
  }
  if (text.includes("CORS")) return "CORS error: The API server may not allow requests from this origin";
  if (text !== "") return "Network error: " + text;
  return "Network error: Failed to connect to server";
}

/**
 * The one way the page talks to the account service. Header values and bodies never reach the
 * console: sign-in bodies carry the password and answers carry the session token.
 */
export class ApiClient {
  readonly baseUrl: string;
  private readonly environment: string;
  private readonly fetchImpl: typeof fetch;
  private readonly logger: Logger;
  private token: string | null = null;

  constructor(opts: ApiClientOptions) {
    this.baseUrl = trimBase(opts.baseUrl);
    this.environment = opts.environment;
    this.fetchImpl = opts.fetch ?? ((input, init) => fetch(input, init));
    this.logger = opts.logger ?? console;
  }

  setToken(token: string | null): void {
    this.token = token;
  }

  urlFor(path: string): string {
    return this.baseUrl + (path.startsWith("/") ? path : "/" + path);
  }

  /** `authorize`: send the client's token, or the token given (a session that is ending). */
  async request(
    method: HttpMethod,
    path: string,
    body?: object,
    authorize: boolean | string = false,
  ): Promise<unknown> {
    const url = this.urlFor(path);
    const headers: Record<string, string> = { "Content-Type": "application/json" };
    const token = typeof authorize === "string" ? authorize : authorize ? this.token : null;
    const withAuth = token !== null && token !== "";
    if (withAuth) headers["Authorization"] = "Bearer " + token;

    this.logger.log("[API] Base URL: " + this.baseUrl);
    this.logger.log("[API] Environment: " + this.environment, {
      method,
      url,
      baseUrl: this.baseUrl,
      path,
      withAuth,
      hasBody: body !== undefined,
    });

    let response: Response;
    try {
      const init: RequestInit = { method, headers, credentials: "omit", cache: "no-store" };
      if (body !== undefined) init.body = JSON.stringify(body);
      response = await this.fetchImpl(url, init);
    } catch (err) {
      const message = err instanceof Error ? err.message : typeof err === "string" ? err : "";
      const kind = err instanceof Error ? err.name : typeof err;
      this.logger.error("[API] Network error details:", { message, kind, url });
      throw new ApiError(networkFailureMessage(message || undefined, this.baseUrl), { isNetworkError: true, url });
    }

    const status = response.status;
    const success = status >= 200 && status <= 299;
    let raw = "";
    let parsed: unknown = undefined;
    try {
      raw = await response.text();
      if (raw !== "") {
        try {
          parsed = JSON.parse(raw) as unknown;
        } catch {
          this.logger.error("[API] Response is not valid JSON:", raw.slice(0, 100));
          parsed = undefined;
        }
      }
    } catch (err) {
      this.logger.error("[API] Failed to read response text:", err instanceof Error ? err.message : err);
      if (!success) {
        throw new ApiError("Request failed with status " + status + ": Unable to read response", { status });
      }
    }

    this.logger.log("[API] Response status: " + status);

    const code = field(parsed, "response_code");
    // A truthy response_code other than the number 200 is a refusal, even on HTTP 200.
    const refused = Boolean(code) && code !== 200;
    if (!success || refused) {
      // The raw text stands in only for a body that was not JSON: a JSON answer may carry the
      // session token, which must not end up in an error box or the console.
      const message =
        nonEmptyText(field(parsed, "response_message")) ??
        nonEmptyText(field(parsed, "message")) ??
        (parsed === undefined ? nonEmptyText(raw) : undefined) ??
        "Request failed with status " + status;
      this.logger.error("[API] Request failed:", message);
      throw new ApiError(message, { status, response: parsed !== undefined ? parsed : raw });
    }
    return parsed === undefined ? null : parsed;
  }
}

export { Endpoints } from "./endpoints";

/** Fetches the dashboard-home record with the given session token. */
export async function fetchDashboardHome(client: ApiClient, token: string): Promise<unknown> {
  client.setToken(token);
  return client.request("POST", Endpoints.dashboardHome, {}, true);
}

/** Tells the account service that this session ends, so its token stops working there too. */
export async function logoutSession(client: ApiClient, token: string): Promise<void> {
  await client.request("POST", Endpoints.logout, {}, token);
}
