// Values the settings screen derives from the cached dashboard-home record.

import { formatDay } from "./format";

const DAY_MS = 24 * 60 * 60 * 1000;

function member(obj: unknown, key: string): unknown {
  return typeof obj === "object" && obj !== null ? (obj as Record<string, unknown>)[key] : undefined;
}

function parseExpiry(home: unknown): Date | null {
  const raw = member(member(home, "subscription"), "expires_at");
  if (typeof raw !== "string" || raw.trim() === "") return null;
  const ms = Date.parse(raw);
  return Number.isNaN(ms) ? null : new Date(ms);
}

/** The signed-in e-mail, or the placeholder while no usable record is cached. */
export function accountEmail(home: unknown, placeholder: string): string {
  const email = member(member(home, "user"), "email");
  return typeof email === "string" && email !== "" ? email : placeholder;
}

/**
 * The service's own `remaining_days` wins and is shown exactly as sent (even negative); without
 * it, whole days until expiry, any started day counted, never below 0.
 */
export function daysRemaining(home: unknown, now: Date): number | string | null {
  const given = member(member(home, "subscription"), "remaining_days");
  if (typeof given === "number" || typeof given === "string") return given;
  const expiry = parseExpiry(home);
  if (expiry === null) return null;
  const days = Math.ceil((expiry.getTime() - now.getTime()) / DAY_MS);
  return days > 0 ? days : 0;
}

export function daysText(home: unknown, now: Date): string {
  const days = daysRemaining(home, now);
  return days === null ? "—" : `${days} days`;
}

/**
 * The expiry's calendar date in UTC (so a zone east of UTC may show the previous day), written in
 * the user's locale like every other date of the page.
 */
export function expiryText(home: unknown, locale?: string): string {
  const expiry = parseExpiry(home);
  return expiry === null ? "—" : formatDay(expiry, "UTC", locale);
}
