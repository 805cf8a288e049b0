// Tests of morvalen-client.js over a scripted stand-in for the browser's WebSocket and a clock of
// the test's own, so that back-off and time limits are exact. The real gateway and a real browser
// are tests/browser's business, a real balancer and rolling restarts tests/rolling's. Runs on
// Node.js 18 (Debian 12's) and later.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { describe, test } from "node:test";

const require = createRequire(import.meta.url);
const MorvalenClient = require("../morvalen-client.js");
const { RpcError, ConnectionError, backoffDelay } = MorvalenClient;

// Each test gets its own socket class, so the sockets a client made can be looked at in order.
function socketKind() {
  const made = [];
  class ScriptedSocket {
    constructor(url) {
      this.url = url;
      this.sent = [];
      this.closedWith = null;
      made.push(this);
    }
    send(text) {
      this.sent.push(text);
    }
    close(code) {
      this.closedWith = code;
    }
    open() {
      this.onopen?.({});
    }
    answer(value) {
      this.onmessage?.({ data: typeof value === "string" ? value : JSON.stringify(value) });
    }
    drop(code = 1006) {
      this.onclose?.({ code });
    }
    sentRequests() {
      return this.sent.map((text) => JSON.parse(text));
    }
  }
  return { ScriptedSocket, made };
}

// Timers that run only when the test moves the time on, in the order of their due times.
class TestClock {
  constructor() {
    this.now = 0;
    this.nextId = 1;
    this.due = new Map(); // id -> {at, fn}
    this.setTimeout = (fn, ms) => {
      const id = this.nextId++;
      this.due.set(id, { at: this.now + ms, fn });
      return id;
    };
    this.clearTimeout = (id) => this.due.delete(id);
  }

  tick(ms) {
    const end = this.now + ms;
    for (;;) {
      let next = null;
      for (const [id, timer] of this.due) {
        if (timer.at <= end && (!next || timer.at < next.timer.at)) next = { id, timer };
      }
      if (!next) break;
      this.due.delete(next.id);
      this.now = next.timer.at;
      next.timer.fn();
    }
    this.now = end;
  }
}

function newClient(options = {}) {
  const { ScriptedSocket, made } = socketKind();
  const states = [];
  const clock = new TestClock();
  const client = new MorvalenClient("ws://127.0.0.1:1/rpc", {
    WebSocket: ScriptedSocket,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    random: () => 1,
    minDelayMs: 100,
    maxDelayMs: 400,
    onStateChange: (state, detail) => states.push({ state, ...detail }),
    ...options,
  });
  return { client, made, states, clock };
}

// Settles a promise into a plain record so outcomes can be compared as values.
async function outcome(promise) {
  try {
    return { result: await promise };
  } catch (e) {
    return { error: e };
  }
}

// Lets promise reactions run; the test clock does not do that by itself.
const settle = () => new Promise((resolve) => setImmediate(resolve));

