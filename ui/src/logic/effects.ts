import type { CommandName } from "../bridge/types";
import type { RootState } from "../state/types";

/**
 * What a transition asks the outside world to do. Transitions never touch the bridge, timers or
 * the console themselves, so each one can be checked as plain data.
 */
export type Effect =
  | { kind: "notify"; title: string; body: string }
  /** A developer-console line: the fixed text, then the detail (usually the error text). */
  | { kind: "diagnostic"; text: string; detail: unknown }
  /** Fire-and-forget command whose failure is ignored. */
  | { kind: "invoke"; command: CommandName; args: Record<string, unknown> }
  /** Progress and its copy go back to zero after this delay. */
  | { kind: "resetProgressAfter"; ms: number };

export interface Transition {
  patch: Partial<RootState>;
  effects: Effect[];
}

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
