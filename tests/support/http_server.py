#!/usr/bin/python3
"""A small HTTP server for the tests: answers GET requests from a table of routes.

Usage: http_server.py --host 127.0.0.2 --port 0 --routes routes.json

routes.json maps a request path (query included) to its reply:
  {"/data.json": {"status": 200, "body": "{\"a\": 1}", "delay_ms": 0}}
Every key of a reply is optional (status 200, empty body, no delay). Unknown paths answer 404.
GET /__hits answers {"<path>": <number of GETs so far>, ...} and is not counted itself.
Prints "READY <port>" on stdout once it listens.
"""
import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--routes", required=True)
    args = ap.parse_args()
    with open(args.routes, encoding="utf-8") as f:
        routes = json.load(f)
    hits = {}
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body):
            data = body.encode("utf-8")
            try:
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass

        def do_GET(self):
            if self.path == "/__hits":
                with lock:
                    self.reply(200, json.dumps(hits))
                return
            with lock:
                hits[self.path] = hits.get(self.path, 0) + 1
            route = routes.get(self.path)
            if route is None:
                self.reply(404, "")
                return
            time.sleep(route.get("delay_ms", 0) / 1000.0)
            self.reply(route.get("status", 200), route.get("body", ""))

    ThreadingHTTPServer.daemon_threads = True
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    print(f"READY {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
