// The identity test page: logs in to the gateway through MorvalenClient with the tokens the test
// hands to logIn(), and keeps what the client did in `seen` (shown in #seen too).
"use strict";

const seen = { states: [], renewals: [], calls: [], ended: false };
let client = null;

function show() {
  document.getElementById("seen").textContent = JSON.stringify(seen, null, 1);
}

// A call's outcome as plain data: its result, or what its error says.
async function callOutcome(method) {
  try {
    return { result: await client.call(method, []) };
  } catch (e) {
    return { name: e.name, reason: e.reason, status: e.status, message: e.message };
  }
}

async function record(method) {
  seen.calls.push(await callOutcome(method));
  show();
}

// tokens: the first token, then the one each renewal gives; once they are used up renewToken
// throws (the login service says no). closeWhenWaiting: the page calls close() instead, when the
// client waits before reconnect attempt number closeWhenWaiting + 1.
function logIn({ gateway, tokens, closeWhenWaiting }) {
  const renewals = tokens.slice(1);
  client = new MorvalenClient(gateway, {
    token: tokens[0],
    minDelayMs: 50,
    maxDelayMs: 200,
    renewToken(info) {
      seen.renewals.push(info);
      show();
      if (renewals.length === 0) throw new Error("the login service refused the user");
      return renewals.shift();
    },
    onStateChange(state, detail) {
      seen.states.push(state);
      show();
      if (state === "waiting" && detail.attempt === closeWhenWaiting) client.close();
      if (state === "refused" || state === "closed") {
        if (detail.error) seen.refusal = { status: detail.status, message: detail.error.message };
        // A call once the attempts have ended.
        record("identity.whoami").then(() => {
          seen.ended = true;
          show();
        });
      }
    },
  });
  // Made before the first connection is open: it waits for it.
  return record("identity.whoami");
}
