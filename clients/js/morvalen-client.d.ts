// Types of morvalen-client.js: the global MorvalenClient of a <script>, or what require() gives.

export = MorvalenClient;
export as namespace MorvalenClient;

declare class MorvalenClient {
  constructor(url: string, options?: MorvalenClient.Options);
  readonly url: string;
  /** "idle", "connecting", "open", "waiting", "refused" or "closed". */
  readonly state: MorvalenClient.State;
  /** Calls sent and not answered yet, plus those waiting for a connection. */
  readonly pendingCount: number;
  /** The token sent with the next handshake (the last one renewToken gave). */
  token: string | null;
  /**
   * Resolves with the backend's result text (possibly ""); rejects with RpcError,
   * ConnectionError or TypeError.
   */
  call(method: string, params?: string[], options?: MorvalenClient.CallOptions): Promise<string>;
  /** Stops for good: no reconnect, and every unanswered call is rejected ("closed"). */
  close(): void;
  /** The same class, for `const { MorvalenClient } = require(...)`. */
  static readonly MorvalenClient: typeof MorvalenClient;
}

declare namespace MorvalenClient {
  type State = "idle" | "connecting" | "open" | "waiting" | "refused" | "closed";

  type ConnectionErrorReason =
    "down" | "outcome-unknown" | "going-away" | "refused" | "closed" | "timeout";

  /** What renewToken is told before a reconnect. */
  interface RenewInfo {
    /** Which reconnect this is since the last open connection: 1 for the first. */
    attempt: number;
    /** The close code of the last connection or attempt (1006 for one that never opened). */
    closeCode?: number;
    /** The status of a refused handshake: told by Node's ws, never by a browser. */
    status?: number;
  }

  interface StateDetail {
    delayMs?: number;
    attempt?: number;
    code?: number;
    status?: number;
    error?: ConnectionError;
  }

  /** A WebSocket class as browsers, Node.js 22 and the ws package have it. */
  interface WebSocketClass {
    new (url: string): any;
  }

  interface Options {
    /** The "protocol" text sent with every request (default ""). */
    protocol?: string;
    /** Default time limit of a call in ms, 0 for none (the default). */
    timeoutMs?: number;
    /** First reconnect back-off step in ms (default 500). */
    minDelayMs?: number;
    /** Largest back-off step in ms (default 30000). */
    maxDelayMs?: number;
    /** Send again the calls unanswered at a drain's 1001 close (default true). */
    resendOnGoingAway?: boolean;
    /** Sent as the access_token query parameter of the handshake. */
    token?: string | null;
    /**
     * Called before each reconnect; a string it returns (or resolves to) is the next token.
     * Throwing or rejecting ends the attempts: the client becomes "refused".
     */
    renewToken?: (
      info: RenewInfo,
    ) => string | null | undefined | Promise<string | null | undefined>;
    onStateChange?: (state: State, detail: StateDetail) => void;
    /** Default: the global WebSocket, else the ws package. */
    WebSocket?: WebSocketClass;
    random?: () => number;
    setTimeout?: (fn: () => void, ms: number) => unknown;
    clearTimeout?: (id: unknown) => void;
  }

  interface CallOptions {
    /** This call's time limit in ms; overrides the client's timeoutMs. */
    timeoutMs?: number;
  }

  /** The gateway answered with an error record. */
  class RpcError extends Error {
    constructor(code: number, message: string, data?: unknown);
    readonly name: "RpcError";
    /** -32000: the backend call failed; -32603: the gateway had no backend client. */
    readonly code: number;
    /** For -32000 the gRPC status: {code, message, details}. */
    readonly data: { code: number; message: string; details?: unknown[] } | unknown;
  }

  /** The call got no answer. */
  class ConnectionError extends Error {
    constructor(
      reason: ConnectionErrorReason,
      message: string,
      extra?: { closeCode?: number; status?: number; outcomeUnknown?: boolean },
    );
    readonly name: "ConnectionError";
    readonly reason: ConnectionErrorReason;
    /** True when the backend may have run the call. */
    readonly outcomeUnknown: boolean;
    /** The WebSocket close code, for "outcome-unknown" and "going-away". */
    readonly closeCode?: number;
    /** The handshake's status, for "refused" where it can be told (401 or 403). */
    readonly status?: number;
  }

  /** The reconnect delay of attempt `attempt`: doubling from minMs to maxMs, less up to half. */
  function backoffDelay(
    attempt: number,
    minMs: number,
    maxMs: number,
    random: () => number,
  ): number;
}
