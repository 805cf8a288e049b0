// The browser test: Debian's Chromium, driven by playwright-core, talks to the real gateway and
// the example backend over loopback, from a page served by a static server of the test's own.
//
//   node tests/browser/run.mjs --gateway BUILD/morvalen-gateway \
//     --backend BUILD/examples/morvalen-example-backend --artifacts BUILD/tests/browser/artifacts
//
// Exits 77 (skipped) when the npm packages or Chromium are missing; scripts/browser-setup
// installs both. Screenshots of the diagnostic pages and the logs of every process go to the
// artifacts folder.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { checkPrerequisites, exitWhenMissing } from "./lib/prerequisites.mjs";

const testDir = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(testDir, "..", "..");
const require = createRequire(import.meta.url);

const { values: args } = parseArgs({
  options: {
    gateway: { type: "string" },
    backend: { type: "string" },
    artifacts: { type: "string", default: path.join(os.tmpdir(), "morvalen-browser-artifacts") },
  },
});
for (const name of ["gateway", "backend"]) {
  if (!args[name] || !existsSync(args[name])) {
    console.error(`--${name} must name the built binary (got ${args[name]})`);
    process.exit(2);
  }
  args[name] = path.resolve(args[name]);
}

const { chromium: chromiumPath, missing } = checkPrerequisites(testDir);
exitWhenMissing(missing);

const { chromium } = await import("playwright-core");
const { GatewayUnderTest } = await import("./lib/gateway.mjs");
const { StaticServer } = await import("./lib/static_server.mjs");
const cases = await import("./cases.mjs");

const pageTimeoutMs = 30000;
// Chromium's own calls home are refused on a closed network; these keep it to the test's pages.
const quietChromium = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// A folder with the test page, the demo page and the client they both load.
function makeSite(dir) {
  mkdirSync(dir);
  copyFileSync(path.join(testDir, "page", "index.html"), path.join(dir, "index.html"));
  copyFileSync(path.join(testDir, "page", "page.js"), path.join(dir, "page.js"));
  // The client as the package exports it (a dependency of this folder's package.json), where the
  // demo page finds it in the repository: ../../clients/js from examples/browser.
  mkdirSync(path.join(dir, "clients", "js"), { recursive: true });
  copyFileSync(
    require.resolve("morvalen-client"),
    path.join(dir, "clients", "js", "morvalen-client.js"),
  );
  mkdirSync(path.join(dir, "examples", "browser"), { recursive: true });
  copyFileSync(
    path.join(repoRoot, "examples", "browser", "index.html"),
    path.join(dir, "examples", "browser", "index.html"),
  );
  const strip = ({ name, method, params }) => ({ name, method, params });
  const plan = {
    sequential: cases.sequentialCases.map(strip),
    concurrent: cases.concurrentCases.map(strip),
  };
  writeFileSync(path.join(dir, "cases.json"), JSON.stringify(plan));
}

// The rows of the test page's answer table, by case name.
async function answersShown(page) {
  const rows = await page.$$eval("#answers tr", (trs) =>
    trs.map((tr) => [...tr.cells].map((td) => td.textContent)),
  );
  return rows.map(([name, outcome, text, code, data]) => ({ name, outcome, text, code, data }));
}

function expectedRow(c) {
  if (!c.error) return { name: c.name, outcome: "result", text: c.result, code: "", data: "" };
  return {
    name: c.name,
    outcome: "error",
    text: c.error.message,
    code: String(c.error.code),
    data: JSON.stringify(c.error.data),
  };
}

// The cells of every table row on a page, trimmed.
function tableRows(page) {
  return page.$$eval("tr", (trs) =>
    trs.map((tr) => [...tr.cells].map((td) => td.textContent.trim())),
  );
}

const waitFor = (page, predicate, arg) =>
  page.waitForFunction(predicate, arg, { timeout: pageTimeoutMs });

// Makes one call through the test page's form and returns its row once it is shown.
async function callFromPage(page, { name, method, params, timeoutMs }) {
  await page.fill("#name", name);
  await page.fill("#method", method);
  await page.fill("#params", JSON.stringify(params));
  await page.fill("#timeout", timeoutMs === undefined ? "" : String(timeoutMs));
  await page.click("#call");
  await waitFor(page, (n) => !!document.querySelector(`#answers tr[data-case="${n}"]`), name);
  return (await answersShown(page)).find((r) => r.name === name);
}

