// Lint rules for the page and its tests. Formatting is Prettier's job (npm run format), so no
// rule here is about layout; these catch mistakes the type checker lets through.
import js from "@eslint/js";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "test-output/", "screenshots/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    rules: {
      // A floating promise hides a rejection; mark a deliberate one with `void`.
      "no-void": "off",
      eqeqeq: ["error", "always"],
      "no-console": ["error", { allow: ["log", "error", "warn"] }],
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      "@typescript-eslint/consistent-type-imports": ["error", { fixStyle: "inline-type-imports" }],
    },
  },
  {
    // Page tests talk to the page's window through untyped evaluate callbacks.
    files: ["tests/**/*.ts"],
    rules: { "@typescript-eslint/no-explicit-any": "off" },
  },
);
