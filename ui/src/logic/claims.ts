// What the page may say about the product, its service and its maker. Every sentence here has to
// be true of the build that shows it: what the product does comes from how it works, what the
// maker states about itself comes from the build settings and is left out when they are empty.

/** True when a service address names this computer (a development build's reference services). */
export function isLocalAddress(url: string): boolean {
  let host: string;
  try {
    host = new URL(url).hostname;
  } catch {
    return false;
  }
  return host === "localhost" || host === "[::1]" || host === "::1" || /^127\.\d+\.\d+\.\d+$/.test(host);
}

/** "127.0.0.1:8765" or "check.example.com": the address as a person reads it. */
export function serviceHost(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

/** Where the fingerprints go, said plainly: a service on this computer, or the named host. */
export function fingerprintDestination(hashCheckBaseUrl: string): string {
  return isLocalAddress(hashCheckBaseUrl)
    ? `Fingerprints are checked by a service on this computer (${serviceHost(hashCheckBaseUrl)})`
    : `Fingerprints are checked by the service at ${serviceHost(hashCheckBaseUrl)}`;
}

/** The header's line under the product name: the maker's tagline, or what this build does. */
export function headerTagline(vendorTagline: string): string {
  const tagline = vendorTagline.trim();
  return tagline !== "" ? tagline : "Checks the files in your Downloads, Documents and Desktop.";
}

export interface SupportContact {
  title: string;
  value: string;
  note: string;
}

/** The support contacts this build names, in the card's order; an unset one is left out. */
export function supportContacts(settings: { signal: string; email: string; website: string }): SupportContact[] {
  return [
    { title: "Signal", value: settings.signal, note: "Preferred for secure chat." },
    { title: "Email", value: settings.email, note: "For billing and general questions." },
    { title: "Website", value: settings.website, note: "Docs, FAQ and product updates." },
  ].filter((c) => c.value.trim() !== "");
}

/**
 * The tag before a threat's name: the file's own extension in capitals ("[TXT]" for notes.txt),
 * or "FILE" when its name has none that reads as one. Taken from the file's name, so it never
 * claims a type the file does not have.
 */
export function fileTypeTag(path: string): string {
  const name = (typeof path === "string" ? path : "").split(/[\\/]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1) return "FILE";
  const ext = name.slice(dot + 1);
  return /^[A-Za-z0-9]{1,6}$/.test(ext) ? ext.toUpperCase() : "FILE";
}

/** The command that starts the reference services where scripts/run.sh installed them. */
export const START_LOCAL_SERVICES = "systemctl --user start halvorn-services";

/**
 * What the degraded notice says the user can do: for services on this computer, start them (a
 * local service that does not answer is not running, whatever the network does); for a remote
 * one, look at the connection.
 */
export function degradedAdvice(hashCheckBaseUrl: string): { local: boolean; text: string } {
  return isLocalAddress(hashCheckBaseUrl)
    ? {
        local: true,
        text: "This build uses the reference services on this computer, and they are not running. Start them with",
      }
    : {
        local: false,
        text: "Check this computer's internet connection, and its proxy settings if it uses one.",
      };
}
