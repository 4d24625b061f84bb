// The page shell's costs in headless Chromium against the box with the built-in devices' peers:
//  - first paint: 20 loads of the German page as the integrator, the first contentful paint
//    and the first drawing of a state read (the mark "qlm-state-drawn");
//  - poll cost: the integrator's overview, then the energy screen's plan tab (a 36-hour plan of
//    144 quarters from prices and a forecast of the HTTPS stand-in), each open for
//    QLM_BENCH_MINUTES (10): requests and bytes per minute, the page's main-thread time per
//    minute (script, layout, style), the JS heap after the first and the last minute, and the
//    box's CPU time per minute beside a second box with the same devices and no page.
//   node bench/web/shell.mjs   (run by bench/web/web.sh)
import { readFileSync } from "node:fs";

import {
  authFile, pageUrl, planServiceRoutes, serviceEnv, startBox, startBrowser, startDevicePeers, startHttpsStandIn, withPage,
} from "../../tests/support/web/harness.mjs";
import { f1, spread } from "./figures.mjs";

const MINUTES = Number(process.env.QLM_BENCH_MINUTES || 10);
const PW = "geheim-123";
const HOSTS = { inverter: "127.0.124.2", wallboxes: ["127.0.124.3", "127.0.124.4"] };
const SERVICES = "127.0.124.5";
const CONFIG = {
  devices: [
    { id: "wr", template: "fronius-gen24", host: HOSTS.inverter, allow_control: false },
    { id: "wb", template: "mennekes-amtron-4you", host: HOSTS.wallboxes[0], allow_control: false },
    { id: "wb2", template: "mennekes-amtron-professional", host: HOSTS.wallboxes[1], allow_control: false },
  ],
  energy: { inverter: "wr", wallbox: "wb", params: { mode: "off" }, plan: { enabled: true, forecast: "open_meteo", capacity_wh: 10000 } },
};
// The outside services are the HTTPS stand-in on loopback.
const services = await startHttpsStandIn(SERVICES, planServiceRoutes(Date.now()));
const newBox = () => startBox({ files: { "config.json": { ...CONFIG, check_updates: false }, "auth.json": authFile({ password: PW }) }, env: serviceEnv(services) });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const line = (name, xs, unit, goal) => {
  const r = spread(xs);
  console.log(`${name}: min ${f1(r.min)} ${unit}, median ${f1(r.median)} ${unit}, p95 ${f1(r.p95)} ${unit}, max ${f1(r.max)} ${unit} (goal: ${goal})`);
};
// The process's CPU time (user and system) in seconds.
const TICKS = 100;
const cpu = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(f[11]) + Number(f[12])) / TICKS;
};
const signIn = async (page, box) => {
  const r = await page.request.post(`${box.origin}/api/login`, { data: { password: PW } });
  if (r.status() !== 200) throw new Error(`login: ${r.status()}`);
};
const drawn = (page) => page.waitForFunction(() => performance.getEntriesByName("qlm-state-drawn").length > 0, null, { timeout: 15000 });

const peers = await startDevicePeers(HOSTS);
const [box, bare, browser] = await Promise.all([newBox(), newBox(), startBrowser()]);
try {
  // Until the devices have their values.
  for (let i = 0; i < 120; i++) {
    const st = (await box.api("api/state")).json;
    if (st.devices.every((d) => d.datapoints.some((p) => p.quality === "ok"))) break;
    await sleep(250);
  }

  await withPage(browser, box, {}, async (first, { context }) => {
    await signIn(first, box);
    const fcp = [];
    const state = [];
    // Each load in a page of its own: nothing of the last load's script is kept.
    for (let i = 0; i < 20; i++) {
      const page = await context.newPage();
      await page.goto(pageUrl(box, { hash: "overview" }));
      await drawn(page);
      const [paint, mark] = await page.evaluate(() => [
        performance.getEntriesByName("first-contentful-paint")[0]?.startTime,
        performance.getEntriesByName("qlm-state-drawn")[0].startTime,
      ]);
      fcp.push(paint);
      state.push(mark);
      await page.close();
    }
    line("first contentful paint, 20 loads", fcp, "ms", "median under 250 ms");
    line("first drawing of a state read, 20 loads", state, "ms", "median under 500 ms");
  });

  // One view open for the minutes: its hash and, once drawn, what it still needs.
  const pollCost = (name, hash, ready) => withPage(browser, box, {}, async (page, { context }) => {
    await signIn(page, box);
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
    const heap = async () => {
      await cdp.send("HeapProfiler.collectGarbage");
      return (await metrics()).JSHeapUsedSize / 1048576;
    };
    let requests = 0;
    let bytes = 0;
    page.on("requestfinished", async (r) => {
      requests++;
      try {
        const s = await r.sizes();
        bytes += s.responseBodySize + s.responseHeadersSize + s.requestBodySize + s.requestHeadersSize;
      } catch {
        // the page went on
      }
    });
    await page.goto(pageUrl(box, { hash }));
    await drawn(page);
    await ready(page);
    await sleep(60000);
    const heap1 = await heap();
    const m1 = await metrics();
    const [req1, bytes1] = [requests, bytes];
    const [box1, bare1] = [cpu(box.proc.pid), cpu(bare.proc.pid)];
    await sleep((MINUTES - 1) * 60000);
    const m2 = await metrics();
    const [box2, bare2] = [cpu(box.proc.pid), cpu(bare.proc.pid)];
    const [req2, bytes2] = [requests, bytes];
    const heap2 = await heap();
    const span = MINUTES - 1;
    const main = ["ScriptDuration", "LayoutDuration", "RecalcStyleDuration"].map((k) => ((m2[k] - m1[k]) / span) * 1000);
    const mainAll = main.reduce((a, b) => a + b, 0);
    const boxMs = ((box2 - box1) / span) * 1000;
    const bareMs = ((bare2 - bare1) / span) * 1000;
    console.log(`poll cost over minutes 2 to ${MINUTES} of ${name}:`);
    console.log(`  requests ${f1((req2 - req1) / span)} per minute, ${f1((bytes2 - bytes1) / span / 1024)} kB per minute`);
    console.log(`  page main thread ${f1(mainAll)} ms per minute (script ${f1(main[0])}, layout ${f1(main[1])}, style ${f1(main[2])}) = ${(mainAll / 600).toFixed(3)} % of one core (goal: under 1 %)`);
    console.log(`  JS heap ${f1(heap1)} MB after 1 minute, ${f1(heap2)} MB after ${MINUTES}: growth ${f1(heap2 - heap1)} MB (goal: under 2 MB)`);
    console.log(`  box CPU ${f1(boxMs)} ms per minute with the page, ${f1(bareMs)} ms without: the page costs ${((boxMs - bareMs) / 600).toFixed(3)} % of one core (goal: under 0.5 %)`);
  });
  await pollCost("the integrator's overview", "overview", async () => {});
  // The plan tab with the plan drawn: 144 bars.
  await pollCost("the energy screen's plan tab", "energy", async (page) => {
    await page.click('[data-tabs="etab"] [data-tab="plan"]');
    await page.waitForFunction(() => document.querySelectorAll("#plChart rect").length === 144, null, { timeout: 60000 });
  });
} finally {
  await browser.close();
  await Promise.all([box.close(), bare.close()]);
  await peers.stop();
  await services.stop();
}
