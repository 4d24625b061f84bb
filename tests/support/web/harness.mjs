// Browser tests of the page against the real qlm-box on loopback.
//
//   const box = await startBox();              // fresh QLM_DATA, free port, TZ=Europe/Vienna
//   const browser = await startBrowser();      // one headless Debian Chromium per test file
//   await withPage(browser, box, {}, async (page) => { ... });
//
// Every page fails its test on an uncaught page error, a console error the test did not
// expect, a request to any origin but the box's (and those the test declares) and a
// Content-Security-Policy violation.
import { spawn } from "node:child_process";
import { pbkdf2Sync, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const require = createRequire(join(ROOT, "web", "package.json"));
const { chromium } = require("playwright-core");

// The built program: ctest passes it; by hand it is taken from ./build.
export const BOX = resolve(process.env.QLM_BOX || join(ROOT, "build", "box", "qlm-box"));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The box as a child process; restart() starts it again on the same folder and port.
class Box {
  constructor(data, port, { env = {}, program = BOX, cwd } = {}) {
    this.data = data;
    this.port = port;
    this.env = env;
    this.program = program;
    this.cwd = cwd || data;
    this.url = `http://127.0.0.1:${port}/`;
    this.origin = `http://127.0.0.1:${port}`;
    this.proc = null;
    // Told when the box ends by a signal that stop() did not send (a crash, or a kill from
    // outside the test): withPage fails its page at once instead of waiting out its limits.
    this.onKilled = new Set();
  }

  // A file in the data folder, written before a start.
  writeFile(name, content) {
    const p = join(this.data, name);
    mkdirSync(dirname(p), { recursive: true });
    writeFileSync(p, typeof content === "string" || Buffer.isBuffer(content) ? content : JSON.stringify(content));
  }

  async start() {
    const proc = spawn(this.program, ["start"], {
      cwd: this.cwd,
      env: { ...process.env, QLM_DATA: this.data, QLM_PORT: String(this.port), TZ: "Europe/Vienna",
        QLM_LOG_FILE: join(this.data, "box.log"), QLM_SERVICE: "", NO_COLOR: "1", ...this.env },
      stdio: "ignore",
    });
    this.proc = proc;
    proc.once("exit", (code, signal) => {
      if (!signal || proc.stopping) return;
      let log = "";
      try { log = readFileSync(join(this.data, "box.log"), "utf8").slice(-2000); } catch { /* none written */ }
      const why = `qlm-box (port ${this.port}) ended by ${signal}; the end of its log:\n${log}`;
      for (const f of this.onKilled) f(why);
    });
    const exited = new Promise((r) => {
      this.proc.once("exit", (code) => r(code));
      this.proc.once("error", (e) => r(e.message));
    });
    for (let i = 0; i < 200; i++) {
      const ended = await Promise.race([exited, sleep(50).then(() => undefined)]);
      if (ended !== undefined) throw new Error(`qlm-box ended with ${ended} at start; see ${join(this.data, "box.log")}`);
      try {
        const r = await fetch(`${this.origin}/api/health`);
        if (r.ok) return this;
      } catch {
        // not listening yet
      }
    }
    throw new Error("qlm-box did not answer /api/health within 10 s");
  }

  async stop() {
    // Ended already: by itself (exitCode) or by a signal (signalCode).
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    const p = this.proc;
    const ended = new Promise((r) => p.once("exit", r));
    p.stopping = true;
    p.kill("SIGTERM");
    // The timer goes with the box: a pending one would hold the test file's process 8 s after
    // its last test.
    const late = setTimeout(() => p.kill("SIGKILL"), 8000);
    await ended;
    clearTimeout(late);
  }

  async restart() {
    await this.stop();
    return this.start();
  }

  // The API with JSON in and out; the session cookie of the last login is sent along.
  async api(path, { method = "GET", body } = {}) {
    const headers = {};
    if (body !== undefined) headers["content-type"] = "application/json";
    if (this.cookie) headers.cookie = this.cookie;
    const r = await fetch(`${this.origin}/${path.replace(/^\//, "")}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await r.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* not JSON */ }
    const set = r.headers.get("set-cookie");
    if (set) this.cookie = set.split(";")[0];
    return { status: r.status, headers: r.headers, json, text };
  }

  async setPassword(password) {
    const r = await this.api("api/password", { method: "POST", body: { new: password } });
    if (r.status !== 200) throw new Error(`setting the password: ${r.status} ${r.text}`);
  }

  async login(password) {
    const r = await this.api("api/login", { method: "POST", body: { password } });
    if (r.status !== 200) throw new Error(`login: ${r.status} ${r.text}`);
    return this.cookie;
  }

  async close() {
    await this.stop();
    rmSync(this.data, { recursive: true, force: true });
  }
}

// Starts qlm-box; files: {name: content} written into the data folder first; env: more
// environment; program and cwd: another copy of the program and the folder it starts in.
export async function startBox({ files = {}, ...opts } = {}) {
  const data = mkdtempSync(join(tmpdir(), "qlm-web-box-"));
  const box = new Box(data, await freePort(), opts);
  for (const [name, content] of Object.entries(files)) box.writeFile(name, content);
  return box.start();
}

// One browser for a test file and the boxes its tests start, all closed after its last test:
// const t = fileFixture(); ... t.browser, await t.box({files, env}).
export function fileFixture() {
  const f = {
    browser: null,
    boxes: [],
    async box(opts) {
      const b = await startBox(opts);
      f.boxes.push(b);
      return b;
    },
  };
  before(async () => { f.browser = await startBrowser(); });
  after(async () => {
    await f.browser?.close();
    await Promise.all(f.boxes.map((b) => b.close()));
  });
  return f;
}

export const CHROMIUM_ARGS = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync",
  // box.test and box.local are second names for the box that are no secure context (box.local is
  // a name of the LAN, which a box without a password answers; box.test is not); nothing else resolves
  "--host-resolver-rules=MAP box.test 127.0.0.1, MAP box.local 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
];

// Playwright gives every launch a fresh profile folder of its own and removes it at close.
// Debian's headless shell, not the full browser in its headless mode: the same engine without the
// browser around it, at half the CPU (the page tests on six cores: 366 s against 727 s).
export function startBrowser() {
  return chromium.launch({ executablePath: "/usr/bin/chromium-headless-shell", headless: true, args: CHROMIUM_ARGS });
}

// Script parts of the page as the build translates them, wrapped to run through
// page.evaluate; names: the bindings to publish on window.__qlm.
export async function pageParts(lang, parts, names) {
  const { translatedParts } = await import(join(ROOT, "web", "build.mjs"));
  const code = translatedParts(join(ROOT, "web"), lang, parts);
  return `(() => {\n"use strict";\n${code}\nwindow.__qlm = { ${names.join(", ")} };\n})()`;
}

// The page's address in a language: {lang: "de", query: "kunde", hash: "history"}.
export function pageUrl(box, { lang = "de", query = "", hash = "", origin } = {}) {
  const q = [lang ? `lang=${lang}` : "", query].filter(Boolean).join("&");
  return `${origin || box.origin}/${q ? "?" + q : ""}${hash ? "#" + hash : ""}`;
}

// A fresh context and page for one test, watched as above; fn(page, watch) runs inside.
// opts: colorScheme, reducedMotion, viewport, origins (more allowed origins), expectConsole
// (regular expressions of console errors the test expects), clock (install the fake clock).
export async function withPage(browser, box, opts, fn) {
  const context = await browser.newContext({
    timezoneId: "Europe/Vienna",
    colorScheme: opts.colorScheme || "light",
    reducedMotion: opts.reducedMotion || "no-preference",
    viewport: opts.viewport || { width: 1280, height: 800 },
  });
  const problems = [];
  const allowed = new Set([box.origin, `http://box.test:${box.port}`, `http://box.local:${box.port}`, ...(opts.origins || [])]);
  // When a test removes a route of its page while that route holds a request, the browser's
  // side passes the request on at once, and it comes here a second time; the page's route may
  // still hand the old one on here afterwards, for a request that is handled already. So this
  // route only steps aside for the box's requests (the continue after the last route drops a
  // second hand-over quietly, where route.continue() would fail the test file with "Route is
  // already handled!"), and an abort that fails found the request aborted by its newer hand-over.
  await context.route("**/*", (route) => {
    const url = route.request().url();
    let origin = "";
    try { origin = new URL(url).origin; } catch { /* keep empty */ }
    if (allowed.has(origin)) return route.fallback();
    problems.push(`request to another origin: ${url}`);
    return route.abort().catch(() => {});
  });
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  if (opts.clock) await context.clock.install(opts.clock === true ? {} : opts.clock);
  const page = await context.newPage();
  const expected = opts.expectConsole || [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    if (expected.some((re) => re.test(m.text()))) return;
    problems.push(`console error: ${m.text()}`);
  });
  let killed;
  const gone = new Promise((_, reject) => { killed = (why) => reject(new Error(why)); });
  box.onKilled.add(killed);
  try {
    await Promise.race([fn(page, { problems, context }), gone]);
  } catch (e) {
    // A wait that ran out often follows from the page's own error: both are told.
    if (problems.length && e instanceof Error) e.message += `\nthe page misbehaved too:\n  ${problems.join("\n  ")}`;
    throw e;
  } finally {
    box.onKilled.delete(killed);
    // A route handler of the test may still wait for its answer when the page closes: its error
    // then (the answer disposed with the page) is of no test's concern.
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await context.unrouteAll({ behavior: "ignoreErrors" });
    await context.close();
  }
  if (problems.length) throw new Error(`the page misbehaved:\n  ${problems.join("\n  ")}`);
}

// Until the page has drawn its first read of the box's state, which comes after the rights are
// read and shown: the footer's version line is filled from it. The footer's "Box läuft" tells
// nothing here, as the navigation has it from the start; nor does a performance mark, as the
// test clock replaces the page's performance object.
export const untilDrawn = (page) => page.waitForFunction(() => !!document.getElementById("navVer")?.textContent);

// Holds the page clock (installed with withPage's clock option) a moment ahead of the page's
// now (which runFor may have moved ahead of the real time): no page timer fires until the test
// runs the clock on, however slow the machine is. The page's time may already be past the
// moment asked for; then a later one is asked.
export async function holdClock(page) {
  for (let i = 0; ; i++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 50 * (i + 1));
      return;
    } catch (e) {
      if (i >= 20 || !/past/i.test(String(e && e.message))) throw e;
    }
  }
}

