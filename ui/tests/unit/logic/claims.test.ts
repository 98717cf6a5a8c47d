import { describe, expect, it } from "vitest";
import {
  degradedAdvice,
  fileTypeTag,
  fingerprintDestination,
  headerTagline,
  isLocalAddress,
  supportContacts,
} from "../../../src/logic/claims";

describe("the file-type tag comes from the file's own name", () => {
  it.each([
    ["/home/ann/Downloads/notes.txt", "TXT"],
    ["/home/ann/Downloads/eicar.com", "COM"],
    ["/home/ann/Downloads/invoice.pdf.exe", "EXE"],
    ["C:\\Users\\ann\\setup.Msi", "MSI"],
    ["/home/ann/Downloads/README", "FILE"],
    ["/home/ann/.bashrc", "FILE"],
    ["/home/ann/Downloads/trailing.", "FILE"],
    ["/home/ann/Downloads/archive.tar.gz", "GZ"],
    ["/home/ann/Downloads/odd.ext with space", "FILE"],
    ["/home/ann/Downloads/long.abcdefghij", "FILE"],
    ["", "FILE"],
  ])("%j → %s", (path, tag) => {
    expect(fileTypeTag(path)).toBe(tag);
  });
});

describe("what the page says about the service and the maker", () => {
  it.each([
    ["http://127.0.0.1:8765", true],
    ["http://localhost:8765", true],
    ["http://[::1]:8765", true],
    ["https://check.example.com", false],
    ["https://127.0.0.1.example.com", false],
    ["not a url", false],
  ])("%s is on this computer: %s", (url, local) => {
    expect(isLocalAddress(url)).toBe(local);
  });

  it("names where the fingerprints go", () => {
    expect(fingerprintDestination("http://127.0.0.1:8765")).toBe(
      "Fingerprints are checked by a service on this computer (127.0.0.1:8765)",
    );
    expect(fingerprintDestination("https://check.example.com")).toBe(
      "Fingerprints are checked by the service at check.example.com",
    );
  });

  it("says what the build does unless the maker set a tagline", () => {
    expect(headerTagline("")).toBe("Checks the files in your Downloads, Documents and Desktop.");
    expect(headerTagline("  ")).toBe("Checks the files in your Downloads, Documents and Desktop.");
    expect(headerTagline("Made by us.")).toBe("Made by us.");
  });

  it("lists only the support contacts the build sets", () => {
    expect(supportContacts({ signal: "", email: "", website: "" })).toEqual([]);
    expect(supportContacts({ signal: "", email: "help@maker.test", website: " " }).map((c) => c.title)).toEqual([
      "Email",
    ]);
    expect(
      supportContacts({ signal: "maker.01", email: "help@maker.test", website: "https://maker.test" }).map(
        (c) => c.value,
      ),
    ).toEqual(["maker.01", "help@maker.test", "https://maker.test"]);
  });

  it("tells a local service's user to start it, a remote one's to look at the connection", () => {
    expect(degradedAdvice("http://127.0.0.1:8765")).toMatchObject({ local: true });
    expect(degradedAdvice("http://127.0.0.1:8765").text).not.toMatch(/internet/);
    expect(degradedAdvice("https://check.example.com")).toEqual({
      local: false,
      text: "Check this computer's internet connection, and its proxy settings if it uses one.",
    });
  });
});
