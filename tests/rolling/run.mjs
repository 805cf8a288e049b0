// Rolling restarts that lose nothing: a backend that counts executions per request id, three
// gateways behind HAProxy with the deployment's own haproxy.cfg (readiness checked on /readyz of
// each admin listener), and 100 Node clients of the client package calling without pause.
//
//   node tests/rolling/run.mjs --gateway BUILD/morvalen-gateway [--clients 100]
//
// Phase "drain": each gateway in turn gets SIGTERM, drains, must exit 0, and is started again,
// while the load goes on. Every call must resolve once with its right answer, and the backend
// must have executed every request id exactly once. Phase "kill": one gateway is SIGKILLed: the
// calls pending there must fail as outcome-unknown (executed at most once), every other call must
// be answered. The longest call stall and the p99 reconnect time are printed. Exits 77 (skipped)
// when HAProxy, python3-grpcio or the npm packages are missing, unless
// MORVALEN_BROWSER_TEST_REQUIRED=1.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { ChildProcess, freePort, waitForListener } from "../browser/lib/processes.mjs";

const testDir = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(testDir, "..", "..");
const { values: args } = parseArgs({
  options: {
    gateway: { type: "string" },
    clients: { type: "string", default: "100" },
    haproxy: { type: "string", default: "/usr/sbin/haproxy" },
  },
});

function missing(why) {
  const required = process.env.MORVALEN_BROWSER_TEST_REQUIRED === "1";
  console.log(`${required ? "FAILED" : "SKIPPED"}: ${why}`);
  process.exit(required ? 1 : 77);
}
if (!args.gateway || !existsSync(args.gateway)) {
  console.error(`--gateway must name the built binary (got ${args.gateway})`);
  process.exit(2);
}
args.gateway = path.resolve(args.gateway);
// Debian's python3, which has python3-grpcio (not whatever python3 comes first on PATH).
const python = "/usr/bin/python3";
if (!existsSync(args.haproxy)) missing(`${args.haproxy} is absent: install Debian's haproxy`);
try {
  execFileSync(python, ["-c", "import grpc"], { stdio: "ignore" });
} catch {
  missing("python3-grpcio is not installed");
}
// The client as the package exports it, and ws, from the package's folder.
const packageRequire = createRequire(path.join(repoRoot, "clients", "js", "package.json"));
let MorvalenClient, WebSocket;
try {
  MorvalenClient = packageRequire("morvalen-client");
  WebSocket = packageRequire("ws");
} catch (e) {
  missing(
    `the npm packages of clients/js are not installed (${e.message}); run scripts/setup-tests`,
  );
}

const clientCount = Number(args.clients);
const startLimitMs = 20000;
const tmp = mkdtempSync(path.join(os.tmpdir(), "morvalen-rolling-"));
const children = [];
function child(name, file, argv, env = process.env) {
  const c = new ChildProcess(name, file, argv, {
    cwd: tmp,
    logPath: path.join(tmp, `${name}.log`),
    env,
  });
  children.push(c);
  return c;
}
const gatewayEnv = Object.fromEntries(
  Object.entries(process.env).filter(([key]) => !/^configurator_/i.test(key)),
);

// The deployment's haproxy.cfg with this test's ports, in the foreground, without the system's
// user, log socket and daemon mode.
function haproxyConfig(frontPort, gateways) {
  let cfg = readFileSync(path.join(repoRoot, "deploy", "haproxy", "haproxy.cfg"), "utf8");
  cfg = cfg.replace(/^\s*(user|group|daemon|log \/dev\/log.*)\s*.*$/gm, "");
  cfg = cfg.replace(/^\s*log global\s*$/m, "");
  cfg = cfg.replace(/^(\s*)bind :80$/m, `$1bind 127.0.0.1:${frontPort}`);
  const servers = gateways
    .map((g, i) => `    server gateway${i + 1} 127.0.0.1:${g.port} port ${g.adminPort}`)
    .join("\n");
  const before = cfg;
  cfg = cfg.replace(/(^\s*server gateway\d .*\n?)+/m, servers + "\n");
  assert.notEqual(cfg, before, "haproxy.cfg has no server lines to replace");
  assert.match(cfg, /option httpchk GET \/readyz/);
  return cfg;
}