// ---- the built-in devices' peers ----

// A peer script of tests/support (modbus_server.py, http_server.py) on a loopback address; it
// lives until stop().
async function startPeer(script, args) {
  const proc = spawn("/usr/bin/python3", [join(ROOT, "tests", "support", script), ...args], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`${script} did not start within 30 s`)), 30000);
    proc.stdout.on("data", (d) => {
      out += d;
      const m = /READY (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    proc.once("exit", (code) => reject(new Error(`${script} ended with ${code}`)));
  });
  proc.stdout.resume();
  return {
    port,
    stop: () => new Promise((r) => {
      if (proc.exitCode !== null) return r();
      proc.once("exit", r);
      proc.kill("SIGTERM");
    }),
  };
}

// The built-in devices' peers on loopback hosts: the inverter (SunSpec on 502, its power flow
// on HTTP port 80) at hosts.inverter, the wallboxes (502) at hosts.wallboxes. The register
// images come from the test support's own (qlm_web_fixtures peers).
// The peers' images and routes written into dir by the test support (qlm_web_fixtures peers).
async function fixturePeers(dir) {
  const fixtures = resolve(process.env.QLM_WEB_FIXTURES || join(ROOT, "build", "tests", "web", "qlm_web_fixtures"));
  await new Promise((res, rej) => spawn(fixtures, ["peers", dir], { stdio: "inherit" }).once("exit", (c) => (c === 0 ? res() : rej(new Error(`qlm_web_fixtures ended with ${c}`)))));
}

