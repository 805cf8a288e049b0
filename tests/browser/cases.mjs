// What the test page sends, and what it must show.
//
// The example backend fails every `failEvery`th call it gets. The page makes its calls one after
// another over one connection, and the gateway answers a connection's requests in order, so the
// backend sees them in this order: the last sequential case is the one that fails, and the whole
// test makes fewer than 2 * failEvery calls, so no other fails.
export const failEvery = 9;

export const sequentialCases = [
  { name: "plain", method: "greeter.hello", params: ["world"], result: "greeter.hello(world)" },
  {
    name: "markup",
    method: "html.render",
    params: ["<b>bold</b>", "a&b", "x>y"],
    result: "html.render(<b>bold</b>,a&b,x>y)",
    // On the wire <, > and & come escaped, so the message is safe to put into any page.
    onWire: "html.render(\\u003cb\\u003ebold\\u003c/b\\u003e,a\\u0026b,x\\u003ey)",
  },
  {
    name: "unicode",
    method: "i18n.echo",
    params: ["héllo wörld", "日本語", "😀", "line\u2028sep"],
    result: "i18n.echo(héllo wörld,日本語,😀,line\u2028sep)",
    onWire: "i18n.echo(héllo wörld,日本語,😀,line\\u2028sep)",
  },
  { name: "no params", method: "svc.ping", params: [], result: "svc.ping()" },
  { name: "empty params", method: "svc.pair", params: ["", ""], result: "svc.pair(,)" },
  {
    name: "quotes and controls",
    method: "text.raw",
    params: ['say "hi"', "back\\slash", "tab\there\nnew line"],
    result: 'text.raw(say "hi",back\\slash,tab\there\nnew line)',
  },
  { name: "three part method", method: "a.b.c", params: ["x"], result: "a.b(x)" },
  {
    name: "long param",
    method: "text.long",
    params: ["y".repeat(900)],
    result: `text.long(${"y".repeat(900)})`,
  },
  {
    name: "backend failure",
    method: "orders.cancel",
    params: ["42"],
    error: {
      code: -32000,
      message: "rpc error: code = Unknown desc = failed by request",
      data: { code: 2, message: "failed by request" },
    },
  },
];

// Sent at once, without waiting for answers.
export const concurrentCases = [1, 2, 3, 4, 5].map((i) => ({
  name: `concurrent ${i}`,
  method: "batch.item",
  params: [String(i)],
  result: `batch.item(${i})`,
}));

// Made through the demo page's form.
export const demoCase = {
  method: "greeter.hello",
  params: ["demo"],
  result: "greeter.hello(demo)",
};

// Made while the gateway is down, refused at once; made again once the client is connected again,
// and answered.
export const reconnectCase = {
  name: "after restart",
  method: "again.hello",
  params: ["back"],
  result: "again.hello(back)",
};

// Made while the gateway is stopped (SIGSTOP) with a time limit; the backend gets it later, when
// the gateway goes on, and its answer is ignored.
export const timeoutCase = { name: "timed out", method: "slow.call", params: [], timeoutMs: 300 };

// Over the gateway's 1024-byte message limit: the gateway closes the connection with 1009 and the
// backend never sees it.
export const tooBigCase = { name: "too big", method: "big.call", params: ["z".repeat(2000)] };

export const okCallsBeforeDiagnostics =
  sequentialCases.filter((c) => !c.error).length + concurrentCases.length;
export const failedCallsBeforeDiagnostics = sequentialCases.filter((c) => c.error).length;

// The demo's call, the timed-out one and the one after the restart reach the backend too.
const totalCalls = sequentialCases.length + concurrentCases.length + 3;
if (sequentialCases.length !== failEvery || totalCalls >= 2 * failEvery) {
  throw new Error("the cases no longer match the backend's failEvery");
}
