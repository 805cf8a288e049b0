// The browser test: Debian's Chromium, driven by playwright-core, talks to the real gateway and
// the example backend over loopback, from a page served by a static server of the test's own;
// then, against a second gateway that requires a token, the client logs in with a valid token and
// with invalid ones (the browser's own net log, artifacts/identity/, shows the 401 answers).
//
//   node tests/browser/run.mjs --gateway BUILD/morvalen-gateway \
//     --backend BUILD/examples/morvalen-example-backend --artifacts BUILD/tests/browser/artifacts
//
// Exits 77 (skipped) when the npm packages or Chromium are missing; scripts/browser-setup
// installs both. Screenshots of the diagnostic pages and the logs of every process go to the
// artifacts folder.
import assert from "node:assert/strict";
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { randomBytes } from "node:crypto";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { handshakeAnswers } from "./lib/netlog.mjs";
import { checkPrerequisites, exitWhenMissing } from "./lib/prerequisites.mjs";
import { hs256Token } from "./lib/tokens.mjs";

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

// A folder with the test pages, the demo page and the client they all load.
function makeSite(dir) {
  mkdirSync(dir);
  for (const name of readdirSync(path.join(testDir, "page"))) {
    copyFileSync(path.join(testDir, "page", name), path.join(dir, name));
  }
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

function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [...quietChromium, ...extraArgs],
  });
}

let tmp;
let site;

before(async () => {
  rmSync(args.artifacts, { recursive: true, force: true });
  mkdirSync(args.artifacts, { recursive: true });
  tmp = mkdtempSync(path.join(os.tmpdir(), "morvalen-browser-"));
  makeSite(path.join(tmp, "site"));
  site = new StaticServer(path.join(tmp, "site"));
  await site.listen();
});

