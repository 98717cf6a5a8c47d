// Signing out and in again, and the clicks on the core's notifications that come meanwhile.
// Real-time protection keeps running and notifying while nobody is signed in; a click on one of
// its notifications must not be lost behind the sign-in form.

import { isMainScreen, type RootState, type Screen } from "../state/types";

export type NotificationTarget = "review" | "dashboard";

/** The screen a log-out leaves: the sign-in step. The device's onboarding and folder access stay done. */
export const SIGNED_OUT_SCREEN: Screen = "onboarding_step3";

/** The target a notification_activated payload names; anything else opens the dashboard. */
export function notificationTarget(payload: unknown): NotificationTarget {
  const target = typeof payload === "object" && payload !== null ? (payload as { target?: unknown }).target : undefined;
  return target === "review" ? "review" : "dashboard";
}

/** What a target opens on a main screen. */
export function openTarget(target: NotificationTarget): Partial<RootState> {
  return target === "review" ? { threatReviewOpen: true } : { screen: "antivirus_dashboard" };
}

/**
 * A click on a notification. On a main screen it opens its target at once; before sign-in it
 * waits, and a review asked for earlier is not given up for a later click's dashboard.
 */
export function notificationClicked(
  screen: Screen,
  payload: unknown,
  waiting: NotificationTarget | null,
): { patch: Partial<RootState>; waiting: NotificationTarget | null } {
  const target = notificationTarget(payload);
  if (isMainScreen(screen)) return { patch: openTarget(target), waiting: null };
  return { patch: {}, waiting: waiting === "review" ? "review" : target };
}

/** The first main screen after sign-in: the waiting notification's target, if any. */
export function arrivedAtMain(waiting: NotificationTarget | null): Partial<RootState> {
  return waiting === null ? {} : openTarget(waiting);
}