// The powers can be changed while they run: setFlow rewrites the inverter's power flow (W; load
// as the house's consumption, positive), setGrid writes its meter's power, setCharge the first
// wallbox's charging power.
export async function startDevicePeers({ inverter, wallboxes = [] }) {
  const dir = mkdtempSync(join(tmpdir(), "qlm-web-peers-"));
  await fixturePeers(dir);
  const peers = await Promise.all([
    startPeer("modbus_server.py", ["--host", inverter, "--port", "502", "--image", join(dir, "inverter.json")]),
    startPeer("http_server.py", ["--host", inverter, "--port", "80", "--routes", join(dir, "inverter-routes.json")]),
    ...wallboxes.map((h) => startPeer("modbus_server.py", ["--host", h, "--port", "502", "--image", join(dir, "wallbox.json")])),
  ]);
  const routes = join(dir, "inverter-routes.json");
  const meter = JSON.parse(readFileSync(join(dir, "inverter.json"), "utf8")).units["200"].holding["40000"];
  return {
    dir,
    setFlow({ pv = 0, load = 0, grid = 0, bat = 0 }) {
      const doc = JSON.parse(readFileSync(routes, "utf8"));
      const path = Object.keys(doc)[0];
      const body = JSON.parse(doc[path].body);
      Object.assign(body.Body.Data.Site, { P_PV: pv, P_Load: -load, P_Grid: grid, P_Akku: bat });
      doc[path].body = JSON.stringify(body);
      writeFileSync(routes + ".tmp", JSON.stringify(doc));
      renameSync(routes + ".tmp", routes);
    },
    // Model 203's total power (offset 16), the three phases as 0 and the scale factor (offset 20) 0.
    setGrid(w) {
      return writeRegisters(inverter, 502, 200, 40000 + sunspecModel(meter, 203) + 16, [w & 0xffff, 0, 0, 0, 0]);
    },
    setCharge(w) {
      return writeRegisters(wallboxes[0], 502, 1, 220, [(w >>> 16) & 0xffff, w & 0xffff]);
    },
    async stop() {
      await Promise.all(peers.map((p) => p.stop()));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Where a SunSpec model's data begin in a chain of registers from "SunS" on (an offset).
function sunspecModel(regs, id) {
  for (let i = 2; i + 1 < regs.length && regs[i] !== 0xffff; i += 2 + regs[i + 1]) {
    if (regs[i] === id) return i + 2;
  }
  throw new Error(`no SunSpec model ${id}`);
}

// Writes holding registers with function 16; resolves when the peer confirms.
export function writeRegisters(host, port, unit, address, values) {
  return new Promise((resolve, reject) => {
    const pdu = Buffer.alloc(6 + 2 * values.length);
    pdu[0] = 16;
    pdu.writeUInt16BE(address, 1);
    pdu.writeUInt16BE(values.length, 3);
    pdu[5] = 2 * values.length;
    values.forEach((v, i) => pdu.writeUInt16BE(v & 0xffff, 6 + 2 * i));
    const head = Buffer.alloc(7);
    head.writeUInt16BE(1, 0);
    head.writeUInt16BE(pdu.length + 1, 4);
    head[6] = unit;
    const s = net.connect(port, host, () => s.write(Buffer.concat([head, pdu])));
    s.setTimeout(3000, () => s.destroy(new Error("Modbus write timed out")));
    s.once("data", (d) => {
      s.destroy();
      if (d[7] === 16) resolve();
      else reject(new Error(`Modbus write refused: ${d.toString("hex")}`));
    });
    s.once("error", reject);
  });
}

// A Modbus TCP peer serving the given image (see modbus_server.py) on host:port; stop() ends it.
export async function startModbusPeer(host, image, port = 502) {
  const dir = mkdtempSync(join(tmpdir(), "qlm-web-peer-"));
  writeFileSync(join(dir, "image.json"), JSON.stringify(image));
  const peer = await startPeer("modbus_server.py", ["--host", host, "--port", String(port), "--image", join(dir, "image.json")]);
  return {
    port: peer.port,
    async stop() {
      await peer.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// knxd as a tunnelling server with search and description on port 3671 and a bus that drops
// telegrams, with room for the tunnels a reconnecting box leaves behind; ready once its socket
// is there. It takes the KNX port and multicast group: only in a network namespace of the
// test's own. url: the socket for knxtool ("local:..."); stop() ends it.
export async function startKnxd() {
  const dir = mkdtempSync(join(tmpdir(), "qlm-web-knxd-"));
  const sock = join(dir, "knxd.sock");
  const proc = spawn("/usr/bin/knxd", ["-e", "0.0.1", "-E", "0.0.2:16", "-u", sock, "-D", "-T", "-S224.0.23.12:3671", "-b", "dummy:"], { stdio: "ignore" });
  for (let i = 0; i < 300 && !existsSync(sock); i++) await sleep(50);
  if (!existsSync(sock)) throw new Error("knxd did not start");
  await sleep(300);
  return {
    url: "local:" + sock,
    stop: () => new Promise((r) => {
      const done = () => {
        rmSync(dir, { recursive: true, force: true });
        r();
      };
      if (proc.exitCode !== null) return done();
      proc.once("exit", done);
      proc.kill("SIGTERM");
    }),
  };
}

// The stand-in for an outside HTTPS service (http_server.py with a self-signed certificate for
// 127.0.0.1): routes as the script takes them; url(path), caFile for QLM_CA_FILE, stop().
export async function startHttpsPeer(routes) {
  const dir = mkdtempSync(join(tmpdir(), "qlm-web-https-"));
  const [cert, key, table] = ["cert.pem", "key.pem", "routes.json"].map((f) => join(dir, f));
  writeFileSync(table, JSON.stringify(routes));
  await new Promise((res, rej) => spawn("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert], { stdio: "ignore" })
    .once("exit", (c) => (c === 0 ? res() : rej(new Error(`openssl ended with ${c}`)))));
  const peer = await startPeer("http_server.py", ["--host", "127.0.0.1", "--port", "0", "--routes", table, "--cert", cert, "--key", key]);
  return {
    caFile: cert,
    url: (path) => `https://127.0.0.1:${peer.port}${path}`,
    async stop() {
      await peer.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The register images of the built-in devices' peers: {inverter, wallbox}.
export async function deviceImages() {
  const dir = mkdtempSync(join(tmpdir(), "qlm-web-images-"));
  try {
    await fixturePeers(dir);
    return { inverter: JSON.parse(readFileSync(join(dir, "inverter.json"), "utf8")), wallbox: JSON.parse(readFileSync(join(dir, "wallbox.json"), "utf8")) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// An HTTPS stand-in for the outside services on a loopback host: http_server.py with a
// certificate made here for that address (ca: the file for QLM_CA_FILE). routes as
// http_server.py reads them; setRoutes replaces them while it runs.
export async function startHttpsStandIn(host, routes) {
  const dir = mkdtempSync(join(tmpdir(), "qlm-web-https-"));
  const key = join(dir, "key.pem");
  const cert = join(dir, "cert.pem");
  await new Promise((res, rej) => spawn("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
    "-subj", `/CN=${host}`, "-addext", `subjectAltName=IP:${host}`, "-keyout", key, "-out", cert], { stdio: "ignore" })
    .once("exit", (c) => (c === 0 ? res() : rej(new Error(`openssl ended with ${c}`)))));
  const file = join(dir, "routes.json");
  const setRoutes = (r) => {
    writeFileSync(file + ".tmp", JSON.stringify(r));
    renameSync(file + ".tmp", file);
  };
  setRoutes(routes);
  const peer = await startPeer("http_server.py", ["--host", host, "--port", "0", "--routes", file, "--cert", cert, "--key", key]);
  return {
    url: `https://${host}:${peer.port}`,
    ca: cert,
    setRoutes,
    async stop() {
      await peer.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// ---- outside services for the plan ----

const H = 3600000;
// Hourly market prices from a day back to two days ahead (EUR/MWh): cheap at night, dear in the
// evening, one negative hour in the afternoon.
const prices = (now) => {
  const from = Math.floor(now / H) * H - 26 * H;
  const data = [];
  for (let t = from; t < from + 76 * H; t += H) {
    const hour = new Date(t).getUTCHours();
    const price = hour === 13 ? -20 : hour >= 0 && hour < 4 ? 30 : hour >= 16 && hour < 20 ? 260 : 110;
    data.push({ start_timestamp: t, end_timestamp: t + H, marketprice: price, unit: "Eur/MWh" });
  }
  return { object: "list", data, url: "/at/v1/marketdata" };
};
// Irradiance of three days in quarter hours: a bell around noon UTC.
const irradiance = (now) => {
  const from = Math.floor(now / 86400000) * 86400000;
  const time = [];
  const values = [];
  for (let t = from; t < from + 3 * 86400000; t += 900000) {
    const h = (t % 86400000) / H;
    time.push(t / 1000);
    values.push(Math.max(0, Math.round(800 * Math.cos(((h - 11) / 7) * Math.PI / 2) * 10) / 10));
  }
  return { minutely_15: { time, global_tilted_irradiance: values } };
};

// The stand-in's routes for a plan built near `now`: aWATTar prices and the Open-Meteo forecast
// (their queries hold the time, hence the prefix keys).
export const planServiceRoutes = (now) => ({
  "/v1/marketdata*": { body: JSON.stringify(prices(now)) },
  "/v1/forecast*": { body: JSON.stringify(irradiance(now)) },
});
// The box's environment that sends every outside service to the stand-in.
export const serviceEnv = (standIn) => {
  const env = { QLM_CA_FILE: standIn.ca };
  for (const k of ["AWATTAR_AT", "AWATTAR_DE", "OPEN_METEO", "OEMAG", "ENTSOE", "GEOSPHERE", "DWD", "DWD_OPENDATA", "GEOCODING", "NOMINATIM"]) env[`QLM_${k}_URL`] = standIn.url;
  return env;
};

// An "auth.json" for a box's data folder: the integrator's password, the access mode and the
// customer's password, as the box writes them (PBKDF2-SHA256, base64url, a short count).
export function authFile({ password, managed = false, customerEdit = false, customerPassword } = {}) {
  const cred = (pw) => {
    const salt = randomBytes(16);
    return { salt: salt.toString("base64url"), hash: pbkdf2Sync(pw, salt, 1000, 32, "sha256").toString("base64url"), iterations: 1000 };
  };
  const file = { ...cred(password), secret: randomBytes(32).toString("base64url"), managed, customer_edit: customerEdit };
  if (customerPassword) file.customer = cred(customerPassword);
  return file;
}