describe("requests and answers", () => {
  test("a request is one JSON text with protocol, method, params and a fresh id", () => {
    const { client, made } = newClient({ protocol: "demo/1" });
    made[0].open();
    client.call("greeter.hello", ["world", "<&>"]);
    client.call("svc.ping");
    assert.deepEqual(made[0].sent, [
      '{"protocol":"demo/1","method":"greeter.hello","params":["world","<&>"],"id":1}',
      '{"protocol":"demo/1","method":"svc.ping","params":[],"id":2}',
    ]);
  });

  test("answers settle the calls with their ids, in whatever order they come", async () => {
    const { client, made } = newClient();
    made[0].open();
    const calls = ["a", "b", "c"].map((p) => client.call("t.m", [p]));
    const ids = made[0].sentRequests().map((r) => r.id);
    for (const [i, id] of [...ids.entries()].reverse()) {
      made[0].answer({ protocol: "", result: `answer ${i}`, id });
    }
    assert.deepEqual(await Promise.all(calls), ["answer 0", "answer 1", "answer 2"]);
    assert.equal(client.pendingCount, 0);
  });

  const answerCases = [
    { name: "a result", answer: { protocol: "", result: "t.m(x)" }, want: { result: "t.m(x)" } },
    { name: "an empty result", answer: { protocol: "", result: "" }, want: { result: "" } },
    {
      name: "a failed backend call",
      answer: {
        protocol: "",
        error: {
          code: -32000,
          message: "rpc error: code = Unknown desc = failed by request",
          data: { code: 2, message: "failed by request" },
        },
      },
      want: {
        code: -32000,
        message: "rpc error: code = Unknown desc = failed by request",
        data: { code: 2, message: "failed by request" },
      },
    },
    {
      name: "no backend client",
      answer: { protocol: "", error: { code: -32603, message: "pool is closed" } },
      want: { code: -32603, message: "pool is closed", data: undefined },
    },
  ];
  for (const c of answerCases) {
    test(`an answer with ${c.name}`, async () => {
      const { client, made } = newClient();
      made[0].open();
      const call = client.call("t.m", ["x"]);
      made[0].answer({ ...c.answer, id: 1 });
      const got = await outcome(call);
      if ("result" in c.want) {
        assert.deepEqual(got, c.want);
        return;
      }
      assert.ok(got.error instanceof RpcError, `${got.error}`);
      assert.deepEqual(
        { code: got.error.code, message: got.error.message, data: got.error.data },
        c.want,
      );
    });
  }

  test("a binary answer holds the same JSON", async () => {
    const { client, made } = newClient();
    made[0].open();
    const call = client.call("t.m", []);
    const bytes = new TextEncoder().encode('{"protocol":"","result":"h\\u00e9 \\u003c","id":1}');
    made[0].onmessage({ data: bytes.buffer });
    assert.equal(await call, "hé <");
  });

  test("messages that are no answer to a waiting call are ignored", async () => {
    const { client, made } = newClient();
    made[0].open();
    const call = client.call("t.m", []);
    for (const junk of ["not json", "null", "42", '{"result":"x","id":99}', '{"result":"x"}']) {
      made[0].answer(junk);
    }
    assert.equal(client.pendingCount, 1);
    made[0].answer({ protocol: "", result: "ok", id: 1 });
    assert.equal(await call, "ok");
  });

  const invalidCases = [
    { name: "a method without a dot", method: "hello", params: [] },
    { name: "an empty method", method: "", params: [] },
    { name: "a method that is no string", method: 7, params: [] },
    { name: "params that are no array", method: "t.m", params: "a" },
    { name: "a param that is no string", method: "t.m", params: ["a", 1] },
    { name: "a null param", method: "t.m", params: [null] },
  ];
  for (const c of invalidCases) {
    test(`${c.name} is refused without sending anything`, async () => {
      const { client, made } = newClient();
      made[0].open();
      const got = await outcome(client.call(c.method, c.params));
      assert.ok(got.error instanceof TypeError, `${got.error}`);
      assert.deepEqual(made[0].sent, []);
      assert.equal(client.pendingCount, 0);
    });
  }
});

