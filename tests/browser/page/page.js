// The test page: runs the cases of cases.json through MorvalenClient against the gateway named
// by ?gateway=, and shows every answer as a row of #answers. Texts go in as textContent only.
"use strict";

const gateway = new URLSearchParams(location.search).get("gateway");
const byId = (id) => document.getElementById(id);
const seenStates = [];
let opens = 0;

const client = new MorvalenClient(gateway, {
  minDelayMs: 100,
  maxDelayMs: 1000,
  onStateChange(state) {
    seenStates.push(state);
    if (state === "open") opens++;
    byId("state").textContent = state;
    byId("opens").textContent = String(opens);
    byId("states").textContent = seenStates.join(" ");
  },
});

function showAnswer(name, outcome, text, code, data) {
  const row = document.createElement("tr");
  row.dataset.case = name;
  row.dataset.outcome = outcome;
  for (const value of [name, outcome, text, code, data]) {
    const cell = document.createElement("td");
    cell.textContent = value === undefined ? "" : value;
    row.appendChild(cell);
  }
  byId("answers").appendChild(row);
}

// A call's row: the result, or the error record (code and data of the gateway's answer), or a
// failure without answer (the client's reason, and the WebSocket close code if there was one).
async function run(c) {
  try {
    showAnswer(c.name, "result", await client.call(c.method, c.params, { timeoutMs: c.timeoutMs }));
  } catch (e) {
    if (e instanceof MorvalenClient.RpcError) {
      const data = e.data === undefined ? undefined : JSON.stringify(e.data);
      showAnswer(c.name, "error", e.message, e.code, data);
    } else {
      showAnswer(c.name, "failed", e.message, e.reason, e.closeCode);
    }
  }
}

async function main() {
  const cases = await (await fetch("cases.json")).json();
  byId("phase").textContent = "sequential";
  for (const c of cases.sequential) await run(c);
  byId("phase").textContent = "concurrent";
  const burst = cases.concurrent.map(run);
  byId("in-flight").textContent = String(client.pendingCount);
  await Promise.all(burst);
  byId("phase").textContent = "done";
}

byId("manual").addEventListener("submit", (event) => {
  event.preventDefault();
  const params = JSON.parse(byId("params").value);
  const timeoutMs = Number(byId("timeout").value) || undefined;
  run({ name: byId("name").value, method: byId("method").value, params, timeoutMs });
});

main().catch((e) => {
  byId("phase").textContent = `broken: ${e}`;
});
