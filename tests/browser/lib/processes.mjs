// Child processes of the test, each with its output in a log file, stopped by PID. Whatever
// happens to the test, no child outlives it: the ones still running at exit are killed.
import { spawn } from "node:child_process";
import { closeSync, openSync, readFileSync, writeFileSync } from "node:fs";
import net from "node:net";
import { setTimeout as sleep } from "node:timers/promises";

const running = new Set();
process.on("exit", () => {
  for (const child of running) child.killNow();
});

export class ChildProcess {
  // Starts `file` with `args` in `cwd`, standard output and error going to `logPath`.
  constructor(name, file, args, { cwd, logPath, env = process.env }) {
    this.name = name;
    this.logPath = logPath;
    const log = openSync(logPath, "a");
    this.child = spawn(file, args, { cwd, env, stdio: ["ignore", log, log] });
    closeSync(log);
    this.exitCode = null;
    this.signal = null;
    this.exited = new Promise((resolve) => {
      this.child.on("exit", (code, signal) => {
        this.exitCode = code;
        this.signal = signal;
        running.delete(this);
        resolve();
      });
    });
    // A program that cannot be started ends with an error and no exit event.
    this.child.on("error", (e) => {
      writeFileSync(logPath, `cannot start ${file}: ${e.message}\n`, { flag: "a" });
      running.delete(this);
    });
    running.add(this);
  }

  get pid() {
    return this.child.pid;
  }

  get alive() {
    return running.has(this);
  }

  log() {
    try {
      return readFileSync(this.logPath, "utf8");
    } catch {
      return "";
    }
  }

  // Waits until the log matches `pattern`; returns the match, or null once the process has
  // ended or `timeoutMs` has passed.
  async waitForLog(pattern, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      const match = this.log().match(pattern);
      if (match) return match;
      if (!this.alive) return null;
      await sleep(25);
    }
    return null;
  }

  // SIGTERM, then SIGKILL when it has not ended within `graceMs`.
  async stop(graceMs = 5000) {
    if (!this.alive) return;
    process.kill(this.pid, "SIGTERM");
    const ended = await Promise.race([this.exited.then(() => true), sleep(graceMs, false)]);
    if (ended) return;
    this.killNow();
    await Promise.race([this.exited, sleep(graceMs)]);
  }

  killNow() {
    try {
      process.kill(this.pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
}

// A port that is free on 127.0.0.1 at this moment.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function tryConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.setTimeout(1000);
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.on("connect", () => done(true));
    socket.on("error", () => done(false));
    socket.on("timeout", () => done(false));
  });
}

// Waits until 127.0.0.1:port accepts connections while `child` runs; false when the child ended
// or `timeoutMs` passed first.
export async function waitForListener(child, port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline && child.alive) {
    if (await tryConnect(port)) return child.alive;
    await sleep(25);
  }
  return false;
}
