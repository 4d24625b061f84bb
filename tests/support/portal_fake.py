#!/usr/bin/python3
"""Stand-in for the car makers' identity service and data portal, for the car portal tests.

Usage: portal_fake.py --identity 127.0.0.2 --portal 127.0.0.3 --dir DIR [--port 443] [--plain-port 80]

Makes a test CA and a server certificate for both addresses (IP subject alternative names) with
the openssl tool in DIR ("ca.pem" is what a client must trust), then serves HTTPS on both
addresses and plain HTTP on the portal address (it only records). Every request is appended to
DIR/requests.jsonl before it is answered:
  {"server": "identity"|"portal"|"plain", "method": "GET", "path": "/a", "query": "b=1",
   "headers": [[name, value], ...], "form": [[name, value], ...]}
DIR/scenario.json scripts the behaviour; it is read again for every request (write it whole).
Its keys, all optional:
  client_id, account, password, vin, token, identifier   the values the fake expects or hands out
  status        {"<step>": code}: answer that step with this status instead (steps: authorize,
                email_page, email_post, password_page, password_post, portal_login, datarequest,
                list, download:<name>)
  page          "login" (default), "consent" (no form; the word Consent in the text),
                "consent_in_script" (a language chooser form; Consent only in a script)
  cookie_on_post  the POST after which the portal's token cookie is reached (default 2: the
                password POST); "never" keeps answering the password form
  identity_token  the identity host also sets an "access_token" cookie of its own
  redirect_loop   the authorise request redirects endlessly
  redirect_http   the authorise request redirects to http://<portal>/
  action_http     the e-mail form posts to http://<portal>/u/login
  stall_ms        the authorise request waits this long before it answers
  datarequest_body  the data request's body as text (default {"Identifier": identifier})
  deliveries    the delivery list (a JSON value, default [])
  packages      {"<name>": {"file": path} | {"size": n} | {"body": text}}
Prints "READY" once all listeners are up.
"""
import argparse
import json
import os
import re
import secrets
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from http_server import Server

DEFAULTS = {
    "client_id": "6c2b7e8f-0d1a-4e5b-9c3d-2f4a6b8c0e1f@apps_example",
    "account": "ana@example.org",
    "password": "geheim",
    "vin": "VSSZZZK1ZPP000001",
    "token": "tok-123",
    "identifier": "REQ-1",
    "deliveries": [],
    "packages": {},
    "status": {},
    "page": "login",
    "cookie_on_post": 2,
}


