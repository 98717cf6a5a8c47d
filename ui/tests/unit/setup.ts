import { afterEach, expect } from "vitest";
import { bridgeCalls } from "./fakes";

// Every unit test that drives the page's code through a fake bridge also checks its calls
// against the bridge's contract.
afterEach(() => {
  expect(bridgeCalls.take().join("\n"), "bridge calls outside the contract").toBe("");
});