after(async () => {
  if (site) await site.close();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

describe("a browser against the gateway", () => {
  let sut;
  let browser;
  let context;
  let testPage;
  const framesReceived = [];
  const pageErrors = [];

  before(async () => {
    mkdirSync(path.join(tmp, "gateway"));
    sut = new GatewayUnderTest({
      gatewayBin: args.gateway,
      backendBin: args.backend,
      workDir: path.join(tmp, "gateway"),
      logDir: args.artifacts,
      failEvery: cases.failEvery,
    });
    await sut.start();
    browser = await launchChromium();
    context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    context.on("page", (page) => page.on("pageerror", (e) => pageErrors.push(`${e}`)));
  }, { timeout: 90000 });

  after(async () => {
    if (browser) await browser.close();
    if (sut) await sut.stop();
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

// A gateway that requires a token, the client package logging in through Chromium, and the example
// backend's identity.whoami echoing the x-morvalen-* metadata the gateway sent it.
describe("logging in with a token", () => {
  const logDir = path.join(args.artifacts, "identity");
  const netLogFile = path.join(logDir, "chromium-net-log.json");
  const secret = randomBytes(32).toString("hex");
  const now = Math.floor(Date.now() / 1000);
  const validToken = hs256Token(secret, { sub: "user-42", tenant: "acme", exp: now + 600 });
  const wrongKeyToken = hs256Token(`${secret}!`, { sub: "user-42", exp: now + 600 });
  const expiredToken = hs256Token(secret, { sub: "user-42", exp: now - 60 });
  let sut;
  let browser;
  let context;
  const handshakeUrls = new Map(); // page name -> the URLs of its WebSocket handshakes
  const consoleErrors = new Map(); // page name -> the browser's console errors on it
  const pageErrors = [];

  before(async () => {
    mkdirSync(logDir);
    mkdirSync(path.join(tmp, "identity-gateway"));
    sut = new GatewayUnderTest({
      gatewayBin: args.gateway,
      backendBin: args.backend,
      workDir: path.join(tmp, "identity-gateway"),
      logDir,
      failEvery: 0,
      settings: { auth: { Required: true, JwtSecret: secret, ForwardClaims: ["tenant"] } },
    });
    await sut.start();
    // The net log keeps what the browser hides from scripts: the status of a refused handshake.
    browser = await launchChromium([`--log-net-log=${netLogFile}`]);
    context = await browser.newContext();
  }, { timeout: 90000 });

  after(async () => {
    if (browser) await browser.close();
    if (sut) await sut.stop();
  }, { timeout: 60000 });

  // Opens the identity page as `name`, logs in with `options` and returns what the client did
  // (the page's `seen`) once the first call has settled and, unless the client opened, once its
  // attempts have ended.
  async function openLoginPage(name, options) {
    const page = await context.newPage();
    handshakeUrls.set(name, []);
    consoleErrors.set(name, []);
    page.on("pageerror", (e) => pageErrors.push(`${name}: ${e}`));
    page.on("websocket", (ws) => handshakeUrls.get(name).push(ws.url()));
    page.on("console", (m) => {
      if (m.type() === "error" && m.text().startsWith("WebSocket connection to")) {
        consoleErrors.get(name).push(m.text());
      }
    });
    await page.goto(`${site.url}/identity.html`);
    // These functions run in the page, where logIn and seen are identity.js's.
    await page.evaluate((o) => logIn(o), { gateway: sut.wsUrl, ...options });
    await waitFor(page, () => seen.ended || seen.states.includes("open"));
    // As plain JSON: fields left undefined are absent.
    const done = await page.evaluate(() => JSON.parse(JSON.stringify(seen)));
    await page.screenshot({ path: path.join(logDir, `${name}.png`), fullPage: true });
    return { page, seen: done };
  }

  const tokenOf = (url) => new URL(url).searchParams.get("access_token");

  test("a valid token: the backend echoes its identity", { timeout: 60000 }, async () => {
    const { page, seen } = await openLoginPage("valid", { tokens: [validToken] });
    assert.deepEqual(seen.states, ["connecting", "open"]);
    assert.equal(seen.calls.length, 1);
    assert.deepEqual(JSON.parse(seen.calls[0].result ?? "null"), {
      "x-morvalen-subject": "user-42",
      "x-morvalen-claim-tenant": "acme",
    });
    assert.deepEqual(handshakeUrls.get("valid").map(tokenOf), [validToken]);
    const printed = '{"x-morvalen-claim-tenant":"acme","x-morvalen-subject":"user-42"}';
    assert.ok(sut.backend.log().includes(`Identity: ${printed}`), "the backend printed it");
    await page.close();
  });

  test("invalid tokens: renewToken before each retry, until it throws", { timeout: 60000 }, async () => {
    const { page, seen } = await openLoginPage("refused", { tokens: [wrongKeyToken, expiredToken] });
    // The browser shows a refused handshake to the client as a close (1006) of a socket that
    // never opened: the call waiting for the first connection fails as "down", never resolved.
    assert.deepEqual(seen.calls[0], {
      name: "ConnectionError",
      reason: "down",
      message: "not connected to the gateway (it reconnects by itself); the call was not sent",
    });
    assert.deepEqual(seen.states, [
      "connecting", "waiting", "connecting", "waiting", "connecting", "refused",
    ]);
    assert.deepEqual(seen.renewals, [
      { attempt: 1, closeCode: 1006 },
      { attempt: 2, closeCode: 1006 },
    ]);
    // Each handshake carried the token given last, and none followed the throw.
    assert.deepEqual(handshakeUrls.get("refused").map(tokenOf), [wrongKeyToken, expiredToken]);
    assert.deepEqual(seen.refusal, {
      message: "renewToken gave up: the login service refused the user",
    });
    assert.equal(seen.calls[1].reason, "refused");
    assertRefusedInConsole("refused");
    const log = sut.gateway.log();
    assert.match(log, /handshake refused \(401\): bad signature/);
    assert.match(log, /handshake refused \(401\): token expired/);
    // Nor does it log a token (they came in the query string).
    for (const token of [validToken, wrongKeyToken, expiredToken]) assert.ok(!log.includes(token));
    await page.close();
  });

  test("close() ends the attempts", { timeout: 60000 }, async () => {
    const tokens = [expiredToken, expiredToken, expiredToken, expiredToken];
    const { page, seen } = await openLoginPage("closed", { tokens, closeWhenWaiting: 1 });
    assert.deepEqual(seen.states, ["connecting", "waiting", "connecting", "waiting", "closed"]);
    assert.deepEqual(seen.renewals, [{ attempt: 1, closeCode: 1006 }]);
    assert.equal(seen.calls[1].reason, "closed");
    // Past several back-off steps (200 ms at most), no handshake follows the close.
    await page.waitForTimeout(600);
    assert.equal(handshakeUrls.get("closed").length, 2);
    assert.equal(await page.evaluate(() => seen.renewals.length), 1);
    assertRefusedInConsole("closed");
    await page.close();
  });

  // Chromium names a 401 answer to a WebSocket handshake in its console message (its text for a
  // 401: "HTTP Authentication failed; ...", or "Unexpected response code: 401"), one per handshake.
  function assertRefusedInConsole(name) {
    const urls = handshakeUrls.get(name);
    const errors = consoleErrors.get(name);
    assert.equal(errors.length, urls.length, JSON.stringify(errors));
    urls.forEach((url, i) => {
      assert.ok(errors[i].startsWith(`WebSocket connection to '${url}' failed: `), errors[i]);
      assert.match(errors[i], /HTTP Authentication failed|Unexpected response code: 401/);
    });
  }

  test("the browser got 401 for each invalid token, 101 for the valid", { timeout: 60000 }, async () => {
    await browser.close();
    browser = null;
    const answers = handshakeAnswers(netLogFile);
    const statusOf = (url) => answers.filter((a) => a.url === url).map((a) => a.statusLine);
    assert.deepEqual(statusOf(handshakeUrls.get("valid")[0]), ["HTTP/1.1 101 Switching Protocols"]);
    const refused = [...handshakeUrls.get("refused"), ...handshakeUrls.get("closed")];
    for (const url of new Set(refused)) {
      const sent = refused.filter((u) => u === url).length;
      assert.deepEqual(statusOf(url), Array(sent).fill("HTTP/1.1 401 Unauthorized"), url);
    }
    for (const a of answers.filter((a) => a.statusLine.includes(" 401 "))) {
      assert.ok(
        a.headers.includes('WWW-Authenticate: Bearer realm="morvalen", error="invalid_token"'),
        JSON.stringify(a.headers),
      );
    }
  });

  test("the pages raised no errors and the processes reported no faults", async () => {
    assert.deepEqual(pageErrors, []);
    await sut.stop();
    assert.deepEqual(sut.sanitizerReports(), []);
  });
});
