import { describe, expect, it } from "vitest";
import {
  compareVersions,
  isLinuxUserAgent,
  isUpdateAvailable,
  manifestHostName,
  normaliseVersion,
  parseManifest,
  shellQuote,
  updateCommand,
  updateKeyLine,
} from "../../../src/logic/update";
import { execFileSync } from "node:child_process";

describe("update notice platform test", () => {
  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", true],
    ["Mozilla/5.0 (X11; LINUX x86_64)", true],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) Chrome/120", false],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15", false],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", false],
  ])("%s -> %s", (ua, expected) => {
    expect(isLinuxUserAgent(ua)).toBe(expected);
  });
});

describe("version normalisation", () => {
  it.each<[unknown, string | null]>([
    ["1.2.3", "1.2.3"],
    ["  v1.2.3+build.7 ", "1.2.3"],
    ["V2.0", "2.0"],
    ["1.2.3-beta.1", "1.2.3"],
    ["1.2.3-rc.1+exp.sha", "1.2.3"],
    ["vv1.0", "v1.0"],
    ["", null],
    ["  v ", null],
    [123, null],
    [null, null],
    [undefined, null],
  ])("%j -> %j", (raw, expected) => {
    expect(normaliseVersion(raw)).toBe(expected);
  });
});

describe("update available (running version against manifest)", () => {
  it.each<[unknown, unknown, boolean]>([
    ["1.2.3", "1.2.10", true], // numeric, not text, comparison
    ["1.2.10", "1.2.3", false],
    ["v1.2.3+build.7", "1.2.3", false],
    ["1.2.3-beta.1", "1.2.3", false], // pre-release counts as its release
    ["1.2", "1.2.0", false],
    ["1.2.3", "1.2.3.1", false], // only three pieces count
    ["1.2.3", 124, false], // a number as version: latest unknown
    [null, "9.9.9", false], // version facility failed: never older
    ["1.x.3", "1.1.0", true], // a piece without digits counts as 0
    ["1.2rc.3", "1.2.4", true], // leading digits of a piece
    ["0.9.9", "1", true],
  ])("current %j, latest %j -> %s", (current, latest, expected) => {
    expect(isUpdateAvailable(normaliseVersion(current), normaliseVersion(latest))).toBe(expected);
  });

  it("orders both ways", () => {
    expect(compareVersions("1.10.0", "1.9.9")).toBe(1);
    expect(compareVersions("1.9.9", "1.10.0")).toBe(-1);
    expect(compareVersions("1.2", "1.2.0")).toBe(0);
  });
});

describe("manifest reading", () => {
  it("takes version and notes only when they are strings", () => {
    expect(parseManifest('{"version":"v1.4.0","notes":"Faster scans"}')).toEqual({
      latest: "1.4.0",
      notes: "Faster scans",
    });
    expect(parseManifest('{"version":140,"notes":["x"]}')).toEqual({ latest: null, notes: null });
    expect(parseManifest("null")).toEqual({ latest: null, notes: null });
  });

  it("fails on a body that is not JSON", () => {
    expect(() => parseManifest("<html>502</html>")).toThrow();
  });
});

describe("update command", () => {
  // A public key in minisign's format; the test never needs its secret half.
  const KEY = "RWQX8oYT2ud+/6MBMN361brTFOVr3dUFE2A/3cwLFattuWaSt7Rxploz";

  it.each([["$(touch /tmp/x)"], ["`id`"], ['it\'s "quoted"'], ["line\nbreak; rm -rf ~"], ["''"]])(
    "quotes %j as one literal shell word",
    (word) => {
      expect(execFileSync("sh", ["-c", `printf %s ${shellQuote(word)}`], { encoding: "utf8" })).toBe(word);
    },
  );

  it.each([[""], ["not a key"], [KEY.slice(1)], [KEY + "'; id; '"]])(
    "offers no command without a valid update key (%j)",
    (key) => {
      expect(updateCommand("https://releases.example.org/antivirus/latest.json", key)).toBeNull();
    },
  );

  it("fetches the manifest over HTTPS only and passes the key as an argument", () => {
    const url = "https://releases.example.org/antivirus/latest.json?a='b'";
    const command = updateCommand(url, KEY) ?? "";
    expect(command.startsWith(`curl --proto =https --proto-redir =https -fsSL ${shellQuote(url)} | `)).toBe(true);
    expect(command.endsWith(` sh ${shellQuote(KEY)}`)).toBe(true);
  });

  it("reads the key from the build setting's whole public-key file in Base64, as the app does", () => {
    const url = "https://releases.example.org/antivirus/latest.json";
    const file = `untrusted comment: minisign public key 0123456789ABCDEF\n${KEY}\n`;
    expect(updateKeyLine(btoa(file))).toBe(KEY);
    expect(updateCommand(url, btoa(file))).toBe(updateCommand(url, KEY));
    expect(updateKeyLine(btoa(file.replace("\n", "\r\n").replace(/\n$/, "\r\n")))).toBe(KEY);
    expect(updateKeyLine(btoa(`${KEY}\nuntrusted comment: x\n`))).toBe("");
    expect(updateKeyLine(btoa(`untrusted comment: x\n${KEY.slice(1)}\n`))).toBe("");
  });

  it("trusts a development build's own certificate in every download, quoted as one word", () => {
    const ca = "/home/dev/.local/share/k'ey $(id)/tls.crt";
    const command = updateCommand("https://127.0.0.1:8766/antivirus/latest.json", KEY, ca) ?? "";
    expect(command.startsWith(`curl --proto =https --proto-redir =https -fsSL --cacert ${shellQuote(ca)} `)).toBe(true);
    expect(command).toContain(`xargs -0 -n2 env CURL_CA_BUNDLE=${shellQuote(ca)} sh -c `);
    expect(command).not.toMatch(/(^| )(-k|--insecure)( |$)/);
    expect(updateCommand("https://releases.example.org/antivirus/latest.json", KEY, "")).not.toContain("cacert");
  });

  it("names the manifest's host without port or path", () => {
    expect(manifestHostName("https://releases.example.org:8443/antivirus/latest.json")).toBe("releases.example.org");
  });
});
