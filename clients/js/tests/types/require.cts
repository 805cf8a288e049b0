// Compiled (not run) by types.test.mjs: the CommonJS entry as an application types it.
import MorvalenClient = require("morvalen-client");

const client = new MorvalenClient("ws://127.0.0.1:8080/rpc", {
  token: "t",
  renewToken: async (info) => (info.status === 401 ? null : `renewed ${info.attempt}`),
  resendOnGoingAway: false,
  onStateChange: (state, detail) => {
    if (state === "refused") console.log(detail.status, detail.error?.reason);
  },
});
const answer: Promise<string> = client.call("a.b", ["x"], { timeoutMs: 5 });
answer.catch((e: unknown) => {
  if (e instanceof MorvalenClient.ConnectionError && e.outcomeUnknown) console.log(e.closeCode);
  if (e instanceof MorvalenClient.RpcError) console.log(e.code, e.data);
});
const reason: MorvalenClient.ConnectionErrorReason = "outcome-unknown";
const delay: number = MorvalenClient.backoffDelay(1, 2, 3, Math.random);
const same: boolean = MorvalenClient.MorvalenClient === MorvalenClient;
console.log(client.state, client.pendingCount, client.token, client.url, reason, delay, same);
client.close();
