import { describe, expect, it } from "vitest";
import {
  currentFileLine,
  detectionTime,
  displayStamp,
  formatWhen,
  logTone,
  parseStamp,
  pathPieces,
} from "../../../src/logic/format";

describe("log line colour rule", () => {
  it.each([
    ["threats_found", "Full scan found 2 threats moved to quarantine.", "threat"],
    ["clean", "2 threats moved to quarantine.", "success"],
    ["clean", "1 threat REMOVED from list (demo only).", "success"],
    ["clean", "Failed to move threats to quarantine.", "neutral"],
    ["clean", "Full scan completed. No threats found.", "neutral"],
  ])("%s / %s -> %s", (result, details, tone) => {
    expect(logTone({ result, details })).toBe(tone);
  });
});

describe("current-file line", () => {
  it.each([
    ["/home/ann/Downloads/setup.bin", "Downloads/setup.bin"],
    ["C:\\Users\\ann\\a.exe", "ann/a.exe"],
    ["setup.bin", "setup.bin"],
    ["/setup.bin", "setup.bin"],
  ])("%s -> %s", (path, line) => {
    expect(currentFileLine(path)).toBe(line);
  });
});

describe("stamps", () => {
  it("shows stored log stamps (UTC) in the user's locale and zone, one form for every date", () => {
    const when = new Date(Date.UTC(2025, 11, 14, 9, 38));
    expect(displayStamp("2025-12-14 09:38", "en-GB")).toBe(formatWhen(when, "en-GB"));
    expect(displayStamp("2025-12-14 09:38", "en-US")).toBe(formatWhen(when, "en-US"));
    expect(formatWhen(new Date(2025, 11, 14, 9, 38), "en-GB")).toBe("14 Dec 2025, 09:38");
    // A stamp of another form is left as it is rather than shown as a wrong date.
    expect(displayStamp("yesterday")).toBe("yesterday");
    expect(displayStamp("2025-13-45 99:99")).toBe("2025-13-45 99:99");
    expect(parseStamp("2025-12-14T09:38")).toBeNull();
  });

  it("writes the detection time in the same form, or Just now when unknown", () => {
    const local = new Date(2025, 11, 14, 9, 38, 12);
    expect(detectionTime(local.toISOString(), "en-GB")).toBe("14 Dec 2025, 09:38");
    expect(detectionTime(undefined)).toBe("Just now");
    expect(detectionTime("garbage")).toBe("Just now");
  });
});

describe("path pieces", () => {
  it.each([
    ["/home/ann/Downloads/a.exe", ["/", "home/", "ann/", "Downloads/", "a.exe"]],
    ["C:\\Users\\a.exe", ["C:\\", "Users\\", "a.exe"]],
    ["name-without-slash", ["name-without-slash"]],
    ["", []],
  ])("%s", (path, pieces) => {
    expect(pathPieces(path)).toEqual(pieces);
    expect(pathPieces(path).join("")).toBe(path);
  });
});
