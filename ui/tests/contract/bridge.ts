// Holds the page's bridge calls in the tests to the bridge's contract (contracts/bridge.json), which
// the core is built from: a command or an argument the core does not have fails the test that made
// the call, instead of only failing in the real app.

import { bridgeContract } from "../../src/bridge/types";

const commands: Record<string, { args: Record<string, string> }> = bridgeContract.commands;

/** What is wrong with a call the page made, or null when the contract has it. */
export function bridgeCallProblem(command: string, args: unknown): string | null {
  const entry = Object.hasOwn(commands, command) ? commands[command] : undefined;
  if (entry === undefined) return `the page called ${command}, which the bridge does not have`;
  if (typeof args !== "object" || args === null || Array.isArray(args)) {
    return `the page called ${command} with ${JSON.stringify(args)} instead of an object`;
  }
  const unknown = Object.keys(args).filter((key) => !Object.hasOwn(entry.args, key));
  return unknown.length > 0 ? `the page called ${command} with ${unknown.join(", ")}, which it does not take` : null;
}

/** The problems of the calls seen since the last take, emptied. */
export class BridgeCallLog {
  private problems: string[] = [];

  check(command: string, args: unknown): void {
    const problem = bridgeCallProblem(command, args);
    if (problem !== null) this.problems.push(problem);
  }

  take(): string[] {
    return this.problems.splice(0);
  }
}
