// Linux update notice: platform test, version handling, manifest reading and the manual update
// command. Everything here is pure; the screen does the fetching and the clipboard work.

export type UpdateCheckState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "error" }
  | { kind: "ready"; current: string | null; latest: string | null; notes: string | null };

/** The notice exists only on Linux desktops; Android also says "Linux" in its user agent. */
export function isLinuxUserAgent(userAgent: string): boolean {
  const ua = userAgent.toLowerCase();
  return ua.includes("linux") && !ua.includes("android");
}

/**
 * Trims, drops one leading "v", then build metadata and a pre-release suffix, so that
 * 1.2.3-beta.1 and 1.2.3 compare as equal. Anything that is not a string, or nothing left
 * after trimming, is an unknown version.
 */
export function normaliseVersion(raw: unknown): string | null {
  if (typeof raw !== "string") return null;
  let v = raw.trim();
  if (v.startsWith("v") || v.startsWith("V")) v = v.slice(1);
  const plus = v.indexOf("+");
  if (plus >= 0) v = v.slice(0, plus);
  const dash = v.indexOf("-");
  if (dash >= 0) v = v.slice(0, dash);
  return v === "" ? null : v;
}

function versionPiece(piece: string | undefined): number {
  const digits = /^\d+/.exec(piece ?? "");
  return digits ? Number.parseInt(digits[0], 10) : 0;
}

/** Compares the first three dot-separated pieces numerically: -1 older, 0 equal, 1 newer. */
export function compareVersions(current: string, latest: string): -1 | 0 | 1 {
  const a = current.split(".");
  const b = latest.split(".");
  for (let i = 0; i < 3; i++) {
    const x = versionPiece(a[i]);
    const y = versionPiece(b[i]);
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

/** An unknown version on either side never counts as an update. */
export function isUpdateAvailable(current: string | null, latest: string | null): boolean {
  return current !== null && latest !== null && compareVersions(current, latest) < 0;
}

export interface ManifestInfo {
  latest: string | null;
  notes: string | null;
}

/** Reads the members the notice uses; throws when the body is not JSON (the check then fails). */
export function parseManifest(body: string): ManifestInfo {
  const data: unknown = JSON.parse(body);
  const obj = typeof data === "object" && data !== null ? (data as Record<string, unknown>) : {};
  return {
    latest: normaliseVersion(obj["version"]),
    notes: typeof obj["notes"] === "string" ? obj["notes"] : null,
  };
}

/** Quotes one word for a POSIX shell: everything between single quotes is literal. */
export function shellQuote(word: string): string {
  return `'${word.replace(/'/g, `'\\''`)}'`;
}

// The script run by the copied command. It is constant text: the public key, the package URL
// and the signature URL reach it only as its arguments ($1, $2, $3), never substituted into it,
// so nothing the manifest says can become shell code. Both downloads are HTTPS only, redirects
// included, and nothing is installed unless minisign accepts the package under the build's key.
const UPDATE_SCRIPT =
  "set -eu; " +
  '[ $# -eq 3 ] || { echo "update: the release manifest could not be read" >&2; exit 1; }; ' +
  'for u in "$2" "$3"; do case "$u" in https://*) ;; *) echo "update: refusing a download that is not HTTPS" >&2; exit 1;; esac; done; ' +
  'command -v minisign >/dev/null || { echo "update: minisign is needed (sudo apt-get install minisign)" >&2; exit 1; }; ' +
  "d=$(mktemp -d); trap 'rm -rf \"$d\"' EXIT; " +
  'curl --proto =https --proto-redir =https -fsSL -o "$d/halvorn-antivirus.deb" "$2"; ' +
  'curl --proto =https --proto-redir =https -fsSL -o "$d/halvorn-antivirus.deb.minisig" "$3"; ' +
  'minisign -Vq -P "$1" -m "$d/halvorn-antivirus.deb" -x "$d/halvorn-antivirus.deb.minisig" || { echo "update: the package signature is wrong: nothing installed" >&2; exit 1; }; ' +
  'sudo apt-get install -y "$d/halvorn-antivirus.deb"';

// Prints the package URL and its signature URL (the manifest's signature_url, else the package
// URL + ".minisig"), each ended by a NUL, so xargs -0 hands them over intact whatever they hold.
// When the manifest cannot be read, xargs still runs the script once, without the URLs, so the
// command fails visibly instead of ending quietly as if all were well.
const MANIFEST_READER =
  "import sys,json; p=json.load(sys.stdin)['platforms']['linux-x86_64']; u=p['url']; " +
  "s=p.get('signature_url') or u+'.minisig'; sys.stdout.write(u+chr(0)+s+chr(0))";

/** A minisign public key as minisign -P takes it (base64 of the 42-byte key). */
export function isUpdatePublicKey(key: string): boolean {
  return /^[A-Za-z0-9+/]{56}$/.test(key);
}

/**
 * The key line minisign -P takes, from the build setting: the Base64 of a whole minisign
 * public-key file (comment line, then key line), as the app checks it, or the key line itself.
 * Empty when neither holds a key.
 */
export function updateKeyLine(setting: string): string {
  if (isUpdatePublicKey(setting)) return setting;
  let file: string;
  try {
    file = atob(setting);
  } catch {
    return "";
  }
  const lines = file.split("\n");
  const key = (lines[1] ?? "").replace(/\r$/, "");
  return lines[0]?.startsWith("untrusted comment:") && isUpdatePublicKey(key) ? key : "";
}

/**
 * The one-line shell command the user may copy; built once from the manifest URL and the update
 * public key of the build (either form `updateKeyLine` reads). Null when the build has no valid key: an unverifiable package is never
 * offered for installation. `caFile` is for a development build whose local release host has a
 * certificate made on this machine: every download then trusts that certificate alone (never
 * "no check at all"); a release build leaves it empty and trusts the system's authorities.
 */
export function updateCommand(manifestUrl: string, keySetting: string, caFile = ""): string | null {
  const publicKey = updateKeyLine(keySetting);
  if (publicKey === "") return null;
  const trust = caFile === "" ? "" : ` --cacert ${shellQuote(caFile)}`;
  const scriptTrust = caFile === "" ? "" : ` env CURL_CA_BUNDLE=${shellQuote(caFile)}`;
  return (
    `curl --proto =https --proto-redir =https -fsSL${trust} ${shellQuote(manifestUrl)} | ` +
    `python3 -c ${shellQuote(MANIFEST_READER)} | ` +
    `xargs -0 -n2${scriptTrust} sh -c ${shellQuote(UPDATE_SCRIPT)} sh ${shellQuote(publicKey)}`
  );
}

/** Host name shown in the note under the command; the raw setting when it is not a URL. */
export function manifestHostName(manifestUrl: string): string {
  try {
    return new URL(manifestUrl).hostname;
  } catch {
    return manifestUrl;
  }
}