describe("connection", () => {
  test("calls made before the connection opens are sent on open, in order", () => {
    const { client, made } = newClient();
    client.call("t.a", []);
    client.call("t.b", []);
    assert.deepEqual(made[0].sent, []);
    made[0].open();
    assert.deepEqual(
      made[0].sentRequests().map((r) => r.method),
      ["t.a", "t.b"],
    );
  });

  test("a drop rejects the calls already sent as outcome-unknown, with the close code", async () => {
    const { client, made } = newClient();
    made[0].open();
    const inFlight = client.call("t.sent", []);
    made[0].drop(1006);
    const lost = await outcome(inFlight);
    assert.ok(lost.error instanceof ConnectionError, `${lost.error}`);
    assert.equal(lost.error.reason, "outcome-unknown");
    assert.equal(lost.error.outcomeUnknown, true);
    assert.equal(lost.error.closeCode, 1006);
    assert.match(lost.error.message, /code 1006/);
  });

  test("while the connection is down a call is refused at once and never sent", async () => {
    const { client, made, clock } = newClient();
    made[0].open();
    made[0].drop(1006);
    // Waiting for the next attempt, then during it: down either way.
    const whileWaiting = await outcome(client.call("t.waiting", []));
    clock.tick(100);
    assert.equal(client.state, "connecting");
    const whileConnecting = await outcome(client.call("t.connecting", []));
    for (const got of [whileWaiting, whileConnecting]) {
      assert.ok(got.error instanceof ConnectionError, `${got.error}`);
      assert.equal(got.error.reason, "down");
      assert.match(got.error.message, /not connected to the gateway/);
    }
    assert.equal(client.pendingCount, 0);

    made[1].open();
    assert.deepEqual(made[1].sent, []);
    const again = client.call("t.again", []);
    made[1].answer({ protocol: "", result: "back", id: made[1].sentRequests()[0].id });
    assert.equal(await again, "back");
  });

  test("calls waiting for the first connection are refused when it fails", async () => {
    const { client, made, clock } = newClient();
    const early = client.call("t.early", []);
    made[0].drop(1006);
    assert.equal((await outcome(early)).error?.reason, "down");
    clock.tick(100);
    made[1].open();
    assert.deepEqual(made[1].sent, []);
  });

  test("a close with 1009 says a message was over the gateway's size limit", async () => {
    const { client, made } = newClient();
    made[0].open();
    const big = client.call("t.big", ["x".repeat(2000)]);
    made[0].drop(1009);
    const got = await outcome(big);
    assert.ok(got.error instanceof ConnectionError, `${got.error}`);
    assert.equal(got.error.reason, "outcome-unknown");
    assert.equal(got.error.closeCode, 1009);
    assert.match(got.error.message, /over its size limit \(websocket\.MaxMessageSize\)/);
  });

  test("reconnects back off by doubling up to the limit and start over after an open", () => {
    const { made, states, clock } = newClient();
    const delays = () => states.filter((s) => s.state === "waiting").map((s) => s.delayMs);
    // Four failed attempts: the connection never opens.
    for (let i = 0; i < 4; i++) {
      made[i].drop(1006);
      clock.tick(delays()[i]);
    }
    assert.deepEqual(delays(), [100, 200, 400, 400]);
    assert.equal(made.length, 5);
    made[4].open();
    made[4].drop(1006);
    assert.deepEqual(delays(), [100, 200, 400, 400, 100]);
  });

  test("no reconnect before the back-off has passed", () => {
    const { made, clock } = newClient();
    made[0].drop(1006);
    clock.tick(99);
    assert.equal(made.length, 1);
    clock.tick(1);
    assert.equal(made.length, 2);
  });

  test("the states are reported in order", () => {
    const { client, made, states, clock } = newClient();
    made[0].open();
    made[0].drop(1001);
    clock.tick(100);
    made[1].open();
    client.close();
    assert.deepEqual(
      states.map((s) => s.state),
      ["connecting", "open", "waiting", "connecting", "open", "closed"],
    );
    assert.equal(states[2].code, 1001);
  });

  test("events of a socket that was replaced are ignored", async () => {
    const { client, made, clock } = newClient();
    made[0].open();
    made[0].drop(1006);
    clock.tick(100);
    made[1].open();
    const call = client.call("t.m", []);
    made[0].answer({ protocol: "", result: "stale", id: 1 });
    made[0].drop(1006);
    assert.equal(client.state, "open");
    made[1].answer({ protocol: "", result: "fresh", id: 1 });
    assert.equal(await call, "fresh");
  });

  test("close rejects every unanswered call and stops reconnecting", async () => {
    const { client: starting } = newClient();
    const queued = starting.call("t.queued", []);
    starting.close();
    const { client, made, clock } = newClient();
    made[0].open();
    const sent = client.call("t.sent", []);
    client.close();
    for (const p of [sent, queued, client.call("t.after", [])]) {
      const got = await outcome(p);
      assert.ok(got.error instanceof ConnectionError, `${got.error}`);
      assert.equal(got.error.reason, "closed");
    }
    clock.tick(10000);
    assert.equal(made.length, 1);
  });

  test("close while down stops reconnecting", () => {
    const { client, made, clock } = newClient();
    made[0].drop(1006);
    client.close();
    clock.tick(10000);
    assert.equal(made.length, 1);
  });

  test("close of an open client closes its socket normally", () => {
    const { client, made } = newClient();
    made[0].open();
    client.close();
    assert.equal(made[0].closedWith, 1000);
  });

  // An application may stop from its own state handler (a page that gives up once the client
  // waits, say): nothing connects or renews after that, whichever state it was told.
  for (const [when, nth, sockets, renewals] of [
    ["waiting", 1, 1, 0],
    ["connecting", 2, 1, 0],
    ["open", 2, 2, 1],
  ]) {
    test(`close from onStateChange on "${when}" #${nth} stops at once`, async () => {
      const states = [];
      let renewed = 0;
      let client = null;
      const parts = newClient({
        onStateChange(state) {
          states.push(state);
          if (state === when && states.filter((s) => s === when).length === nth) client.close();
        },
        renewToken: () => void renewed++,
      });
      ({ client } = parts);
      const { made, clock } = parts;
      made[0].open();
      made[0].drop(1006);
      clock.tick(1000);
      await settle();
      made.at(-1).open();
      clock.tick(10000);
      await settle();
      assert.equal(states.at(-1), "closed");
      assert.equal(made.length, sockets);
      assert.equal(renewed, renewals);
      assert.equal(clock.due.size, 0);
    });
  }
});

