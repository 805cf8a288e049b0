// The package as Node.js applications load and use it: both entries and their type declarations,
// and real handshakes through the ws package against a tiny server of the test's own that
// refuses or admits by the access_token parameter, as the gateway's authentication answers.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import * as esm from "../index.mjs";

const require = createRequire(import.meta.url);
const MorvalenClient = require("../morvalen-client.js");
const WebSocket = require("ws");

describe("entries", () => {
  test("require and import give the same classes", () => {
    assert.equal(esm.default, MorvalenClient);
    for (const name of ["MorvalenClient", "RpcError", "ConnectionError", "backoffDelay"]) {
      assert.equal(esm[name], MorvalenClient[name], name);
    }
    assert.equal(require("morvalen-client"), MorvalenClient, "the package's own name resolves");
  });

  test("every public name has a declaration", () => {
    const cjs = readFileSync(new URL("../morvalen-client.d.ts", import.meta.url), "utf8");
    const mjs = readFileSync(new URL("../index.d.mts", import.meta.url), "utf8");
    for (const name of Object.keys(MorvalenClient)) {
      assert.match(cjs, new RegExp(`\\b(class|function|static readonly) ${name}\\b`), name);
    }
    for (const name of Object.keys(esm)) {
      if (name !== "default") assert.match(mjs, new RegExp(`\\b${name}\\b`), name);
    }
    const client = new MorvalenClient("ws://127.0.0.1:1/rpc", {
      WebSocket: class {
        close() {}
      },
    });
    for (const member of ["call", "close", "state", "pendingCount", "token", "url"]) {
      assert.ok(member in client, member);
      assert.match(cjs, new RegExp(`\\b${member}\\b[(:?]`), member);
    }
    client.close();
  });
});

// Answers an upgrade by its access_token: "bad" 401, "denied" 403, "busy" 503 (as the gateway
// answers auth and handshake failures), anything else is admitted and echoed as the example
// backend would.
class TokenServer {
  constructor() {
    this.handshakes = [];
    this.wss = new WebSocket.WebSocketServer({ noServer: true });
    this.server = http.createServer((req, res) => res.writeHead(404).end());
    this.server.on("upgrade", (req, socket, head) => this.upgrade(req, socket, head));
  }

  upgrade(req, socket, head) {
    const token = new URL(req.url, "http://x").searchParams.get("access_token");
    this.handshakes.push(token);
    const refusals = {
      bad: '401 Unauthorized\r\nWWW-Authenticate: Bearer realm="morvalen", error="invalid_token"',
      denied: "403 Forbidden",
      busy: "503 Service Unavailable",
    };
    const bodies = { bad: "unauthorized", denied: "forbidden", busy: "busy" };
    if (refusals[token]) {
      const body = `Websocket Error: ${bodies[token]}\n`;
      socket.end(
        `HTTP/1.1 ${refusals[token]}\r\nContent-Type: text/plain; charset=utf-8\r\n` +
          `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`,
      );
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      ws.on("message", (data) => {
        const { protocol, method, params, id } = JSON.parse(data.toString());
        const [target, name] = method.split(".");
        ws.send(JSON.stringify({ protocol, result: `${target}.${name}(${params.join(",")})`, id }));
      });
    });
  }

  listen() {
    return new Promise((resolve) => {
      this.server.listen(0, "127.0.0.1", () => {
        this.url = `ws://127.0.0.1:${this.server.address().port}/rpc`;
        resolve();
      });
    });
  }

  close() {
    for (const ws of this.wss.clients) ws.terminate();
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// Resolves with the first state change to one of `states`.
function stateOf(states) {
  let seen;
  const reached = new Promise((resolve) => {
    seen = (state, detail) => {
      if (states.includes(state)) resolve({ state, ...detail });
    };
  });
  return { seen, reached };
}

describe("handshakes through ws", () => {
  const server = new TokenServer();
  before(() => server.listen());
  after(() => server.close());

  test("a valid token is sent as access_token and the calls are answered", async () => {
    const client = new MorvalenClient(server.url, { WebSocket, token: "good token" });
    assert.equal(await client.call("greeter.hello", ["node"]), "greeter.hello(node)");
    assert.equal(server.handshakes.at(-1), "good token");
    client.close();
  });

  for (const [token, status] of [
    ["bad", 401],
    ["denied", 403],
  ]) {
    test(`a ${status} refusal is reported once, with no reconnect loop`, async () => {
      const before = server.handshakes.length;
      const renewals = [];
      const { seen, reached } = stateOf(["refused", "open"]);
      const client = new MorvalenClient(server.url, {
        WebSocket,
        token,
        minDelayMs: 10,
        renewToken: (info) => renewals.push(info),
        onStateChange: seen,
      });
      const early = client.call("t.m", []);
      const end = await reached;
      assert.equal(end.state, "refused");
      assert.equal(end.status, status);
      const got = await early.catch((e) => e);
      assert.equal(got.reason, "refused");
      assert.equal(got.status, status);
      assert.equal(got.outcomeUnknown, false);
      await sleep(100);
      assert.equal(server.handshakes.length - before, 1);
      assert.deepEqual(renewals, []);
      assert.equal(client.state, "refused");
    });
  }

  test("renewToken may give up after any refusal; the error names it and the status", async () => {
    const { seen, reached } = stateOf(["refused", "open"]);
    const client = new MorvalenClient(server.url, {
      WebSocket,
      token: "busy",
      minDelayMs: 10,
      renewToken: ({ status }) => {
        throw new Error(`still ${status}`);
      },
      onStateChange: seen,
    });
    const end = await reached;
    assert.equal(end.state, "refused");
    assert.equal(end.error.status, 503);
    assert.match(end.error.message, /renewToken gave up: still 503/);
    client.close();
  });

  test("any other refusal is retried, with the token renewed before each attempt", async () => {
    const renewals = [];
    const { seen, reached } = stateOf(["open", "refused"]);
    const client = new MorvalenClient(server.url, {
      WebSocket,
      token: "busy",
      minDelayMs: 10,
      maxDelayMs: 20,
      renewToken: (info) => {
        renewals.push(info);
        return renewals.length < 2 ? "busy" : "fresh";
      },
      onStateChange: seen,
    });
    assert.equal((await reached).state, "open");
    assert.deepEqual(
      renewals.map((r) => [r.attempt, r.closeCode, r.status]),
      [
        [1, 1006, 503],
        [2, 1006, 503],
      ],
    );
    assert.equal(await client.call("a.b", ["c"]), "a.b(c)");
    assert.equal(server.handshakes.at(-1), "fresh");
    client.close();
  });
});