class Gateway {
  constructor(index, backendPort) {
    this.index = index;
    this.backendPort = backendPort;
    this.runs = 0;
  }
  async start() {
    if (!this.port) {
      this.port = await freePort();
      this.adminPort = await freePort();
    }
    const dir = path.join(tmp, `gateway${this.index}`);
    mkdirSync(dir, { recursive: true });
    writeFileSync(
      path.join(dir, "config.json"),
      JSON.stringify({
        server: { Addr: `127.0.0.1:${this.port}` },
        gRpc: { Addr: `127.0.0.1:${this.backendPort}` },
        admin: { Addr: `127.0.0.1:${this.adminPort}`, ShutdownTimeout: 15 },
      }),
    );
    this.runs++;
    this.process = new ChildProcess(`gateway${this.index}-${this.runs}`, args.gateway, [], {
      cwd: dir,
      logPath: path.join(tmp, `gateway${this.index}-${this.runs}.log`),
      env: gatewayEnv,
    });
    children.push(this.process);
    assert.ok(await waitForListener(this.process, this.port, startLimitMs), this.process.log());
    assert.ok(
      await waitForListener(this.process, this.adminPort, startLimitMs),
      this.process.log(),
    );
  }
  // SIGTERM (or SIGKILL) and the exit; returns the exit code or signal.
  async stop(signal) {
    process.kill(this.process.pid, signal);
    await Promise.race([this.process.exited, sleep(startLimitMs)]);
    assert.ok(!this.process.alive, `gateway ${this.index} did not end after ${signal}`);
    return this.process.exitCode ?? this.process.signal;
  }
}

// The load: each client calls again as soon as its last call is settled. A logical call whose
// try was refused as "down" (never sent) is tried again with the same id.
class Load {
  constructor(url, prefix) {
    this.url = url;
    this.prefix = prefix;
    this.answered = new Map(); // id -> times answered
    this.unknown = new Set(); // ids that failed as outcome-unknown
    this.failures = [];
    this.longestStallMs = 0;
    this.reconnectMs = [];
    this.running = true;
    this.resent = 0; // calls pending at a 1001 close
    this.clients = [];
    this.loops = [];
  }
  start() {
    for (let i = 0; i < clientCount; i++) {
      let lostAt = null;
      const client = new MorvalenClient(this.url, {
        WebSocket,
        minDelayMs: 50,
        maxDelayMs: 500,
        // Bounds every wait: a call stuck this long fails the test as a timeout.
        timeoutMs: 10000,
        onStateChange: (state, detail) => {
          // Left pending by a drain: to be sent again once a connection is open.
          if (state === "waiting" && detail.code === 1001) this.resent += client.pendingCount;
          if (state === "waiting" && lostAt === null) lostAt = performance.now();
          if (state === "open" && lostAt !== null) {
            this.reconnectMs.push(performance.now() - lostAt);
            lostAt = null;
          }
        },
      });
      this.clients.push(client);
      this.loops.push(this.loop(client, i));
    }
  }
  async loop(client, i) {
    for (let n = 0; this.running; n++) {
      const id = `${this.prefix}${i}-${n}`;
      const began = performance.now();
      for (;;) {
        try {
          const result = await client.call("count.exec", [id]);
          if (result !== `count.exec(${id})`) this.failures.push(`${id}: wrong answer ${result}`);
          this.answered.set(id, (this.answered.get(id) ?? 0) + 1);
          break;
        } catch (e) {
          if (e.reason === "down") {
            await sleep(10);
            continue;
          }
          if (e.reason === "outcome-unknown") this.unknown.add(id);
          else this.failures.push(`${id}: ${e.reason ?? ""} ${e.message}`);
          break;
        }
      }
      this.longestStallMs = Math.max(this.longestStallMs, performance.now() - began);
    }
  }
  async stop() {
    this.running = false;
    await Promise.all(this.loops);
    for (const c of this.clients) c.close();
  }
  p99ReconnectMs() {
    const sorted = [...this.reconnectMs].sort((a, b) => a - b);
    return sorted.length
      ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))]
      : 0;
  }
}

// Waits until HAProxy reports every gateway UP (its stats socket) or the limit passes.
async function waitAllUp(statsSocket, limitMs = startLimitMs) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    const csv = await haproxyStats(statsSocket);
    const rows = csv.split("\n").filter((l) => l.startsWith("morvalen_gateways,gateway"));
    if (rows.length === 3 && rows.every((r) => r.split(",")[17] === "UP")) return;
    await sleep(100);
  }
  throw new Error("the balancer did not see every gateway up");
}

async function haproxyStats(socketPath) {
  const net = await import("node:net");
  return new Promise((resolve) => {
    let out = "";
    const s = net.connect(socketPath, () => s.end("show stat\n"));
    s.on("data", (d) => (out += d));
    s.on("close", () => resolve(out));
    s.on("error", () => resolve(""));
  });
}