describe("time limits", () => {
  test("a call without an answer in time is rejected, and its late answer ignored", async () => {
    const { client, made, clock } = newClient({ timeoutMs: 50 });
    made[0].open();
    const call = client.call("t.m", []);
    clock.tick(50);
    const got = await outcome(call);
    assert.equal(got.error?.reason, "timeout");
    made[0].answer({ protocol: "", result: "late", id: 1 });
    assert.equal(client.pendingCount, 0);
  });

  test("a call that waited for a connection past its limit is never sent", async () => {
    const { client, made, clock } = newClient();
    const call = client.call("t.m", [], { timeoutMs: 30 });
    clock.tick(30);
    assert.equal((await outcome(call)).error?.reason, "timeout");
    made[0].open();
    assert.deepEqual(made[0].sent, []);
  });

  test("an answer in time clears the limit", async () => {
    const { client, made, clock } = newClient({ timeoutMs: 50 });
    made[0].open();
    const call = client.call("t.m", []);
    made[0].answer({ protocol: "", result: "ok", id: 1 });
    clock.tick(100);
    await settle();
    assert.deepEqual(await outcome(call), { result: "ok" });
  });
});

describe("a drain's close (1001)", () => {
  // Three calls in flight when the gateway drains: the first is answered before the close.
  function drained(options = {}) {
    const t = newClient(options);
    t.made[0].open();
    const calls = ["t.a", "t.b", "t.c"].map((m) => t.client.call(m, [m]));
    t.made[0].answer({ protocol: "", result: "a", id: 1 });
    t.made[0].drop(1001);
    return { ...t, calls };
  }

  test("the calls left unanswered are sent again on the next connection, in order, once", async () => {
    const { client, made, clock, calls } = drained();
    assert.equal(client.pendingCount, 2);
    // The first attempt fails: they wait on, and are not refused as "down".
    clock.tick(100);
    made[1].drop(1006);
    assert.equal(client.pendingCount, 2);
    clock.tick(200);
    made[2].open();
    assert.deepEqual(made[2].sentRequests(), [
      { protocol: "", method: "t.b", params: ["t.b"], id: 2 },
      { protocol: "", method: "t.c", params: ["t.c"], id: 3 },
    ]);
    made[2].answer({ protocol: "", result: "c", id: 3 });
    made[2].answer({ protocol: "", result: "b", id: 2 });
    assert.deepEqual(await Promise.all(calls), ["a", "b", "c"]);
    // A later drop of that connection sends nothing again: every call was answered.
    made[2].drop(1001);
    clock.tick(100);
    made[3].open();
    assert.deepEqual(made[3].sent, []);
  });

  test("sent again, a call answered by no one is outcome-unknown after a later drop", async () => {
    const { made, clock, calls } = drained();
    clock.tick(100);
    made[1].open();
    made[1].drop(1006);
    for (const p of calls.slice(1)) {
      const got = await outcome(p);
      assert.equal(got.error?.reason, "outcome-unknown");
    }
  });

  test("without resendOnGoingAway they are rejected as not executed", async () => {
    const { made, clock, calls } = drained({ resendOnGoingAway: false });
    for (const p of calls.slice(1)) {
      const got = await outcome(p);
      assert.equal(got.error?.reason, "going-away");
      assert.equal(got.error?.outcomeUnknown, false);
      assert.equal(got.error?.closeCode, 1001);
    }
    clock.tick(100);
    made[1].open();
    assert.deepEqual(made[1].sent, []);
  });

  test("a time limit holds across the reconnect", async () => {
    const { client, made, clock } = newClient();
    made[0].open();
    const limited = client.call("t.limited", [], { timeoutMs: 250 });
    const unlimited = client.call("t.unlimited", []);
    clock.tick(100);
    made[0].drop(1001);
    // 150 ms left; the gateway is back after 300 ms.
    clock.tick(100);
    made[1].drop(1006);
    clock.tick(50);
    const got = await outcome(limited);
    assert.equal(got.error?.reason, "timeout");
    assert.equal(got.error?.outcomeUnknown, false, "waiting to be sent again, it was not run");
    clock.tick(150);
    made[2].open();
    assert.deepEqual(
      made[2].sentRequests().map((r) => r.method),
      ["t.unlimited"],
    );
    made[2].answer({ protocol: "", result: "u", id: 2 });
    assert.equal(await unlimited, "u");
  });

  test("close while calls wait to be sent again rejects them", async () => {
    const { client, calls } = drained();
    client.close();
    for (const p of calls.slice(1)) assert.equal((await outcome(p)).error?.reason, "closed");
  });
});

