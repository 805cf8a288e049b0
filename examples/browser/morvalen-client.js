// morvalen-client.js: a small browser client of the Morvalen gateway's WebSocket RPC endpoint.
//
//   const client = new MorvalenClient("ws://127.0.0.1:8080/rpc");
//   const text = await client.call("greeter.hello", ["world"]);  // "greeter.hello(world)" or so
//
// Every call carries an id of its own and is settled by the answer with that id, so answers may
// come in any order. The connection is kept open: when it drops, the client connects again after
// an exponential back-off with jitter. Calls made while it is down are rejected at once (reason
// "down"), so that a page can say so rather than wait in silence; only calls made while the very
// first connection is being opened wait for it. Calls that were already sent when the connection
// dropped are rejected, never sent again: the backend may or may not have run them. A call may be
// given a time limit (timeoutMs).
//
// Plain script, no dependencies: load it with <script src="morvalen-client.js"> (it defines the
// global MorvalenClient) or require() it.
(function (root, factory) {
  const MorvalenClient = factory();
  if (typeof module === "object" && module.exports) {
    module.exports = MorvalenClient;
  } else {
    root.MorvalenClient = MorvalenClient;
  }
})(typeof self !== "undefined" ? self : this, function () {
  "use strict";

  // The gateway answered the call with an error record: code -32000 when the backend call failed
  // (data holds the gRPC status: {code, message, details}), -32603 when the gateway had no
  // backend client to make it.
  class RpcError extends Error {
    constructor(code, message, data) {
      super(message);
      this.name = "RpcError";
      this.code = code;
      this.data = data;
    }
  }

  // The call got no answer. reason: "down" (the connection was down, so it was not sent),
  // "disconnected" (sent, then the connection closed; closeCode is the WebSocket close code),
  // "closed" (the client was closed), or "timeout" (the call's own time limit passed).
  class ConnectionError extends Error {
    constructor(reason, message, closeCode) {
      super(message);
      this.name = "ConnectionError";
      this.reason = reason;
      if (closeCode !== undefined) this.closeCode = closeCode;
    }
  }

  // Close status 1009 is the gateway's answer to a message over its size limit
  // (websocket.MaxMessageSize, 1024 bytes unless configured).
  const closeTooBig = 1009;

  function lostInFlight(code) {
    if (code === closeTooBig) {
      return new ConnectionError(
        "disconnected",
        "the gateway closed the connection (code 1009): a message was over its size limit " +
          "(websocket.MaxMessageSize), and the calls in flight got no answer",
        code,
      );
    }
    return new ConnectionError(
      "disconnected",
      `the connection closed (code ${code}) before the answer came`,
      code,
    );
  }

  // Delay before reconnect attempt number `attempt` (0 for the first): the step doubles from
  // minMs up to maxMs, and a random half of it is taken off so that many clients dropped at once
  // by a restarting gateway do not all come back in the same instant.
  function backoffDelay(attempt, minMs, maxMs, random) {
    const step = Math.min(maxMs, minMs * Math.pow(2, attempt));
    return Math.round(step / 2 + (random() * step) / 2);
  }

  const textDecoder = typeof TextDecoder !== "undefined" ? new TextDecoder() : null;

  function messageText(data) {
    if (typeof data === "string") return data;
    // Binary responses (a gateway with UseBinaryMessage) hold the same JSON.
    if (data instanceof ArrayBuffer) return textDecoder.decode(new Uint8Array(data));
    if (ArrayBuffer.isView(data)) return textDecoder.decode(data);
    return null;
  }

  function checkArguments(method, params) {
    // The gateway closes the connection on a method without "." and turns a parameter that is
    // not a string into "", so both are refused here rather than sent.
    if (typeof method !== "string" || !method.includes(".")) {
      return new TypeError('method must be a string "target.method"');
    }
    if (!Array.isArray(params) || !params.every((p) => typeof p === "string")) {
      return new TypeError("params must be an array of strings");
    }
    return null;
  }

  class MorvalenClient {
    // options:
    //   protocol     the "protocol" text sent with every request (default "")
    //   timeoutMs    default time limit of a call, 0 for none (the default: the gateway itself
    //                waits for the backend without limit)
    //   minDelayMs   first reconnect back-off step (default 500)
    //   maxDelayMs   largest back-off step (default 30000)
    //   onStateChange(state, detail)  called with "connecting", "open", "waiting" (detail:
    //                {delayMs, attempt}) and "closed"
    //   WebSocket, random, setTimeout, clearTimeout  stand-ins for the browser's own
    constructor(url, options = {}) {
      this.url = url;
      this.protocol = options.protocol ?? "";
      this.timeoutMs = options.timeoutMs ?? 0;
      this.minDelayMs = options.minDelayMs ?? 500;
      this.maxDelayMs = options.maxDelayMs ?? 30000;
      this.onStateChange = options.onStateChange ?? null;
      this.WebSocketImpl = options.WebSocket ?? globalThis.WebSocket;
      this.random = options.random ?? Math.random;
      // Called as plain functions: a browser's timer functions refuse another `this`.
      this.setTimer = options.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
      this.clearTimer = options.clearTimeout ?? ((id) => clearTimeout(id));
      this.state = "idle";
      this.socket = null;
      this.nextId = 1;
      this.sent = new Map(); // id -> call, awaiting its answer
      this.queued = []; // calls made while the first connection opens, in order
      this.attempt = 0; // connection attempts since the last successful open
      this.retryTimer = null;
      this.connect();
    }

    // Resolves with the backend's result text (possibly ""); rejects with RpcError,
    // ConnectionError or TypeError. options.timeoutMs overrides the client's default.
    call(method, params = [], options = {}) {
      const invalid = checkArguments(method, params);
      if (invalid) return Promise.reject(invalid);
      if (this.state === "closed") {
        return Promise.reject(new ConnectionError("closed", "the client is closed"));
      }
      if (this.isDown()) return Promise.reject(this.downError());
      return new Promise((resolve, reject) => {
        const call = { id: this.nextId++, method, params, resolve, reject, timer: null };
        const timeoutMs = options.timeoutMs ?? this.timeoutMs;
        if (timeoutMs > 0) {
          call.timer = this.setTimer(() => this.expire(call, timeoutMs), timeoutMs);
        }
        if (this.state === "open") {
          this.send(call);
        } else {
          this.queued.push(call);
        }
      });
    }

    // Down: the connection has been lost (or never opened) and is not open again yet. Before the
    // first attempt has failed the client is only starting, and calls wait for it.
    isDown() {
      return this.state === "waiting" || (this.state === "connecting" && this.attempt > 0);
    }

    downError() {
      return new ConnectionError(
        "down",
        "not connected to the gateway (it reconnects by itself); the call was not sent",
      );
    }

    // Calls in flight: sent and not yet answered, plus those waiting for the first connection.
    get pendingCount() {
      return this.sent.size + this.queued.length;
    }

    // Stops for good: no reconnect, and every unanswered call is rejected.
    close() {
      if (this.state === "closed") return;
      this.clearTimer(this.retryTimer);
      this.retryTimer = null;
      const socket = this.socket;
      this.detach();
      if (socket) socket.close(1000);
      this.failAll(new ConnectionError("closed", "the client is closed"));
      this.setState("closed");
    }

    connect() {
      this.retryTimer = null;
      this.setState("connecting");
      const socket = new this.WebSocketImpl(this.url);
      socket.binaryType = "arraybuffer";
      socket.onopen = () => this.onOpen(socket);
      socket.onmessage = (event) => this.onMessage(socket, event);
      socket.onclose = (event) => this.onClose(socket, event);
      this.socket = socket;
    }

    onOpen(socket) {
      if (socket !== this.socket) return;
      this.attempt = 0;
      this.setState("open");
      const waiting = this.queued;
      this.queued = [];
      for (const call of waiting) this.send(call);
    }

    onMessage(socket, event) {
      if (socket !== this.socket) return;
      const text = messageText(event.data);
      let answer;
      try {
        answer = JSON.parse(text);
      } catch (e) {
        return; // not an answer of the gateway; nothing can be matched to it
      }
      if (answer === null || typeof answer !== "object") return;
      const call = this.sent.get(answer.id);
      if (!call) return; // the call has timed out already
      this.sent.delete(answer.id);
      this.clearTimer(call.timer);
      if (Object.prototype.hasOwnProperty.call(answer, "error") && answer.error) {
        const { code, message, data } = answer.error;
        call.reject(new RpcError(code, message, data));
      } else {
        call.resolve(answer.result);
      }
    }

    onClose(socket, event) {
      if (socket !== this.socket) return;
      this.detach();
      const lost = lostInFlight(event.code);
      for (const call of this.sent.values()) {
        this.clearTimer(call.timer);
        call.reject(lost);
      }
      this.sent.clear();
      const delayMs = backoffDelay(this.attempt, this.minDelayMs, this.maxDelayMs, this.random);
      this.setState("waiting", { delayMs, attempt: this.attempt, code: event.code });
      this.attempt++;
      this.retryTimer = this.setTimer(() => this.connect(), delayMs);
      // Calls that waited for the first connection learn that it failed; later calls are refused
      // at once until a connection is open again.
      const waiting = this.queued;
      this.queued = [];
      for (const call of waiting) {
        this.clearTimer(call.timer);
        call.reject(this.downError());
      }
    }

    send(call) {
      const request = { protocol: this.protocol, method: call.method, params: call.params };
      request.id = call.id;
      this.sent.set(call.id, call);
      // A socket that is closing drops the message; its close event then rejects the call.
      this.socket.send(JSON.stringify(request));
    }

    expire(call, timeoutMs) {
      const wasSent = this.sent.delete(call.id);
      const at = this.queued.indexOf(call);
      if (at >= 0) this.queued.splice(at, 1);
      if (!wasSent && at < 0) return;
      call.reject(new ConnectionError("timeout", `no answer within ${timeoutMs} ms`));
    }

    failAll(error) {
      const calls = [...this.sent.values(), ...this.queued];
      this.sent.clear();
      this.queued = [];
      for (const call of calls) {
        this.clearTimer(call.timer);
        call.reject(error);
      }
    }

    detach() {
      const socket = this.socket;
      if (!socket) return;
      socket.onopen = socket.onmessage = socket.onclose = null;
      this.socket = null;
    }

    setState(state, detail = {}) {
      this.state = state;
      if (this.onStateChange) this.onStateChange(state, detail);
    }
  }

  MorvalenClient.MorvalenClient = MorvalenClient;
  MorvalenClient.RpcError = RpcError;
  MorvalenClient.ConnectionError = ConnectionError;
  MorvalenClient.backoffDelay = backoffDelay;
  return MorvalenClient;
});
