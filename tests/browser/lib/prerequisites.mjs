// What the browser test needs beyond the built binaries: the npm packages of this folder and a
// Chromium. Missing ones make the test skip, unless MORVALEN_BROWSER_TEST_REQUIRED=1 (for CI,
// where a skip would hide a broken setup step).
import { accessSync, constants, existsSync } from "node:fs";
import path from "node:path";

export const skipExitCode = 77;

function executable(file) {
  try {
    accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

function onPath(name) {
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    if (dir && executable(path.join(dir, name))) return path.join(dir, name);
  }
  return null;
}

// The browser: MORVALEN_CHROMIUM when set, otherwise chromium on PATH.
export function findChromium() {
  const setting = process.env.MORVALEN_CHROMIUM;
  if (setting) return executable(setting) ? setting : null;
  return onPath("chromium");
}

// Returns { chromium, missing: [why...] } for the test in `testDir`.
export function checkPrerequisites(testDir) {
  const missing = [];
  const nodeMajor = Number(process.versions.node.split(".")[0]);
  if (nodeMajor < 18) {
    missing.push(`playwright-core needs Node.js 18 or later, not ${process.version}`);
  }
  const packageFile = path.join(testDir, "node_modules", "playwright-core", "package.json");
  if (!existsSync(packageFile)) {
    missing.push(`npm packages are not installed (no ${packageFile}); run scripts/browser-setup`);
  }
  const chromium = findChromium();
  if (!chromium) {
    const where = process.env.MORVALEN_CHROMIUM
      ? `MORVALEN_CHROMIUM=${process.env.MORVALEN_CHROMIUM} is not executable`
      : "no chromium on PATH";
    missing.push(`${where}; run scripts/browser-setup`);
  }
  return { chromium, missing };
}

// Ends the process when something is missing: skipped (77) or, when required, failed (1).
export function exitWhenMissing(missing) {
  if (missing.length === 0) return;
  const required = process.env.MORVALEN_BROWSER_TEST_REQUIRED === "1";
  for (const why of missing) console.log(`${required ? "FAILED" : "SKIPPED"}: ${why}`);
  process.exit(required ? 1 : skipExitCode);
}
