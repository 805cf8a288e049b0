#!/usr/bin/python3
"""A Python grpcio MorvalenApiServer for the backend client's interoperability tests.

Requests are decoded and replies encoded by hand, behind a generic handler with identity
serializers, so the tests can also receive replies a real backend should never send. What it
does is chosen by the request's target (see answer).

    interop_server.py --port N   (0 picks a port; the first stdout line is "PORT <n>")

SIGTERM stops it gracefully: calls under way complete, new ones are refused.
"""

import argparse
import signal
import sys
import threading
import time
from concurrent import futures

import grpc

METHOD = "/MorvalenApiServer/exec"
GRACE_SECONDS = 30


def read_varint(b, pos):
    value, shift = 0, 0
    while pos < len(b) and shift < 70:
        byte = b[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, pos
        shift += 7
    raise ValueError("bad varint")


def decode_input(b):
    """Reads a ServerInput into (target, method, params), skipping unknown fields."""
    target, method, params = "", "", []
    pos = 0
    while pos < len(b):
        key, pos = read_varint(b, pos)
        field, wire = key >> 3, key & 7
        if wire == 0:
            _, pos = read_varint(b, pos)
        elif wire in (1, 5):
            pos += 8 if wire == 1 else 4
        elif wire == 2:
            length, pos = read_varint(b, pos)
            if pos + length > len(b):
                raise ValueError("truncated field")
            text = b[pos:pos + length].decode("utf-8")
            pos += length
            if field == 1:
                target = text
            elif field == 2:
                method = text
            elif field == 3:
                params.append(text)
        else:
            raise ValueError("unsupported wire type %d" % wire)
    if pos > len(b):
        raise ValueError("truncated field")
    return target, method, params


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def bytes_field(field, data):
    return varint(field << 3 | 2) + varint(len(data)) + data


def output(result):
    return bytes_field(1, result.encode("utf-8"))


def sized_output(n):
    """A ServerOutput whose encoding is exactly n bytes (n = 1 cannot be; it gives 2)."""
    if n <= 0:
        return b""
    length = max(n - 2, 0)
    while length > 0 and 1 + len(varint(length)) + length > n:
        length -= 1
    return output("b" * length)


def rpc_status(code, message, type_url, value):
    """A google.rpc.Status with one Any detail, as grpc-status-details-bin carries it."""
    detail = bytes_field(1, type_url.encode("utf-8")) + bytes_field(2, value.encode("utf-8"))
    return varint(1 << 3) + varint(code) + bytes_field(2, message.encode("utf-8")) + \
        bytes_field(3, detail)


def echo(target, method, params):
    return "%s.%s(%s)" % (target, method, ",".join(params))


def param(params, i):
    return params[i] if i < len(params) else ""


class Backend:
    def __init__(self):
        self.server = None
        self.stopping = threading.Lock()

    def graceful_stop(self):
        # A call and SIGTERM may both ask; the first one counts.
        if self.stopping.acquire(blocking=False):
            threading.Thread(target=self.server.stop, args=(GRACE_SECONDS,), daemon=True).start()

    def answer(self, raw, context):
        try:
            target, method, params = decode_input(raw)
        except ValueError as err:
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, "undecodable request: %s" % err)
        if target == "big":
            return sized_output(int(param(params, 0) or 0))
        if target == "length":
            return output(str(len(raw)))
        if target == "status":
            code = int(method)
            context.set_code(next(c for c in grpc.StatusCode if c.value[0] == code))
            context.set_details(param(params, 0))
            if len(params) > 1:
                context.set_trailing_metadata(
                    (("grpc-status-details-bin",
                      rpc_status(code, param(params, 0), params[1], param(params, 2))),))
            return b""
        if target == "sleep":
            ms = int(param(params, 0) or 0)
            sys.stderr.write("sleeping %d %s\n" % (ms, method))
            sys.stderr.flush()
            time.sleep(ms / 1000.0)
            return output(echo(target, method, params))
        if target == "garbage":
            return b"\xff\xff\xff"
        if target == "unknownfield":
            return bytes_field(15, b"not in the contract") + b"\x10\x2a" + output(method)
        if target == "goaway":
            # The grace period covers this call, so the stop can start before the reply goes.
            self.graceful_stop()
        return output(echo(target, method, params))


class Handler(grpc.GenericRpcHandler):
    def __init__(self, backend):
        self.backend = backend

    def service(self, handler_call_details):
        if handler_call_details.method != METHOD:
            return None
        # No serializers: the handler sees and returns the messages' raw bytes.
        return grpc.unary_unary_rpc_method_handler(self.backend.answer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    backend = Backend()
    server = grpc.server(
        futures.ThreadPoolExecutor(max_workers=200),
        handlers=[Handler(backend)],
        options=[
            # A stream limit well under the tests' concurrency, so that they meet it.
            ("grpc.max_concurrent_streams", 100),
            ("grpc.max_receive_message_length", 64 << 20),
            ("grpc.max_send_message_length", 64 << 20),
        ])
    backend.server = server
    port = server.add_insecure_port("127.0.0.1:%d" % args.port)
    if port == 0:
        sys.stderr.write("cannot listen on port %d\n" % args.port)
        return 1
    server.start()
    signal.signal(signal.SIGTERM, lambda signum, frame: backend.graceful_stop())
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    server.wait_for_termination()
    return 0


if __name__ == "__main__":
    sys.exit(main())