async function runPhase(name, prefix, stack, body) {
  const load = new Load(stack.url, prefix);
  const started = performance.now();
  load.start();
  await sleep(1000);
  await body(load);
  await sleep(1000);
  await load.stop();
  const seconds = (performance.now() - started) / 1000;
  const calls = [...load.answered.values()].reduce((a, b) => a + b, 0);
  console.log(
    `${name}: ${calls} calls answered in ${seconds.toFixed(1)} s by ${clientCount} clients, ` +
      `${load.resent} sent again after a 1001, ${load.unknown.size} outcome-unknown; longest call stall ${load.longestStallMs.toFixed(0)} ms, ` +
      `p99 reconnect ${load.p99ReconnectMs().toFixed(0)} ms over ${load.reconnectMs.length} reconnects`,
  );
  return load;
}

async function main() {
  const countsFile = path.join(tmp, "counts.json");
  const backend = child("backend", python, [
    path.join(testDir, "counting_backend.py"),
    "--counts",
    countsFile,
  ]);
  const portLine = await backend.waitForLog(/PORT (\d+)/, startLimitMs);
  assert.ok(portLine, backend.log());
  const gateways = [1, 2, 3].map((i) => new Gateway(i, Number(portLine[1])));
  for (const g of gateways) await g.start();
  const frontPort = await freePort();
  const statsSocket = path.join(tmp, "haproxy.sock");
  const cfg = haproxyConfig(frontPort, gateways).replace(
    /^global$/m,
    `global\n    stats socket ${statsSocket}`,
  );
  writeFileSync(path.join(tmp, "haproxy.cfg"), cfg);
  const haproxy = child("haproxy", args.haproxy, ["-db", "-f", path.join(tmp, "haproxy.cfg")]);
  assert.ok(await waitForListener(haproxy, frontPort, startLimitMs), haproxy.log());
  await waitAllUp(statsSocket);
  const stack = { url: `ws://127.0.0.1:${frontPort}/rpc` };

  const drained = await runPhase("rolling restart (SIGTERM)", "drain", stack, async () => {
    for (const g of gateways) {
      assert.equal(
        await g.stop("SIGTERM"),
        0,
        `gateway ${g.index} exit status: ${g.process.log()}`,
      );
      await g.start();
      await waitAllUp(statsSocket);
    }
  });
  const killed = await runPhase("one gateway killed (SIGKILL)", "kill", stack, async () => {
    assert.equal(await gateways[1].stop("SIGKILL"), "SIGKILL");
    await gateways[1].start();
    await waitAllUp(statsSocket);
  });

  process.kill(backend.pid, "SIGTERM");
  await Promise.race([backend.exited, sleep(startLimitMs)]);
  const executed = JSON.parse(readFileSync(countsFile, "utf8"));

  // Drain phase: nothing lost, nothing twice, nothing unknown.
  assert.deepEqual(drained.failures, []);
  assert.equal(drained.unknown.size, 0, `outcome-unknown after drains: ${[...drained.unknown]}`);
  assert.ok(drained.resent > 0, "no call was pending at a 1001 close: the drains proved nothing");
  for (const [id, times] of drained.answered) {
    assert.equal(times, 1, `${id} answered ${times} times`);
    assert.equal(executed[id], 1, `${id} executed ${executed[id]} times`);
  }
  // Kill phase: the calls pending at the kill are outcome-unknown (executed at most once), every
  // other call answered once and executed once.
  assert.deepEqual(killed.failures, []);
  assert.ok(killed.unknown.size > 0, "the kill left no call pending: it proves nothing");
  for (const [id, times] of killed.answered) {
    assert.equal(times, 1, `${id} answered ${times} times`);
    assert.equal(executed[id], 1, `${id} executed ${executed[id]} times`);
  }
  for (const id of killed.unknown) {
    assert.ok(!killed.answered.has(id), `${id} both answered and unknown`);
    assert.ok((executed[id] ?? 0) <= 1, `${id} executed ${executed[id]} times`);
  }
  // Every id the backend saw belongs to a call the test made.
  const made = drained.answered.size + killed.answered.size + killed.unknown.size;
  assert.ok(Object.keys(executed).length <= made);
  console.log("rolling restart test: passed");
}

let failed = false;
try {
  await main();
} catch (e) {
  failed = true;
  console.error(e);
  console.error(`logs in ${tmp}`);
} finally {
  for (const c of children) c.killNow();
  if (!failed) rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