describe("tokens", () => {
  test("the token goes as access_token, and renewToken's before each reconnect", async () => {
    const seen = [];
    let n = 0;
    const { made, clock } = newClient({
      token: "first token",
      renewToken: (info) => {
        seen.push(info);
        n++;
        return n === 2 ? undefined : `renewed-${n}`;
      },
    });
    assert.equal(made[0].url, "ws://127.0.0.1:1/rpc?access_token=first+token");
    made[0].open();
    made[0].drop(1001);
    clock.tick(100);
    await settle();
    assert.equal(made[1].url, "ws://127.0.0.1:1/rpc?access_token=renewed-1");
    made[1].drop(1006);
    clock.tick(200);
    await settle();
    // undefined keeps the token it has.
    assert.equal(made[2].url, "ws://127.0.0.1:1/rpc?access_token=renewed-1");
    assert.deepEqual(seen, [
      { attempt: 1, closeCode: 1001 },
      { attempt: 2, closeCode: 1006 },
    ]);
  });

  test("a query string of the URL is kept; no token, no parameter", () => {
    const { ScriptedSocket, made } = socketKind();
    new MorvalenClient("ws://h:1/rpc?x=1", { WebSocket: ScriptedSocket, token: "t" }).close();
    new MorvalenClient("ws://h:1/rpc", { WebSocket: ScriptedSocket }).close();
    assert.deepEqual(
      made.map((s) => s.url),
      ["ws://h:1/rpc?x=1&access_token=t", "ws://h:1/rpc"],
    );
  });

  test("renewToken that gives up ends the attempts: refused, calls rejected", async () => {
    const { client, made, clock, states } = newClient({
      renewToken: async () => {
        throw new Error("logged out");
      },
    });
    made[0].open();
    const call = outcome(client.call("t.m", []));
    made[0].drop(1001);
    clock.tick(100);
    await settle();
    assert.equal(client.state, "refused");
    assert.equal(made.length, 1);
    const got = await call;
    assert.equal(got.error?.reason, "refused");
    assert.match(got.error.message, /logged out/);
    assert.equal(states.at(-1).state, "refused");
    assert.equal((await outcome(client.call("t.later", []))).error?.reason, "refused");
    clock.tick(100000);
    assert.equal(made.length, 1);
  });
});

describe("backoffDelay", () => {
  const cases = [
    { attempt: 0, random: 1, want: 100 },
    { attempt: 0, random: 0, want: 50 },
    { attempt: 1, random: 0.5, want: 150 },
    { attempt: 3, random: 1, want: 800 },
    { attempt: 4, random: 1, want: 1000 },
    { attempt: 4, random: 0, want: 500 },
    { attempt: 60, random: 1, want: 1000 },
    { attempt: 5000, random: 0, want: 500 },
  ];
  for (const c of cases) {
    test(`attempt ${c.attempt}, random ${c.random}: ${c.want} ms`, () => {
      assert.equal(
        backoffDelay(c.attempt, 100, 1000, () => c.random),
        c.want,
      );
    });
  }
});
