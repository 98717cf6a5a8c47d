// Build settings, taken at build time from the same JSON file as the core's build settings
// (config/build-settings.json, or HALVORN_SETTINGS_FILE). Components read them only from here.

interface BuildSettings {
  hashCheckBaseUrl: string;
  accountServiceBaseUrl: string;
  releaseManifestUrl: string;
  updatePublicKey: string;
  updateCaFile: string;
  supportSignal: string;
  supportEmail: string;
  supportWebsite: string;
  vendorTagline: string;
  vendorHosting: string;
  vendorPrivacyLaw: string;
  accountPlaceholderEmail: string;
}

declare const __HALVORN_SETTINGS__: BuildSettings;

const settings: BuildSettings = __HALVORN_SETTINGS__;

/** Hash-check service origin: where the core sends the files' fingerprints. */
export const HASH_CHECK_BASE_URL: string = settings.hashCheckBaseUrl;
/** Account service origin (sign-in, registration, dashboard home); no trailing slash needed. */
export const ACCOUNT_SERVICE_BASE_URL: string = settings.accountServiceBaseUrl;
/** Release manifest read by the Linux update notice. */
export const RELEASE_MANIFEST_URL: string = settings.releaseManifestUrl;
/** minisign public key the copied update command checks the package against; empty in a bare development build. */
export const UPDATE_PUBLIC_KEY: string = settings.updatePublicKey;
/** A development build's own release-host certificate, trusted by the copied command; empty otherwise. */
export const UPDATE_CA_FILE: string = settings.updateCaFile;
/** Support contacts: each is shown only when the build sets it. */
export const SUPPORT_SIGNAL: string = settings.supportSignal;
export const SUPPORT_EMAIL: string = settings.supportEmail;
export const SUPPORT_WEBSITE: string = settings.supportWebsite;
/**
 * What the maker states about itself (a tagline, where its service is hosted, the law it works
 * under): shown only when the build sets them, since nothing else can make them true.
 */
export const VENDOR_TAGLINE: string = settings.vendorTagline;
export const VENDOR_HOSTING: string = settings.vendorHosting;
export const VENDOR_PRIVACY_LAW: string = settings.vendorPrivacyLaw;
/** Shown on the settings screen while no dashboard record names the account's address. */
export const ACCOUNT_PLACEHOLDER_EMAIL: string = settings.accountPlaceholderEmail;

/** The word naming the desktop shell in diagnostic lines and in the failed-scan sentence. */
export const SHELL_NAME = "WebKitGTK";
