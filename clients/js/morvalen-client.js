// morvalen-client.js: a small client of the Morvalen gateway's WebSocket RPC endpoint, for web
// pages and Node.js (18 or later).
//
//   const client = new MorvalenClient("ws://127.0.0.1:8080/rpc");
//   const text = await client.call("greeter.hello", ["world"]);  // "greeter.hello(world)" or so
//
// Every call carries an id of its own and is settled by the answer with that id, so answers may
// come in any order. The connection is kept open: when it drops, the client connects again after
// an exponential back-off with jitter. Calls made while it is down are rejected at once (reason
// "down"), so that a page can say so rather than wait in silence; only calls made while the very
// first connection is being opened wait for it.
//
// What happens to a call that was sent and not answered depends on how the connection ended. A
// gateway that drains (a rolling restart) answers every request it read, reads no more, and
// closes with 1001: the calls still unanswered then were never executed, so they are sent again,
// in order and once each, as soon as a connection is open again (resendOnGoingAway). After any
// other close the backend may or may not have run them: they are rejected with reason
// "outcome-unknown", never sent again. A call may be given a time limit (timeoutMs); it holds
// across reconnects.
//
// One plain script, no dependencies: load it with <script src="morvalen-client.js"> (it defines
// the global MorvalenClient), require() it, or import it (index.mjs). In Node.js without a global
// WebSocket it uses the `ws` package when installed, or the WebSocket option.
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

  // The call got no answer. reason:
  //   "down"             the connection was down: the call was not sent
  //   "outcome-unknown"  sent, then the connection closed other than by a drain (closeCode): the
  //                      backend may or may not have run it
  //   "going-away"       sent, then the gateway drained (1001) and resendOnGoingAway is off: it
  //                      was not executed
  //   "refused"          the gateway refused the handshake (status 401 or 403 where it can be
  //                      told) or renewToken gave up; the call was not executed
  //   "closed"           close() was called
  //   "timeout"          the call's own time limit passed
  // outcomeUnknown is true when the backend may have run the call ("outcome-unknown", and
  // "timeout" of a call that had been sent).
  class ConnectionError extends Error {
    constructor(reason, message, { closeCode, status, outcomeUnknown = false } = {}) {
      super(message);
      this.name = "ConnectionError";
      this.reason = reason;
      this.outcomeUnknown = outcomeUnknown;
      if (closeCode !== undefined) this.closeCode = closeCode;
      if (status !== undefined) this.status = status;
    }
  }

  const closeGoingAway = 1001;
  // Close status 1009 is the gateway's answer to a message over its size limit
  // (websocket.MaxMessageSize, 1024 bytes unless configured).
  const closeTooBig = 1009;
  // Handshake answers that say the token is missing, invalid or not allowed: reconnecting with
  // the same token cannot help.
  const refusalStatuses = [401, 403];

  function outcomeUnknown(closeCode) {
    const message =
      closeCode === closeTooBig
        ? "the gateway closed the connection (code 1009): a message was over its size limit " +
          "(websocket.MaxMessageSize); the backend may or may not have run the calls in flight"
        : `the connection closed (code ${closeCode}) before the answer came; ` +
          "the backend may or may not have run the call";
    return new ConnectionError("outcome-unknown", message, { closeCode, outcomeUnknown: true });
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

  // The WebSocket class to use: the option, the global one (browsers, Node.js 22), or the `ws`
  // package where it can be required (Node.js 18 and 20).
  function defaultWebSocket() {
    if (typeof globalThis.WebSocket === "function") return globalThis.WebSocket;
    if (typeof require === "function") {
      try {
        return require("ws");
      } catch (e) {
        // not installed: the constructor says what to do
      }
    }
    return null;
  }

  // `url` with the token as its access_token query parameter (RFC 6750): browsers cannot set
  // headers on a WebSocket handshake.
  function urlWithToken(url, token) {
    if (token === null || token === undefined || token === "") return url;
    const withToken = new URL(url);
    withToken.searchParams.set("access_token", token);
    return withToken.toString();
  }

  class MorvalenClient {
    // options:
    //   protocol     the "protocol" text sent with every request (default "")
    //   timeoutMs    default time limit of a call, 0 for none (the default: the gateway itself
    //                waits for the backend without limit)
    //   minDelayMs   first reconnect back-off step (default 500)
    //   maxDelayMs   largest back-off step (default 30000)
    //   resendOnGoingAway  send again the calls unanswered at a drain's 1001 close (default true)
    //   token        sent as the access_token query parameter of the handshake
    //   renewToken({attempt, closeCode, status})  called before each reconnect; may return (or
    //                resolve to) a new token; throwing (or rejecting) ends the attempts
    //   onStateChange(state, detail)  called with "connecting", "open", "waiting" (detail:
    //                {delayMs, attempt, code}), "refused" (detail: {status, error}) and "closed"
    //   WebSocket, random, setTimeout, clearTimeout  stand-ins for the platform's own
    constructor(url, options = {}) {
      this.url = url;
      this.protocol = options.protocol ?? "";
      this.timeoutMs = options.timeoutMs ?? 0;
      this.minDelayMs = options.minDelayMs ?? 500;
      this.maxDelayMs = options.maxDelayMs ?? 30000;
      this.resendOnGoingAway = options.resendOnGoingAway ?? true;
      this.token = options.token ?? null;
      this.renewToken = options.renewToken ?? null;
      this.onStateChange = options.onStateChange ?? null;
      this.WebSocketImpl = options.WebSocket ?? defaultWebSocket();
      if (!this.WebSocketImpl) {
        throw new TypeError(
          "no WebSocket: install the ws package, or pass a WebSocket class as options.WebSocket",
        );
      }
      this.random = options.random ?? Math.random;
      // Called as plain functions: a browser's timer functions refuse another `this`.
      this.setTimer = options.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
      this.clearTimer = options.clearTimeout ?? ((id) => clearTimeout(id));
      this.state = "idle";
      this.socket = null;
      this.nextId = 1;
      this.sent = new Map(); // id -> call, awaiting its answer, in the order they were sent
      // Calls waiting for a connection, in order: those sent again after a drain (call.resend)
      // first, then those made while the first connection opens.
      this.queued = [];
      this.attempt = 0; // connection attempts since the last successful open
      this.retryTimer = null;
      this.refusedStatus = undefined; // the status of a refused handshake, where it can be told
      this.connectNow();
    }

    // Resolves with the backend's result text (possibly ""); rejects with RpcError,
    // ConnectionError or TypeError. options.timeoutMs overrides the client's default.
    call(method, params = [], options = {}) {
      const invalid = checkArguments(method, params);
      if (invalid) return Promise.reject(invalid);
      if (this.state === "closed" || this.state === "refused") {
        return Promise.reject(this.endError);
      }
      if (this.isDown()) return Promise.reject(this.downError());
      return new Promise((resolve, reject) => {
        const call = { id: this.nextId++, method, params, resolve, reject, timer: null };
        call.resend = false; // true once a drain has left it to be sent again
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

    // Calls in flight: sent and not yet answered, plus those waiting for a connection.
    get pendingCount() {
      return this.sent.size + this.queued.length;
    }

    // Stops for good: no reconnect, and every unanswered call is rejected.
    close() {
      if (this.state === "closed" || this.state === "refused") return;
      this.stop(new ConnectionError("closed", "the client is closed"));
      this.setState("closed");
    }

    // Ends the client with `error`: the socket goes, nothing reconnects, every call waiting or
    // in flight is rejected (a call in flight with outcomeUnknown, since its answer may have
    // been on its way).
    stop(error) {
      this.clearTimer(this.retryTimer);
      this.retryTimer = null;
      this.endError = error;
      const socket = this.socket;
      this.detach();
      if (socket) socket.close(1000);
      const inFlight = [...this.sent.values()];
      const waiting = this.queued;
      this.sent.clear();
      this.queued = [];
      const { reason, message, status } = error;
      for (const call of inFlight) {
        this.clearTimer(call.timer);
        call.reject(new ConnectionError(reason, message, { status, outcomeUnknown: true }));
      }
      for (const call of waiting) {
        this.clearTimer(call.timer);
        call.reject(error);
      }
    }

    // A reconnect: the token is renewed first when the application gave a way to.
    reconnect() {
      this.retryTimer = null;
      if (!this.setState("connecting")) return;
      if (!this.renewToken) {
        this.connectNow();
        return;
      }
      const info = { attempt: this.attempt, closeCode: this.lastCloseCode };
      if (this.refusedStatus !== undefined) info.status = this.refusedStatus;
      let renewal;
      try {
        renewal = Promise.resolve(this.renewToken(info));
      } catch (e) {
        renewal = Promise.reject(e);
      }
      renewal.then(
        (token) => {
          if (this.state !== "connecting") return; // closed meanwhile
          if (typeof token === "string") this.token = token;
          this.connectNow();
        },
        (error) => {
          if (this.state !== "connecting") return;
          this.refuse(this.refusedStatus, error);
        },
      );
    }

    connectNow() {
      if (this.state !== "connecting" && !this.setState("connecting")) return;
      this.refusedStatus = undefined;
      const socket = new this.WebSocketImpl(urlWithToken(this.url, this.token));
      socket.binaryType = "arraybuffer";
      socket.onopen = () => this.onOpen(socket);
      socket.onmessage = (event) => this.onMessage(socket, event);
      socket.onclose = (event) => this.onClose(socket, event);
      // The close event follows an error; ws throws an error that has no listener.
      socket.onerror = () => {};
      // Node's ws tells the status of a refused handshake; a browser hides it (a 1006 close
      // whose cause cannot be told from a gateway that is down).
      if (typeof socket.on === "function") {
        socket.on("unexpected-response", (request, response) => {
          if (socket === this.socket) this.refusedStatus = response.statusCode;
          response.resume();
          socket.close();
        });
      }
      this.socket = socket;
    }

    onOpen(socket) {
      if (socket !== this.socket) return;
      this.attempt = 0;
      if (!this.setState("open")) return;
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
      this.lastCloseCode = event.code;
      if (refusalStatuses.includes(this.refusedStatus)) {
        this.refuse(this.refusedStatus);
        return;
      }
      this.settleInFlight(event.code);
      const delayMs = backoffDelay(this.attempt, this.minDelayMs, this.maxDelayMs, this.random);
      if (!this.setState("waiting", { delayMs, attempt: this.attempt, code: event.code })) return;
      this.attempt++;
      this.retryTimer = this.setTimer(() => this.reconnect(), delayMs);
      // Calls that waited for the first connection learn that it failed; later calls are refused
      // at once until a connection is open again. Calls to be sent again wait on.
      const failed = this.queued.filter((call) => !call.resend);
      this.queued = this.queued.filter((call) => call.resend);
      for (const call of failed) {
        this.clearTimer(call.timer);
        call.reject(this.downError());
      }
    }

    // The calls sent on a connection that has closed with `code`: after a drain they wait to be
    // sent again, ahead of the rest, in the order they were made; otherwise they fail.
    settleInFlight(code) {
      const inFlight = [...this.sent.values()];
      this.sent.clear();
      if (code === closeGoingAway && this.resendOnGoingAway) {
        for (const call of inFlight) call.resend = true;
        this.queued = [...inFlight, ...this.queued];
        return;
      }
      const error =
        code === closeGoingAway
          ? new ConnectionError(
              "going-away",
              "the gateway drained (code 1001) before it read the call: it was not executed",
              { closeCode: code },
            )
          : outcomeUnknown(code);
      for (const call of inFlight) {
        this.clearTimer(call.timer);
        call.reject(error);
      }
    }

    // The handshake was refused (401/403 where it can be told) or renewToken gave up (`cause`,
    // with the status of the last refusal if one was told): the client stops, since the same
    // token would be refused again.
    refuse(status, cause) {
      const text =
        cause === undefined
          ? `the gateway refused the connection (status ${status}): the token is missing, ` +
            "invalid or not allowed"
          : `renewToken gave up: ${cause && cause.message ? cause.message : cause}`;
      const error = new ConnectionError("refused", text, { status });
      if (cause !== undefined) error.cause = cause;
      this.stop(error);
      this.setState("refused", { status, error });
    }

    send(call) {
      const request = { protocol: this.protocol, method: call.method, params: call.params };
      request.id = call.id;
      this.sent.set(call.id, call);
      // A socket that is closing drops the message; its close event then settles the call.
      this.socket.send(JSON.stringify(request));
    }

    expire(call, timeoutMs) {
      const wasSent = this.sent.delete(call.id);
      const at = this.queued.indexOf(call);
      if (at >= 0) this.queued.splice(at, 1);
      if (!wasSent && at < 0) return;
      // A call waiting to be sent again after a drain was never executed.
      call.reject(
        new ConnectionError("timeout", `no answer within ${timeoutMs} ms`, {
          outcomeUnknown: wasSent,
        }),
      );
    }

    detach() {
      const socket = this.socket;
      if (!socket) return;
      socket.onopen = socket.onmessage = socket.onclose = null;
      this.socket = null;
    }

    // Tells the application; false when its onStateChange has changed the state meanwhile (by
    // close()), and the caller then goes no further.
    setState(state, detail = {}) {
      this.state = state;
      if (this.onStateChange) this.onStateChange(state, detail);
      return this.state === state;
    }
  }

  MorvalenClient.MorvalenClient = MorvalenClient;
  MorvalenClient.RpcError = RpcError;
  MorvalenClient.ConnectionError = ConnectionError;
  MorvalenClient.backoffDelay = backoffDelay;
  return MorvalenClient;
});
