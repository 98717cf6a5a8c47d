// Display helpers shared by the dashboard, the threat review and the activity screen.

export type LogTone = "threat" | "success" | "neutral";

/**
 * Every date and time the page shows goes through here, in one form: the user's locale and time
 * zone (for example "14 Dec 2025, 09:38" in en-GB). `locale` is for tests; the page passes none.
 */
export function formatWhen(date: Date, locale?: string): string {
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(date);
}

/** A calendar date alone, in the user's locale, taken in `timeZone` (default: the user's). */
export function formatDay(date: Date, timeZone?: string, locale?: string): string {
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", ...(timeZone ? { timeZone } : {}) }).format(date);
}

/** Log and quarantine stamps are stored as "YYYY-MM-DD HH:MM" in UTC; null when not of that form. */
export function parseStamp(timestamp: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})$/.exec(typeof timestamp === "string" ? timestamp : "");
  if (m === null) return null;
  const [, y, mo, d, h, mi] = m.map(Number) as [number, number, number, number, number, number];
  const date = new Date(Date.UTC(y, mo - 1, d, h, mi));
  // Date.UTC rolls month 13 or minute 99 over into a real but wrong date: refuse those.
  const same =
    date.getUTCFullYear() === y &&
    date.getUTCMonth() === mo - 1 &&
    date.getUTCDate() === d &&
    date.getUTCHours() === h &&
    date.getUTCMinutes() === mi;
  return same ? date : null;
}

/** A stored stamp as the user reads it; a stamp of another form is shown as it is. */
export function displayStamp(timestamp: string, locale?: string): string {
  const date = parseStamp(timestamp);
  return date === null ? String(timestamp ?? "") : formatWhen(date, locale);
}

/** Colour rule of a log line; the first matching rule applies. */
export function logTone(entry: { result: string; details: string }): LogTone {
  if (entry.result === "threats_found") return "threat";
  const details = (entry.details ?? "").toLowerCase();
  if (details.includes("moved to quarantine") || details.includes("removed")) return "success";
  return "neutral";
}

/** Detection time in the user's locale and zone; "Just now" when unknown. */
export function detectionTime(detectedAt: string | undefined | null, locale?: string): string {
  if (typeof detectedAt !== "string" || detectedAt === "") return "Just now";
  const ms = Date.parse(detectedAt);
  if (Number.isNaN(ms)) return "Just now";
  return formatWhen(new Date(ms), locale);
}

/** Breaks a path into pieces that each end in a slash, so the page can wrap it only there. */
export function pathPieces(path: string): string[] {
  return (typeof path === "string" ? path : "").split(/(?<=[\\/])/).filter((p) => p !== "");
}

/** The current-file line: the parent folder and the name, split at either kind of slash. */
export function currentFileLine(path: string): string {
  const pieces = path.split(/[\\/]/).filter((p) => p !== "");
  if (pieces.length === 0) return path;
  return pieces.slice(-2).join("/");
}
