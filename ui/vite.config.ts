import { defineConfig } from "vitest/config";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { resolve } from "node:path";

const here = fileURLToPath(new URL(".", import.meta.url));

// One list of build settings for the core and the page. A release build points
// HALVORN_SETTINGS_FILE at the maker's file, exactly as CMake's option of the same name.
function loadSettings(): Record<string, unknown> {
  const file = process.env.HALVORN_SETTINGS_FILE || resolve(here, "../config/build-settings.json");
  const parsed: unknown = JSON.parse(readFileSync(file, "utf8"));
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) {
    throw new Error(`build settings: ${file} is not a JSON object`);
  }
  const settings = parsed as Record<string, unknown>;
  for (const key of [
    "hash_check_base_url",
    "account_service_base_url",
    "release_manifest_url",
    "support_signal",
    "support_email",
    "support_website",
    "account_placeholder_email",
  ]) {
    if (typeof settings[key] !== "string") throw new Error(`build settings: missing key ${key} in ${file}`);
  }
  // Statements about the vendor came later: a file without them makes none.
  for (const key of ["vendor_tagline", "vendor_hosting", "vendor_privacy_law"]) {
    if (settings[key] === undefined) settings[key] = "";
    if (typeof settings[key] !== "string") throw new Error(`build settings: ${key} is not text in ${file}`);
  }
  return settings;
}

const settings = loadSettings();

export default defineConfig({
  // Assets live under ui/assets and are served at the root paths the screens name ("/App.png" …).
  publicDir: "assets",
  base: "/",
  define: {
    __HALVORN_SETTINGS__: JSON.stringify({
      hashCheckBaseUrl: settings.hash_check_base_url,
      accountServiceBaseUrl: settings.account_service_base_url,
      releaseManifestUrl: settings.release_manifest_url,
      // CMake hands over the key it built the core with (it may override the file's).
      updatePublicKey: process.env.HALVORN_UPDATE_PUBLIC_KEY || settings.update_public_key || "",
      // Only a development build names one (CMake refuses it in a release build).
      updateCaFile: process.env.HALVORN_UPDATE_CA_FILE || "",
      supportSignal: settings.support_signal,
      supportEmail: settings.support_email,
      supportWebsite: settings.support_website,
      vendorTagline: settings.vendor_tagline,
      vendorHosting: settings.vendor_hosting,
      vendorPrivacyLaw: settings.vendor_privacy_law,
      accountPlaceholderEmail: settings.account_placeholder_email,
    }),
  },
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2020",
    sourcemap: false,
    // The shell serves the bundle from memory; keep file names stable-ish but hashed for caching.
    assetsInlineLimit: 0,
  },
  // The page imports the contracts it shares with the core and the services from ../contracts.
  server: { host: "127.0.0.1", fs: { allow: [here, resolve(here, "../contracts")] } },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    setupFiles: ["tests/unit/setup.ts"],
    environment: "node",
  },
});
