// Chromium's net log (the browser started with --log-net-log=FILE, read once it has closed): the
// answer to each WebSocket handshake as the browser itself received it, status line and headers,
// which the browser hides from the page's scripts.
import { readFileSync } from "node:fs";

// [{url, statusLine, headers: ["Name: value", ...]}] in the order the answers came.
export function handshakeAnswers(file) {
  const log = JSON.parse(readFileSync(file, "utf8"));
  const types = log.constants.logEventTypes;
  const urlOfRequest = new Map(); // net log source id -> ws:// URL
  const answers = [];
  for (const { type, source, params } of log.events) {
    if (type === types.URL_REQUEST_START_JOB && /^wss?:/.test(params?.url ?? "")) {
      urlOfRequest.set(source.id, params.url);
    } else if (type === types.HTTP_TRANSACTION_READ_RESPONSE_HEADERS) {
      const url = urlOfRequest.get(source.id);
      const [statusLine, ...headers] = params.headers;
      if (url) answers.push({ url, statusLine, headers });
    }
  }
  return answers;
}
