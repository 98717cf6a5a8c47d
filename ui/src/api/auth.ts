import { type ApiClient, ApiError } from "./client";
import { type CredentialsBody, Endpoints } from "./endpoints";
import { Keys, safeSet, type KeyValueStore } from "../state/storage";

export type AuthMode = "login" | "register";

export type AuthOutcome = { ok: true; token: string } | { ok: false; error: string };

function failure(mode: AuthMode): string {
  return mode === "login" ? "Login failed" : "Registration failed";
}

/** The text the sign-in form shows for a failed attempt. */
export function authErrorText(err: unknown, mode: AuthMode, requestUrl?: string): string {
  const apiErr = err instanceof ApiError ? err : undefined;
  const message = err instanceof Error ? err.message : typeof err === "string" ? err : "";
  const looksOffline =
    message.includes("Network error") || message.includes("Failed to fetch") || message.includes("Cannot connect");
  if (apiErr?.isNetworkError || looksOffline) {
    const where = apiErr?.url ?? requestUrl ?? "the API server";
    return [
      "Unable to connect to " + where + ".",
      "",
      "Possible issues:",
      "• Check your internet connection",
      "• Verify the API server is running",
      "• Check if the URL is correct",
      "",
      "Error: " + (message !== "" ? message : "Unknown network error"),
    ].join("\n");
  }
  const response = apiErr?.response;
  if (typeof response === "object" && response !== null) {
    const rm = (response as Record<string, unknown>).response_message;
    if (typeof rm === "string" && rm !== "") return rm;
  }
  if (message !== "") return message;
  return mode === "login" ? "Login failed. Please try again." : "Registration failed. Please try again.";
}

function member(body: unknown, key: string): unknown {
  return typeof body === "object" && body !== null && !Array.isArray(body)
    ? (body as Record<string, unknown>)[key]
    : undefined;
}

/**
 * Signs in or registers. On success the account's user record and subscription id are stored
 * and the token is returned for the controller's completion; the token itself is never stored here.
 */
export async function submitAuth(
  api: ApiClient,
  store: KeyValueStore,
  mode: AuthMode,
  email: string,
  password: string,
): Promise<AuthOutcome> {
  if (email === "" || password === "") return { ok: false, error: "Please fill in all fields" };
  const path = mode === "login" ? Endpoints.login : Endpoints.register;
  try {
    const credentials: CredentialsBody = { username: email, password };
    const body = await api.request("POST", path, credentials);
    if (member(body, "response_code") !== 200) {
      const rm = member(body, "response_message");
      throw new Error(typeof rm === "string" && rm !== "" ? rm : failure(mode));
    }
    const token = member(body, "token");
    if (typeof token !== "string" || token === "") throw new Error("No token returned from server");
    const user = member(body, "user");
    if (user !== undefined) safeSet(store, Keys.user, JSON.stringify(user));
    const sub = member(body, "subscription_id");
    if (sub !== undefined && sub !== null && sub !== "" && sub !== 0 && sub !== false) {
      safeSet(store, Keys.subscriptionId, String(sub));
    }
    return { ok: true, token };
  } catch (err) {
    // Only the message and status: a response body may carry account data.
    console.error(
      "Auth error:",
      err instanceof Error ? err.message : err,
      err instanceof ApiError ? { status: err.status } : "",
    );
    return { ok: false, error: authErrorText(err, mode, api.urlFor(path)) };
  }
}
