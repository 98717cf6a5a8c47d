import type { Screen } from "./types";

/** Which screen opens at start, from the session token and the stored onboarding flags. */
export function firstScreen(
  token: string | null,
  permissionsGranted: string | null,
  onboardingSeen: string | null,
): Screen {
  const hasToken = token !== null && token !== "";
  if (hasToken && permissionsGranted === "1") return "antivirus_dashboard";
  if (hasToken) return "onboarding_step4";
  if (onboardingSeen === "1") return "onboarding_step3";
  return "onboarding_step1";
}
