// The system under test: the example backend and the gateway in front of it, both on loopback
// ports of their own, each run of each with its own log in the artifacts folder.
import { writeFileSync } from "node:fs";
import path from "node:path";

import { ChildProcess, freePort, waitForListener } from "./processes.mjs";

const startTimeoutMs = 20000;

// The gateway takes settings from the environment too; the test's must come from its file only.
function cleanEnvironment() {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (!/^configurator_/i.test(key)) env[key] = value;
  }
  return env;
}

// Lines in which a sanitizer reports a fault, for builds made with one.
export function sanitizerReports(log) {
  return log
    .split("\n")
    .filter((line) =>
      /ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|runtime error:/.test(
        line,
      ),
    );
}

export class GatewayUnderTest {
  // failEvery: the backend fails every Nth call it gets (0: never). settings: sections of the
  // gateway's config.json beyond its addresses (a section named server or gRpc is merged into
  // the one the test writes).
  constructor({ gatewayBin, backendBin, workDir, logDir, failEvery, settings = {} }) {
    this.gatewayBin = gatewayBin;
    this.backendBin = backendBin;
    this.workDir = workDir;
    this.logDir = logDir;
    this.failEvery = failEvery;
    this.settings = settings;
    this.env = cleanEnvironment();
    this.backend = null;
    this.gateway = null;
    this.gatewayRuns = [];
    this.port = 0;
    this.backendPort = 0;
  }

  get wsUrl() {
    return `ws://127.0.0.1:${this.port}/rpc`;
  }

  get httpUrl() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    await this.startBackend();
    // A free port can be taken by someone else before the gateway binds it; then the gateway
    // ends at once, and another port is tried.
    for (let tries = 0; tries < 3; tries++) {
      this.port = await freePort();
      if (await this.startGateway()) return;
    }
    throw new Error(`the gateway did not start; see ${this.gatewayRuns.at(-1).logPath}`);
  }

  async startBackend() {
    const args = ["--addr", "127.0.0.1:0", "--threads", "2"];
    if (this.failEvery > 0) args.push("--fail-every", String(this.failEvery));
    this.backend = new ChildProcess("backend", this.backendBin, args, {
      cwd: this.workDir,
      logPath: path.join(this.logDir, "backend.log"),
      env: this.env,
    });
    // Bound to port 0, the backend gets a port no other server shares; it logs which one.
    const match = await this.backend.waitForLog(/\(port (\d+)\)/, startTimeoutMs);
    if (!match) throw new Error(`the example backend did not start: ${this.backend.log()}`);
    this.backendPort = Number(match[1]);
  }

  // Starts the gateway on this.port; true once it listens there.
  async startGateway() {
    const { server, gRpc, ...sections } = this.settings;
    const config = {
      ...sections,
      server: { ...server, Addr: `127.0.0.1:${this.port}` },
      gRpc: { ...gRpc, Addr: `127.0.0.1:${this.backendPort}` },
    };
    writeFileSync(path.join(this.workDir, "config.json"), JSON.stringify(config));
    const run = this.gatewayRuns.length + 1;
    this.gateway = new ChildProcess(`gateway run ${run}`, this.gatewayBin, [], {
      cwd: this.workDir,
      logPath: path.join(this.logDir, `gateway-${run}.log`),
      env: this.env,
    });
    this.gatewayRuns.push(this.gateway);
    if (!(await this.gateway.waitForLog(/Address: /, startTimeoutMs))) return false;
    return waitForListener(this.gateway, this.port, startTimeoutMs);
  }

  // Stops the gateway by its PID; the backend keeps running.
  async stopGateway() {
    await this.gateway.stop();
  }

  // Starts a new gateway on the port of the stopped one.
  async startGatewayAgain() {
    if (!(await this.startGateway())) {
      throw new Error(`the gateway did not start again: ${this.gateway.log()}`);
    }
  }

  async stop() {
    if (this.gateway) await this.gateway.stop();
    if (this.backend) await this.backend.stop();
  }

  // Sanitizer findings in every log so far, with the log they came from.
  sanitizerReports() {
    const found = [];
    for (const child of [this.backend, ...this.gatewayRuns]) {
      if (!child) continue;
      for (const line of sanitizerReports(child.log())) found.push(`${child.name}: ${line}`);
    }
    return found;
  }
}
