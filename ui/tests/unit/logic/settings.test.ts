import { describe, expect, it } from "vitest";
import { accountEmail, daysText, expiryText } from "../../../src/logic/settings";

const NOW = new Date("2025-06-10T12:00:00Z");
const HOURS = (h: number) => new Date(NOW.getTime() + h * 3600_000).toISOString();
const sub = (subscription: Record<string, unknown>) => ({ subscription });

describe("days remaining and expiry", () => {
  it.each<[string, unknown, string, string]>([
    ["no record", null, "—", "—"],
    ["remaining_days 12", sub({ remaining_days: 12 }), "12 days", "—"],
    ["remaining_days 1", sub({ remaining_days: 1 }), "1 days", "—"],
    ["remaining_days 0", sub({ remaining_days: 0 }), "0 days", "—"],
    ["remaining_days negative, as it comes", sub({ remaining_days: -3 }), "-3 days", "—"],
    ["remaining_days not rounded", sub({ remaining_days: 2.5 }), "2.5 days", "—"],
    ["null days, expiry 36 h ahead", sub({ remaining_days: null, expires_at: HOURS(36) }), "2 days", "12 Jun 2025"],
    ["expiry 1 minute ahead counts a day", sub({ expires_at: HOURS(1 / 60) }), "1 days", "10 Jun 2025"],
    ["expiry in the past", sub({ expires_at: HOURS(-50) }), "0 days", "8 Jun 2025"],
    ["expiry not a date", sub({ expires_at: "next spring" }), "—", "—"],
    ["remaining_days wins over expiry", sub({ remaining_days: 7, expires_at: HOURS(36) }), "7 days", "12 Jun 2025"],
  ])("%s", (_name, home, days, expiry) => {
    expect(daysText(home, NOW)).toBe(days);
    expect(expiryText(home, "en-GB")).toBe(expiry);
  });

  it("takes the expiry's date in UTC, not in the zone it was written in", () => {
    expect(expiryText(sub({ expires_at: "2025-07-01T00:30:00+02:00" }), "en-GB")).toBe("30 Jun 2025");
  });
});

describe("account e-mail", () => {
  it("falls back to the placeholder when the record has no e-mail", () => {
    expect(accountEmail({ user: { email: "ann@example.org" } }, "you@x.example")).toBe("ann@example.org");
    expect(accountEmail({ user: {} }, "you@x.example")).toBe("you@x.example");
    expect(accountEmail(null, "you@x.example")).toBe("you@x.example");
  });
});
