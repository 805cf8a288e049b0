#!/usr/bin/python3
"""Identity at the handshake, end to end: the real gateway binary in a temporary directory, a real
Python grpcio backend in this process that records every call with its metadata and plays the
authorizer, and real tokens made here with Python's jwt and cryptography.

    identity_test.py GATEWAY_BINARY

Each scenario starts one gateway with its own configuration; a table of handshakes runs against it.
"""

import base64
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from concurrent import futures

import grpc
import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "backend_api", "tests", "interop"))
from interop_server import METHOD, decode_input, output  # noqa: E402

GATEWAY = None
SECRET = "an-hmac-secret-for-the-identity-test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def public_pem(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode()


RSA_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
RSA_KEY_2 = rsa.generate_private_key(public_exponent=65537, key_size=2048)
EC_KEY = ec.generate_private_key(ec.SECP256R1())


def claims(**extra):
    c = {"sub": "user-1", "exp": int(time.time()) + 300, "iss": "issuer-a", "aud": "gateway",
         "email": "u@example.com", "roles": ["reader", "writer"]}
    c.update(extra)
    for k in [k for k, v in c.items() if v is None]:
        del c[k]
    return c


def hs256(**extra):
    return jwt.encode(claims(**extra), SECRET, algorithm="HS256")


def rs256(key=RSA_KEY, **extra):
    return jwt.encode(claims(**extra), key, algorithm="RS256")


def es256(**extra):
    return jwt.encode(claims(**extra), EC_KEY, algorithm="ES256")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unsigned(header, payload):
    return b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(payload).encode()) + "."


def hmac_over_public_key():
    """The classic confusion: an HS256 token keyed with the RSA public key's PEM text."""
    import hashlib
    import hmac
    head = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode()) + "." + \
        b64url(json.dumps(claims()).encode())
    mac = hmac.new(public_pem(RSA_KEY).encode(), head.encode(), hashlib.sha256).digest()
    return head + "." + b64url(mac)


def tampered():
    head, payload, sig = hs256().split(".")
    forged = b64url(json.dumps(claims(sub="admin")).encode())
    return head + "." + forged + "." + sig


class Backend:
    """Records (target, method, params, metadata) of every call and answers by target.method."""

    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def answer(self, raw, context):
        target, method, params = decode_input(raw)
        metadata = {}
        for key, value in context.invocation_metadata():
            metadata[key] = value
        with self.lock:
            self.calls.append((target, method, params, metadata))
        if target == "auth" and method == "check":
            token = params[0] if params else ""
            if token == "good":
                return output("alice")
            if token == "banned":
                context.abort(grpc.StatusCode.PERMISSION_DENIED, "banned")
            if token == "down":
                context.abort(grpc.StatusCode.UNAVAILABLE, "down")
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "who are you")
        if target == "slow":
            time.sleep(float(params[0]) if params else 1.5)
        return output(json.dumps(metadata, sort_keys=True))

    def calls_to(self, target, method):
        with self.lock:
            return [c for c in self.calls if c[0] == target and c[1] == method]


class Handler(grpc.GenericRpcHandler):
    def __init__(self, backend):
        self.backend = backend

    def service(self, details):
        if details.method != METHOD:
            return None
        return grpc.unary_unary_rpc_method_handler(self.backend.answer)