def make_certs(d, ips):
    ca_key, ca, key, csr, cert = (os.path.join(d, n) for n in ("ca.key", "ca.pem", "key.pem", "req.csr", "cert.pem"))
    ext = os.path.join(d, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join("IP:" + ip for ip in ips) + "\n")
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-days", "2", "-subj", "/CN=Portal Test CA", "-keyout", ca_key, "-out", ca)
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-subj", "/CN=portal", "-keyout", key, "-out", csr)
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
        "-extfile", ext, "-out", cert)
    return cert, key


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--identity", default="127.0.0.2")
    ap.add_argument("--portal", default="127.0.0.3")
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--plain-port", type=int, default=80)
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()
    d = args.dir
    cert, key = make_certs(d, [args.identity, args.portal])
    scenario_path = os.path.join(d, "scenario.json")
    if not os.path.exists(scenario_path):
        with open(scenario_path, "w") as f:
            f.write("{}")
    lock = threading.Lock()
    log = open(os.path.join(d, "requests.jsonl"), "a", encoding="utf-8")
    posts = {"n": 0}
    portal_origin = "https://" + args.portal

    def scenario():
        with open(scenario_path, encoding="utf-8") as f:
            s = dict(DEFAULTS)
            s.update(json.load(f))
        return s

    def make_handler(server_name):
        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def reply(self, status, body=b"", headers=(), content_type="text/html; charset=utf-8"):
                if isinstance(body, str):
                    body = body.encode("utf-8")
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", content_type)
                    for name, value in headers:
                        self.send_header(name, value)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass

            def redirect(self, location, headers=()):
                self.reply(302, b"", [("Location", location)] + list(headers))

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length > 0 else b""
                path, _, query = self.path.partition("?")
                form = urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True) \
                    if self.command == "POST" else []
                with lock:
                    log.write(json.dumps({"server": server_name, "method": self.command, "path": path,
                                          "query": query, "headers": [[k, v] for k, v in self.headers.items()],
                                          "form": [[k, v] for k, v in form]}) + "\n")
                    log.flush()
                s = scenario()
                if server_name == "plain":
                    self.reply(200, "plain")
                elif server_name == "identity":
                    self.identity(s, path, query, dict(form))
                else:
                    self.portal(s, path, query)

            def step_status(self, s, step):
                code = s["status"].get(step)
                if code:
                    self.reply(code, "Fehler %d" % code)
                    return True
                return False

            def has_cookie(self, name):
                return any(c.strip().startswith(name + "=") for c in (self.headers.get("Cookie") or "").split(";"))

            def identity(self, s, path, query, form):
                if path == "/oidc/v1/authorize":
                    time.sleep(s.get("stall_ms", 0) / 1000.0)
                    if self.step_status(s, "authorize"):
                        return
                    want = ("response_type=code&client_id=" + urllib.parse.quote(s["client_id"], safe="") +
                            "&redirect_uri=" + urllib.parse.quote(portal_origin + "/login", safe="") +
                            "&scope=openid%20cars%20profile&state=[0-9a-f]{32}&nonce=[0-9a-f]{32}")
                    if not re.fullmatch(want, query):
                        self.reply(400, "Anfrage falsch: " + query)
                        return
                    if s.get("redirect_loop"):
                        self.redirect("/loop/1")
                        return
                    if s.get("redirect_http"):
                        self.redirect("http://%s/weiter" % args.portal)
                        return
                    with lock:
                        posts["n"] = 0
                    headers = [("Set-Cookie", "idsession=s1; Path=/; Secure; HttpOnly")]
                    if s.get("identity_token"):
                        headers.append(("Set-Cookie", "access_token=fremd; Path=/; Secure; HttpOnly"))
                    self.redirect("/u/login/identifier?state=abc", headers)
                elif path.startswith("/loop/"):
                    self.redirect("/loop/%d" % (int(path[6:]) + 1))
                elif path == "/u/login/identifier" and self.command == "GET":
                    if self.step_status(s, "email_page"):
                        return
                    if s["page"] == "consent":
                        self.reply(200, "<html><body><h1>Neue Bedingungen</h1><p>Bitte CONSENT erteilen.</p>"
                                        "<a href='/weiter'>Weiter</a></body></html>")
                        return
                    if s["page"] == "consent_in_script":
                        self.reply(200, "<html><head><SCRIPT>var t = 'Consent';</Script></head><body>"
                                        "<form action=\"/sprache\"><input name=\"lang\" value=\"de\"></form>"
                                        "</body></html>")
                        return
                    action = ("http://%s/u/login" % args.portal) if s.get("action_http") \
                        else "/u/login/identifier?state=abc&amp;ui=1"
                    self.reply(200, "<html><body><form method=\"post\" action=\"%s\">"
                                    "<input type=\"hidden\" name=\"csrf\" value=\"c-1\">"
                                    "<input type=\"email\" name=\"email\" value=\"\">"
                                    "<input type=\"submit\" name=\"action\" value=\"weiter\">"
                                    "</form></body></html>" % action)
                elif path == "/u/login/identifier" and self.command == "POST":
                    with lock:
                        posts["n"] += 1
                    if self.step_status(s, "email_post"):
                        return
                    if query != "state=abc&ui=1" or form.get("csrf") != "c-1" or not self.has_cookie("idsession"):
                        self.reply(400, "Formular falsch")
                        return
                    self.redirect("/u/login/password?state=abc")
                elif path == "/u/login/password" and self.command == "GET":
                    if self.step_status(s, "password_page"):
                        return
                    self.password_form()
                elif path == "/u/login/password" and self.command == "POST":
                    with lock:
                        posts["n"] += 1
                        n = posts["n"]
                    if self.step_status(s, "password_post"):
                        return
                    if form.get("password") != s["password"] or form.get("username") != s["account"]:
                        self.reply(401, "Kennwort falsch")
                        return
                    after = s["cookie_on_post"]
                    if after == "never" or n < after:
                        self.password_form()
                        return
                    self.redirect(portal_origin + "/login?code=c0de")
                else:
                    self.reply(404, "")

            def password_form(self):
                self.reply(200, "<html><body><form method=\"post\">"
                                "<input type=\"hidden\" name=\"state\" value=\"abc\">"
                                "<input name=\"username\" value=\"\">"
                                "<input type=\"password\" name=\"password\">"
                                "<input type=\"submit\" name=\"action\" value=\"anmelden\">"
                                "</form></body></html>")

            def portal(self, s, path, query):
                if path == "/login":
                    if self.step_status(s, "portal_login"):
                        return
                    if query != "code=c0de":
                        self.reply(400, "code falsch")
                        return
                    self.redirect("/de/de/user/overview.html",
                                  [("Set-Cookie", "access_token=%s; Path=/; Secure; HttpOnly" % s["token"])])
                    return
                if path == "/de/de/user/overview.html":
                    self.reply(200, "<html><body>Übersicht</body></html>")
                    return
                api = "/proxy_api/euda-apim/"
                if not path.startswith(api):
                    self.reply(404, "")
                    return
                if (self.headers.get("Authorization") != "Bearer " + s["token"] or
                        self.headers.get("Accept") != "application/json" or
                        not re.fullmatch("[0-9a-f]{32}", self.headers.get("traceId") or "") or
                        self.headers.get("type") != "partial"):
                    self.reply(401, "{}", content_type="application/json")
                    return
                vin = s["vin"]
                if path == api + "datarequest/vehicles/%s/metadata/partial" % vin:
                    if self.step_status(s, "datarequest"):
                        return
                    body = s.get("datarequest_body", json.dumps({"Identifier": s["identifier"]}))
                    self.reply(200, body, content_type="application/json")
                elif path == api + "datadelivery/vehicles/%s/%s/list" % (vin, s["identifier"]):
                    if self.step_status(s, "list"):
                        return
                    body = s["deliveries"] if isinstance(s["deliveries"], str) else json.dumps(s["deliveries"])
                    self.reply(200, body, content_type="application/json")
                elif path == api + "datadelivery/vehicles/%s/%s/download" % (vin, s["identifier"]):
                    name = dict(urllib.parse.parse_qsl(query)).get("name", "")
                    if self.step_status(s, "download:" + name):
                        return
                    pkg = s["packages"].get(name)
                    if pkg is None or self.headers.get("filename") != name or \
                            self.headers.get("Referer") != portal_origin + "/de/de/user/details.html?vin=" + vin:
                        self.reply(404, "")
                        return
                    if "file" in pkg:
                        with open(pkg["file"], "rb") as f:
                            data = f.read()
                    elif "size" in pkg:
                        data = b"PK" + b"x" * (pkg["size"] - 2)
                    else:
                        data = pkg.get("body", "").encode("utf-8")
                    self.reply(200, data, content_type="application/zip")
                else:
                    self.reply(404, "")

            do_GET = handle_any
            do_POST = handle_any

        return Handler

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    servers = []
    for name, host, port, tls in (("identity", args.identity, args.port, True),
                                  ("portal", args.portal, args.port, True),
                                  ("plain", args.portal, args.plain_port, False)):
        srv = Server((host, port), make_handler(name))
        if tls:
            srv.tls = ctx
        servers.append(srv)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("READY", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
