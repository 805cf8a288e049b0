// Compiled (not run) by types.test.mjs: the ES module entry as an application types it.
import MorvalenClient, {
  ConnectionError,
  RpcError,
  backoffDelay,
  type Options,
  type State,
} from "morvalen-client";

const options: Options = { timeoutMs: 1, minDelayMs: 10, maxDelayMs: 20 };
const client = new MorvalenClient("ws://127.0.0.1:8080/rpc", options);
client.call("a.b").catch((e: unknown) => {
  if (e instanceof ConnectionError) console.log(e.reason, e.status);
  if (e instanceof RpcError) console.log(e.message);
});
const state: State = client.state;
console.log(
  state,
  backoffDelay(0, 1, 2, () => 0),
);