class Gateway:
    def __init__(self, backend_port, settings, grpc_settings=None, files=None):
        self.dir = tempfile.TemporaryDirectory()
        self.port = free_port()
        self.admin_port = free_port()
        for name, text in (files or {}).items():
            with open(os.path.join(self.dir.name, name), "w") as f:
                f.write(text)
        config = {"server": {"Addr": "127.0.0.1:%d" % self.port},
                  "gRpc": dict({"Addr": "127.0.0.1:%d" % backend_port}, **(grpc_settings or {})),
                  "admin": {"Addr": "127.0.0.1:%d" % self.admin_port}}
        if settings is not None:
            config["auth"] = settings
        with open(os.path.join(self.dir.name, "config.json"), "w") as f:
            json.dump(config, f)
        self.log = open(os.path.join(self.dir.name, "stderr"), "w+")
        self.proc = subprocess.Popen([GATEWAY], cwd=self.dir.name, stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("gateway ended: " + self.stderr())
                time.sleep(0.02)
        raise RuntimeError("gateway did not listen")

    def write(self, name, text):
        with open(os.path.join(self.dir.name, name), "w") as f:
            f.write(text)

    def stderr(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def metric(self, line_start):
        text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.admin_port,
                                      timeout=5).read().decode()
        for line in text.splitlines():
            if line.startswith(line_start):
                return float(line.split()[-1])
        return None

    def close(self):
        if self.proc.poll() is not None:
            sys.stderr.write("gateway ended early:\n" + self.stderr())
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        log = self.stderr()
        self.log.close()
        self.dir.cleanup()
        # A drain ends with status 0; anything else (a sanitizer's report, say) fails the test.
        if self.proc.returncode != 0:
            raise AssertionError("gateway exited with %d:\n%s" % (self.proc.returncode, log))


class Ws:
    """A raw WebSocket client: the handshake's answer as it came, then frames."""

    def __init__(self, port, path="/rpc", headers=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port, "Connection: Upgrade",
                 "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]
        for name, value in (headers or {}).items():
            lines.append("%s: %s" % (name, value))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        head_lines = head.decode().split("\r\n")
        self.status = int(head_lines[0].split()[1])
        self.headers = {}
        for line in head_lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.body = b""
        if self.status != 101:
            length = int(self.headers.get("content-length", "0"))
            while len(self.buf) < length:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.buf += chunk
            self.body, self.buf = self.buf[:length], self.buf[length:]

    def send(self, text):
        data = text.encode()
        mask = b"\x01\x02\x03\x04"
        head = bytes([0x81])
        if len(data) < 126:
            head += bytes([0x80 | len(data)])
        else:
            head += bytes([0x80 | 126]) + struct.pack("!H", len(data))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError()
            self.buf += chunk

    def frame(self):
        """(opcode, payload), pings skipped."""
        while True:
            self._need(2)
            opcode, length = self.buf[0] & 0x0F, self.buf[1] & 0x7F
            pos = 2
            if length == 126:
                self._need(4)
                length, pos = struct.unpack("!H", self.buf[2:4])[0], 4
            elif length == 127:
                self._need(10)
                length, pos = struct.unpack("!Q", self.buf[2:10])[0], 10
            self._need(pos + length)
            payload, self.buf = self.buf[pos:pos + length], self.buf[pos + length:]
            if opcode != 9:
                return opcode, payload

    def call(self, method, params=None, rid=1):
        self.send(json.dumps({"protocol": "1", "id": rid, "method": method,
                              "params": params or []}))
        opcode, payload = self.frame()
        assert opcode == 1, opcode
        return json.loads(payload)

    def close(self):
        self.sock.close()


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = Backend()
        cls.server = grpc.server(futures.ThreadPoolExecutor(max_workers=16),
                                 handlers=[Handler(cls.backend)])
        cls.backend_port = cls.server.add_insecure_port("127.0.0.1:0")
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop(0)

    def gateway(self, settings, grpc_settings=None, files=None):
        gw = Gateway(self.backend_port, settings, grpc_settings, files)
        self.addCleanup(gw.close)
        return gw

    def wait_for(self, predicate, seconds=5):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if predicate():
                return True
            time.sleep(0.02)
        return predicate()


UNAUTHORIZED = b"Websocket Error: unauthorized\n"


class JwtTest(Fixture):
    def settings(self):
        return {"Required": True, "JwtSecret": SECRET, "JwtPublicKeyFile": "keys.pem",
                "Issuer": "issuer-a", "Audience": "gateway", "Cookie": "sess",
                "ForwardClaims": ["email", "roles"], "DisconnectMethod": "auth.bye"}

    def start(self):
        return self.gateway(self.settings(),
                            {"ForwardHeaders": ["user-agent", "X-Request-Id"],
                             "ForwardClientAddress": True},
                            {"keys.pem": public_pem(RSA_KEY) + public_pem(EC_KEY)})

    def test_sources_algorithms_and_forwarded_metadata(self):
        gw = self.start()
        cases = [
            ("HS256 in the header", "/rpc", {"Authorization": "Bearer " + hs256()}),
            ("RS256 in the query", "/rpc?access_token=" + rs256(), {}),
            ("ES256 in the cookie", "/rpc", {"Cookie": "a=b; sess=" + es256()}),
        ]
        for name, path, headers in cases:
            with self.subTest(name):
                headers = dict(headers, **{"User-Agent": "Browser/1.0", "X-Request-Id": "r-7",
                                           "X-Forwarded-For": "198.51.100.9"})
                ws = Ws(gw.port, path, headers)
                self.assertEqual(ws.status, 101, ws.body)
                answer = ws.call("echo.meta")
                seen = json.loads(answer["result"])
                self.assertEqual(seen["x-morvalen-subject"], "user-1")
                self.assertEqual(seen["x-morvalen-claim-email"], "u@example.com")
                self.assertEqual(seen["x-morvalen-claim-roles"], '["reader","writer"]')
                self.assertEqual(seen["x-request-id"], "r-7")
                self.assertTrue(seen["user-agent"].startswith("Browser/1.0 morvalen-h2/1.0"),
                                seen["user-agent"])
                self.assertEqual(seen["x-forwarded-for"], "198.51.100.9, 127.0.0.1")
                self.assertNotIn("x-morvalen-identity", seen)
                ws.close()
        # Each authenticated connection's end makes one disconnect call with its metadata.
        self.assertTrue(self.wait_for(lambda: len(self.backend.calls_to("auth", "bye")) >= 3))
        bye = self.backend.calls_to("auth", "bye")[-1]
        self.assertEqual(bye[2], [])
        self.assertEqual(bye[3]["x-morvalen-subject"], "user-1")

    def test_every_refusal_reason(self):
        gw = self.start()
        now = int(time.time())
        cases = [
            ("expired", hs256(exp=now - 10), "token expired"),
            ("not yet valid", hs256(nbf=now + 600), "token not yet valid"),
            ("wrong key", rs256(key=RSA_KEY_2), "bad signature"),
            ("alg none", unsigned({"alg": "none", "typ": "JWT"}, claims()), "algorithm not allowed"),
            ("alg confusion", hmac_over_public_key(), "bad signature"),
            ("wrong issuer", hs256(iss="issuer-b"), "wrong issuer"),
            ("wrong audience", hs256(aud="other"), "wrong audience"),
            ("malformed", "not-a-token", "malformed token"),
            ("tampered", tampered(), "bad signature"),
        ]
        before = gw.metric('morvalen_handshake_rejections_total{reason="unauthorized"}') or 0
        for name, token, reason in cases:
            with self.subTest(name):
                ws = Ws(gw.port, "/rpc", {"Authorization": "Bearer " + token})
                self.assertEqual(ws.status, 401)
                self.assertEqual(ws.body, UNAUTHORIZED)
                self.assertEqual(ws.headers["www-authenticate"],
                                 'Bearer realm="morvalen", error="invalid_token"')
                self.assertEqual(ws.headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(ws.headers["x-content-type-options"], "nosniff")
                ws.close()
                self.assertTrue(self.wait_for(lambda: reason in gw.stderr()), reason)
        with self.subTest("no token"):
            ws = Ws(gw.port, "/rpc?access_token=", {})
            self.assertEqual(ws.status, 401)
            self.assertEqual(ws.headers["www-authenticate"], 'Bearer realm="morvalen"')
            self.assertEqual(ws.body, UNAUTHORIZED)
            ws.close()
        self.assertEqual(gw.metric('morvalen_handshake_rejections_total{reason="unauthorized"}'),
                         before + len(cases) + 1)
        # The log names reasons, never tokens.
        log = gw.stderr()
        for _, token, _ in cases:
            if "." in token:
                self.assertNotIn(token.split(".")[1][:16], log)
        # The handshake's own checks still come first: a non-upgrade request gets their 503.
        plain = socket.create_connection(("127.0.0.1", gw.port), timeout=5)
        plain.sendall(b"GET /rpc HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(b" 503 ", plain.recv(4096).split(b"\r\n")[0] + b" ")
        plain.close()

    def test_expiry_closes_with_1008_after_the_request_in_flight(self):
        gw = self.start()
        ws = Ws(gw.port, "/rpc", {"Authorization": "Bearer " + hs256(exp=int(time.time()) + 2)})
        self.assertEqual(ws.status, 101)
        # The call runs across the expiry; it is answered, then the close frame comes.
        answer = ws.call("slow.call", ["2.5"])
        self.assertIn("result", answer)
        opcode, payload = ws.frame()
        self.assertEqual(opcode, 8)
        self.assertEqual(struct.unpack("!H", payload[:2])[0], 1008)
        self.assertEqual(payload[2:], b"token expired")
        ws.close()

    def test_key_rotation_on_sighup(self):
        gw = self.start()

        def status(token):
            ws = Ws(gw.port, "/rpc", {"Authorization": "Bearer " + token})
            ws.close()
            return ws.status

        self.assertEqual(status(rs256(key=RSA_KEY)), 101)
        self.assertEqual(status(rs256(key=RSA_KEY_2)), 401)
        gw.write("keys.pem", public_pem(RSA_KEY_2))
        gw.proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.wait_for(lambda: "keys reloaded" in gw.stderr()))
        self.assertEqual(status(rs256(key=RSA_KEY_2)), 101)
        self.assertEqual(status(rs256(key=RSA_KEY)), 401)
        # A file that fails keeps the keys in force, and says why.
        gw.write("keys.pem", "garbage")
        gw.proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.wait_for(lambda: "keeping the old keys" in gw.stderr()))
        self.assertEqual(status(rs256(key=RSA_KEY_2)), 101)
        self.assertIsNone(gw.proc.poll())


class AuthorizerTest(Fixture):
    def test_three_outcomes_and_no_call_without_a_token(self):
        gw = self.gateway({"Required": True, "ConnectMethod": "auth.check.extra",
                           "DisconnectMethod": "auth.bye"})
        ws = Ws(gw.port, "/rpc?access_token=good")
        self.assertEqual(ws.status, 101)
        seen = json.loads(ws.call("echo.meta")["result"])
        self.assertEqual(seen["x-morvalen-identity"], "alice")
        self.assertNotIn("x-morvalen-subject", seen)
        ws.close()
        check = self.backend.calls_to("auth", "check")[-1]
        self.assertEqual(check[2], ["good"])
        self.assertTrue(self.wait_for(
            lambda: any(c[3].get("x-morvalen-identity") == "alice"
                        for c in self.backend.calls_to("auth", "bye"))))

        cases = [
            ("unauthenticated", "nobody", 401, UNAUTHORIZED),
            ("permission denied", "banned", 403, b"Websocket Error: forbidden\n"),
            ("unavailable", "down", 503, b"Websocket Error: authorization unavailable\n"),
        ]
        for name, token, status, body in cases:
            with self.subTest(name):
                ws = Ws(gw.port, "/rpc", {"Authorization": "Bearer " + token})
                self.assertEqual(ws.status, status)
                self.assertEqual(ws.body, body)
                if status == 503:
                    self.assertIn("retry-after", ws.headers)
                if status == 401:
                    self.assertEqual(ws.headers["www-authenticate"],
                                     'Bearer realm="morvalen", error="invalid_token"')
                ws.close()
        checks = len(self.backend.calls_to("auth", "check"))
        ws = Ws(gw.port, "/rpc")
        self.assertEqual(ws.status, 401)
        ws.close()
        self.assertEqual(len(self.backend.calls_to("auth", "check")), checks)


class AnonymousTest(Fixture):
    def test_anonymous_allowed_but_a_presented_token_must_be_valid(self):
        gw = self.gateway({"JwtSecret": SECRET})
        ws = Ws(gw.port, "/rpc")
        self.assertEqual(ws.status, 101)
        seen = json.loads(ws.call("echo.meta")["result"])
        self.assertFalse([k for k in seen if k.startswith("x-morvalen-")])
        ws.close()
        ws = Ws(gw.port, "/rpc", {"Authorization": "Bearer " + hs256(exp=int(time.time()) - 5)})
        self.assertEqual(ws.status, 401)
        ws.close()
        ws = Ws(gw.port, "/rpc", {"Authorization": "Bearer " + hs256()})
        self.assertEqual(ws.status, 101)
        self.assertEqual(json.loads(ws.call("echo.meta")["result"])["x-morvalen-subject"], "user-1")
        ws.close()

    def test_without_settings_the_backend_sees_the_gateways_own_headers(self):
        gw = self.gateway(None)
        ws = Ws(gw.port, "/rpc", {"Authorization": "Bearer " + hs256(), "User-Agent": "B/1",
                                  "X-Forwarded-For": "198.51.100.9"})
        self.assertEqual(ws.status, 101)
        seen = json.loads(ws.call("echo.meta")["result"])
        self.assertEqual(sorted(k for k in seen if not k.startswith("grpc-")), ["user-agent"])
        self.assertTrue(seen["user-agent"].startswith("morvalen-h2/1.0"), seen["user-agent"])
        ws.close()


if __name__ == "__main__":
    GATEWAY = sys.argv.pop(1)
    unittest.main(verbosity=2)
