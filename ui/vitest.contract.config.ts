import { defineConfig } from "vitest/config";

// Contract tests: the page's own code against the real programs on the other side of a contract
// (halvorn-services, which ctest names in HALVORN_SERVICES_PROGRAM).
export default defineConfig({
  test: {
    include: ["tests/contract/**/*.test.ts"],
    environment: "node",
    // Hang guards only; nothing here measures speed.
    testTimeout: 120_000,
    hookTimeout: 60_000,
  },
});
