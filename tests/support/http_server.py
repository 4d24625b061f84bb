#!/usr/bin/python3
"""A small HTTP or HTTPS server for the tests: the stand-in for devices' HTTP JSON and for the
outside services (prices, forecasts, place search, car portals, update server).

Usage: http_server.py --host 127.0.0.2 --port 0 --routes routes.json
                      [--log requests.jsonl] [--cert cert.pem --key key.pem]

routes.json maps a request path (query included) to its reply; a key "POST /path" serves only
that method and wins over the bare path; a key ending in "*" serves every path that begins with
the rest of it (a query that holds the time), the longest such key first, after the exact keys:
  {"/data.json": {"status": 200, "body": "{\"a\": 1}", "delay_ms": 0}}
Keys of a reply, all optional:
  status       (200)
  headers      extra reply headers, an object or a list of [name, value] pairs (to set several
               cookies); a redirect is {"status": 302, "headers": {"Location": "/next"}}
  body         the body as text; or
  body_file    the body read from this file (bytes); or
  body_size    that many bytes of "x" (an oversized reply)
  content_type ("application/json")
  chunked      send the body in chunks without a Content-Length
  delay_ms     wait this long before the reply (a slow or silent server)
  break_after  announce the whole body's length but send only this many bytes of it, then
               close the connection (a download that breaks off)
Unknown paths answer 404. The routes file is read again whenever it changes, so a test can
replace it (written whole) while the server runs.

With --log every request is appended to the file as one JSON line before it is answered:
  {"method": "GET", "path": "/a?b=1", "headers": [["Host", "..."], ...], "body": "..."}
GET /__hits answers {"<path>": <number of requests so far>, ...} and is not counted itself.
With --cert and --key the server speaks HTTPS only.
Prints "READY <port>" on stdout once it listens.
"""
import argparse
import json
import os
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Server(ThreadingHTTPServer):
    """A threading HTTP server that speaks TLS when `tls` holds a server context."""
    daemon_threads = True
    tls = None

    def server_bind(self):
        # The plain bind: HTTPServer's own asks the DNS for the name of the address.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the request's own thread, so a silent client stalls no one.
        if self.tls:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


class Routes:
    def __init__(self, path):
        self.path = path
        self.stamp = None
        self.table = {}
        self.lock = threading.Lock()

    def get(self, method, path):
        with self.lock:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
            if stamp != self.stamp:
                with open(self.path, encoding="utf-8") as f:
                    self.table = json.load(f)
                self.stamp = stamp
            exact = self.table.get(method + " " + path, self.table.get(path))
            if exact is not None:
                return exact
            prefixes = [k for k in self.table if k.endswith("*") and path.startswith(k[:-1])]
            return self.table[max(prefixes, key=len)] if prefixes else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--routes", required=True)
    ap.add_argument("--log")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    routes = Routes(args.routes)
    hits = {}
    lock = threading.Lock()
    log = open(args.log, "a", encoding="utf-8") if args.log else None

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body, headers=(), content_type="application/json", chunked=False,
                  break_after=None):
            try:
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                for name, value in headers:
                    self.send_header(name, value)
                if chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    step = 16384
                    for i in range(0, len(body), step):
                        part = body[i:i + step]
                        self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    if break_after is None:
                        self.wfile.write(body)
                    else:
                        self.wfile.write(body[:break_after])
                        self.wfile.flush()
                        self.close_connection = True
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def handle_any(self):
            if self.command == "GET" and self.path == "/__hits":
                with lock:
                    self.reply(200, json.dumps(hits).encode())
                return
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            with lock:
                hits[self.path] = hits.get(self.path, 0) + 1
                if log:
                    log.write(json.dumps({"method": self.command, "path": self.path,
                                          "headers": [[k, v] for k, v in self.headers.items()],
                                          "body": body.decode("utf-8", "replace")}) + "\n")
                    log.flush()
            route = routes.get(self.command, self.path)
            if route is None:
                self.reply(404, b"")
                return
            time.sleep(route.get("delay_ms", 0) / 1000.0)
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    data = f.read()
            elif "body_size" in route:
                data = b"x" * route["body_size"]
            else:
                data = route.get("body", "").encode("utf-8")
            headers = route.get("headers", {})
            if isinstance(headers, dict):
                headers = list(headers.items())
            self.reply(route.get("status", 200), data, headers,
                       route.get("content_type", "application/json"), route.get("chunked", False),
                       route.get("break_after"))

        do_GET = handle_any
        do_POST = handle_any
        do_PUT = handle_any
        do_DELETE = handle_any

    server = Server((args.host, args.port), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.tls = ctx
    print(f"READY {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
