// The type declarations compile the way applications use the package: require (CommonJS), import
// (ES module) and the global of a <script> page, under TypeScript's strict checks.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const tsc = require.resolve("typescript/bin/tsc");
const types = path.join(path.dirname(fileURLToPath(import.meta.url)), "types");

function compile(...args) {
  try {
    execFileSync(process.execPath, [tsc, "--noEmit", "--strict", ...args], { encoding: "utf8" });
    return "";
  } catch (e) {
    return e.stdout || e.message;
  }
}

test("require and import of the package type-check", () => {
  const files = ["require.cts", "import.mts"].map((f) => path.join(types, f));
  assert.equal(compile("--module", "node16", "--moduleResolution", "node16", ...files), "");
});

test("the global of a script page type-checks", () => {
  const declarations = path.join(types, "..", "..", "morvalen-client.d.ts");
  assert.equal(compile("--lib", "dom,es2020", declarations, path.join(types, "global.ts")), "");
});