describe("a browser against the gateway", () => {
  let tmp;
  let sut;
  let site;
  let browser;
  let context;
  let testPage;
  const framesReceived = [];
  const pageErrors = [];

  before(async () => {
    rmSync(args.artifacts, { recursive: true, force: true });
    mkdirSync(args.artifacts, { recursive: true });
    tmp = mkdtempSync(path.join(os.tmpdir(), "morvalen-browser-"));
    makeSite(path.join(tmp, "site"));
    mkdirSync(path.join(tmp, "gateway"));
    sut = new GatewayUnderTest({
      gatewayBin: args.gateway,
      backendBin: args.backend,
      workDir: path.join(tmp, "gateway"),
      logDir: args.artifacts,
      failEvery: cases.failEvery,
    });
    await sut.start();
    site = new StaticServer(path.join(tmp, "site"));
    await site.listen();
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: quietChromium,
    });
    context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    context.on("page", (page) => page.on("pageerror", (e) => pageErrors.push(`${e}`)));
  }, { timeout: 90000 });

  after(async () => {
    if (browser) await browser.close();
    if (site) await site.close();
    if (sut) await sut.stop();
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  }, { timeout: 60000 });

  test("the page shows the answer to every request", { timeout: 60000 }, async () => {
    testPage = await context.newPage();
    testPage.on("websocket", (ws) => ws.on("framereceived", (f) => framesReceived.push(f.payload)));
    await testPage.goto(`${site.url}/index.html?gateway=${encodeURIComponent(sut.wsUrl)}`);
    await waitFor(testPage, () => document.getElementById("phase").textContent === "done");

    const shown = await answersShown(testPage);
    const all = [...cases.sequentialCases, ...cases.concurrentCases];
    assert.equal(shown.length, all.length);
    for (const c of all) {
      assert.deepEqual(
        shown.find((row) => row.name === c.name),
        expectedRow(c),
        c.name,
      );
    }
    // One after another, the sequential answers are shown in the order of the cases.
    assert.deepEqual(
      shown.slice(0, cases.sequentialCases.length).map((row) => row.name),
      cases.sequentialCases.map((c) => c.name),
    );
    assert.equal(await testPage.textContent("#in-flight"), String(cases.concurrentCases.length));
    assert.equal(await testPage.$$eval("#answers b", (found) => found.length), 0);
  });

  test("the answers on the wire are compact, ordered and escaped", () => {
    // The client numbers its calls from 1, so case i of the sequential ones has id i.
    cases.sequentialCases.forEach((c, i) => {
      const id = i + 1;
      let want;
      if (c.error) {
        want = JSON.stringify({ protocol: "", error: c.error, id });
      } else if (c.onWire) {
        want = `{"protocol":"","result":"${c.onWire}","id":${id}}`;
      } else {
        want = JSON.stringify({ protocol: "", result: c.result, id });
      }
      assert.ok(framesReceived.includes(want), `${c.name}: no frame ${want}`);
    });
    for (const frame of framesReceived) assert.doesNotMatch(frame, /[<>&\u2028]/);
  });

  test("/debug/requests shows the backend calls", { timeout: 60000 }, async () => {
    const page = await context.newPage();
    const response = await page.goto(`${sut.httpUrl}/debug/requests`);
    assert.equal(response.status(), 200);
    const text = await page.innerText("body");
    assert.match(text, /\/MorvalenApiServer\/exec/);
    const rows = await tableRows(page);
    assert.ok(
      rows.some((r) => r[0] === "OK" && r[1] === String(cases.okCallsBeforeDiagnostics)),
      `no row "OK ${cases.okCallsBeforeDiagnostics}" in ${JSON.stringify(rows)}`,
    );
    assert.ok(
      rows.some((r) => r[0] === "Unknown" && r[1] === String(cases.failedCallsBeforeDiagnostics)),
      `no row "Unknown ${cases.failedCallsBeforeDiagnostics}" in ${JSON.stringify(rows)}`,
    );
    assert.match(text, /failed by request/);
    const shot = path.join(args.artifacts, "debug-requests.png");
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot of /debug/requests: ${shot}`);
    await page.close();
  });

  test("/debug/events shows the backend connections", { timeout: 60000 }, async () => {
    const page = await context.newPage();
    const response = await page.goto(`${sut.httpUrl}/debug/events`);
    assert.equal(response.status(), 200);
    // The pool's connection to our backend, and the channel under it, connected.
    const target = `127.0.0.1:${sut.backendPort}`;
    const rows = await tableRows(page);
    assert.ok(
      rows.some((r) => r.includes(target) && r.some((cell) => /READY/.test(cell))),
      `no row of ${target} that became READY in ${JSON.stringify(rows)}`,
    );
    const shot = path.join(args.artifacts, "debug-events.png");
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot of /debug/events: ${shot}`);
    await page.close();
  });

  test("the demo page calls through its form", { timeout: 60000 }, async () => {
    const page = await context.newPage();
    const demo = `${site.url}/examples/browser/index.html`;
    await page.goto(`${demo}?gateway=${encodeURIComponent(sut.wsUrl)}`);
    await waitFor(page, () => document.getElementById("state").textContent === "open");
    const { method, params, result } = cases.demoCase;
    await page.fill("#method", method);
    await page.fill("#params", params.join("\n"));
    await page.click("#call");
    await waitFor(page, () => document.querySelectorAll("#answers li").length === 1);
    // A method without "." never leaves the page: the client refuses it.
    await page.fill("#method", "hello");
    await page.click("#call");
    await waitFor(page, () => document.querySelectorAll("#answers li").length === 2);
    const items = await page.$$eval("#answers li", (lis) =>
      lis.map((li) => ({ text: li.textContent, error: li.className === "error" })),
    );
    assert.deepEqual(items, [
      { text: `${method} → ${JSON.stringify(result)}`, error: false },
      { text: 'hello → TypeError: method must be a string "target.method"', error: true },
    ]);
    await page.close();
  });

  test("a call given a time limit fails when no answer comes in time", { timeout: 60000 }, async () => {
    assert.ok(testPage, "the test page is open");
    // A stopped gateway keeps the connection open but answers nothing.
    process.kill(sut.gateway.pid, "SIGSTOP");
    let row;
    try {
      row = await callFromPage(testPage, cases.timeoutCase);
    } finally {
      process.kill(sut.gateway.pid, "SIGCONT");
    }
    assert.deepEqual(row, {
      name: cases.timeoutCase.name,
      outcome: "failed",
      text: `no answer within ${cases.timeoutCase.timeoutMs} ms`,
      code: "timeout",
      data: "",
    });
    assert.equal(await testPage.textContent("#state"), "open");
  });

  test("a message over the gateway's size limit is reported as such", { timeout: 60000 }, async () => {
    const opens = Number(await testPage.textContent("#opens"));
    const row = await callFromPage(testPage, cases.tooBigCase);
    assert.equal(row.outcome, "failed");
    assert.equal(row.code, "outcome-unknown");
    assert.equal(row.data, "1009");
    assert.match(row.text, /over its size limit \(websocket\.MaxMessageSize\)/);
    // The client connects again by itself.
    await waitFor(testPage, (n) => document.getElementById("opens").textContent === n, `${opens + 1}`);
  });

  test("while the gateway is down a call is refused at once", { timeout: 90000 }, async () => {
    const opens = Number(await testPage.textContent("#opens"));
    await sut.stopGateway();
    await waitFor(testPage, () => document.getElementById("state").textContent !== "open");

    // Refused while no gateway runs: its row is there before the gateway starts again.
    const { name, method, params, result } = cases.reconnectCase;
    const refused = await callFromPage(testPage, { name: `${name}: refused`, method, params });
    assert.equal(refused.outcome, "failed");
    assert.equal(refused.code, "down");
    assert.match(refused.text, /not connected to the gateway/);

    await sut.startGatewayAgain();
    await waitFor(testPage, (n) => document.getElementById("opens").textContent === n, `${opens + 1}`);
    const answered = await callFromPage(testPage, { name, method, params });
    assert.deepEqual(answered, { name, outcome: "result", text: result, code: "", data: "" });
    const states = (await testPage.textContent("#states")).split(" ");
    assert.deepEqual(states.slice(0, 3), ["connecting", "open", "waiting"]);
    assert.equal(states.at(-1), "open");
    assert.match(sut.gateway.log(), /Client have been connected/);
  });

  test("the pages raised no errors and the processes reported no faults", async () => {
    assert.deepEqual(pageErrors, []);
    await sut.stop();
    assert.deepEqual(sut.sanitizerReports(), []);
  });
});
