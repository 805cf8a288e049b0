#!/usr/bin/python3
"""A MorvalenApiServer that counts how often it executed each request: every call is answered
with target.method(params) and counted under its first param (the test's request id). SIGTERM
writes the counts as JSON to --counts and ends it.

    counting_backend.py --counts FILE   (the first stdout line is "PORT <n>")
"""

import argparse
import collections
import json
import os
import signal
import sys
import threading
from concurrent import futures

import grpc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "backend_api", "tests", "interop"))
from interop_server import METHOD, decode_input, echo, output  # noqa: E402


class Counter(grpc.GenericRpcHandler):
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()

    def answer(self, raw, context):
        target, method, params = decode_input(raw)
        with self.lock:
            self.counts[params[0] if params else ""] += 1
        return output(echo(target, method, params))

    def service(self, handler_call_details):
        if handler_call_details.method != METHOD:
            return None
        return grpc.unary_unary_rpc_method_handler(self.answer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--counts", required=True)
    args = parser.parse_args()
    counter = Counter()
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16), handlers=[counter])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda signum, frame: done.set())
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    while not done.wait(0.2):
        pass
    server.stop(0)
    with counter.lock, open(args.counts, "w") as f:
        json.dump(counter.counts, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
