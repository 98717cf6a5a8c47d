import { describe, expect, it } from "vitest";
import { currentFileLine, detectionTime, displayStamp, logTone } from "../../../src/logic/format";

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
  it("spaces the stored log stamp with an em dash", () => {
    expect(displayStamp("2025-12-14 09:38")).toBe("2025-12-14 — 09:38");
  });

  it("writes the detection time in local time, or Just now when unknown", () => {
    const local = new Date(2025, 11, 14, 9, 38, 12);
    expect(detectionTime(local.toISOString())).toBe("14/12/2025 — 09:38");
    expect(detectionTime(undefined)).toBe("Just now");
    expect(detectionTime("garbage")).toBe("Just now");
  });
});
