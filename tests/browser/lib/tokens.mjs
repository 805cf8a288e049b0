// HS256 tokens made by the test, to log in with: the test's own fixtures, signed with Node's HMAC
// (the gateway checks them with its own library).
import { createHmac } from "node:crypto";

const part = (value) => Buffer.from(JSON.stringify(value)).toString("base64url");

export function hs256Token(secret, claims) {
  const signed = `${part({ alg: "HS256", typ: "JWT" })}.${part(claims)}`;
  return `${signed}.${createHmac("sha256", secret).update(signed).digest("base64url")}`;
}
