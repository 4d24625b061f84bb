// The page's first load in headless Chromium against the box with the built-in devices' peers,
// and, when QLM_BOX_BEFORE names another build of the program (today's page, say), against that
// one in the same run, load for load in turn, so both see the same machine and load:
//  - the size of each language's page;
//  - the files the first load asks for besides the API;
//  - 20 loads of the German page as the integrator: DOMContentLoaded, the first contentful
//    paint and the first drawing of a state read (the mark "qlm-state-drawn");
//  - the machine's load average before and after.
//   QLM_BOX_BEFORE=/path/to/old/qlm-box node bench/web/load.mjs   (run by bench/web/web.sh)
import { loadavg } from "node:os";

import {
  authFile, pageUrl, planServiceRoutes, serviceEnv, startBox, startBrowser, startDevicePeers, startHttpsStandIn, withPage,
} from "../../tests/support/web/harness.mjs";
import { f1, spread } from "./figures.mjs";

const LOADS = 20;
const PW = "geheim-123";
const HOSTS = { inverter: "127.0.125.2", wallboxes: ["127.0.125.3"] };
const SERVICES = "127.0.125.5";
const CONFIG = {
  devices: [
    { id: "wr", template: "fronius-gen24", host: HOSTS.inverter, allow_control: false },
    { id: "wb", template: "mennekes-amtron-4you", host: HOSTS.wallboxes[0], allow_control: false },
  ],
  energy: { inverter: "wr", wallbox: "wb", params: { mode: "off" }, plan: { enabled: true, forecast: "open_meteo", capacity_wh: 10000 } },
  check_updates: false,
};
const LANGS = ["de", "en", "nl", "fr", "it", "es"];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => loadavg().map((x) => x.toFixed(2)).join(", ");

const services = await startHttpsStandIn(SERVICES, planServiceRoutes(Date.now()));
const peers = await startDevicePeers(HOSTS);
const newBox = (program) => startBox({ program, files: { "config.json": CONFIG, "auth.json": authFile({ password: PW }) }, env: serviceEnv(services) });
const boxes = [{ name: "this build", box: await newBox() }];
if (process.env.QLM_BOX_BEFORE) boxes.push({ name: `before (${process.env.QLM_BOX_BEFORE})`, box: await newBox(process.env.QLM_BOX_BEFORE) });
const browser = await startBrowser();
try {
  console.log(`load average at start: ${load()}`);
  for (const { name, box } of boxes) {
    for (let i = 0; i < 120; i++) {
      const st = (await box.api("api/state")).json;
      if (st.devices.every((d) => d.datapoints.some((p) => p.quality === "ok"))) break;
      await sleep(250);
    }
    const sizes = [];
    for (const lang of LANGS) sizes.push(`${lang} ${f1((await fetch(pageUrl(box, { lang }))).headers.get("content-length") / 1024)} KB`);
    console.log(`${name}: page sizes ${sizes.join(", ")} (goal: each at most 360 KB)`);
  }

  // Every box in a context of its own, signed in as the integrator; each load in a new page.
  const ends = [];
  const runs = await Promise.all(boxes.map(({ box }) => new Promise((ready, fail) => {
    ends.push(withPage(browser, box, {}, async (page, { context }) => {
      const r = await page.request.post(`${box.origin}/api/login`, { data: { password: PW } });
      if (r.status() !== 200) throw new Error(`login: ${r.status()}`);
      await new Promise((done) => ready({ box, context, done, dcl: [], fcp: [], state: [], files: null }));
    }).catch((e) => { fail(e); throw e; }));
  })));
  const once = async (run) => {
    const page = await run.context.newPage();
    const files = new Set();
    page.on("request", (r) => {
      const path = new URL(r.url()).pathname;
      if (!path.startsWith("/api/")) files.add(path);
    });
    await page.goto(pageUrl(run.box, { hash: "overview" }));
    // The paint's entry may come after the state's mark.
    await page.waitForFunction(() => performance.getEntriesByName("qlm-state-drawn").length > 0 && performance.getEntriesByName("first-contentful-paint").length > 0, null, { timeout: 15000 });
    const [dcl, fcp, state] = await page.evaluate(() => [
      performance.getEntriesByType("navigation")[0].domContentLoadedEventEnd,
      performance.getEntriesByName("first-contentful-paint")[0]?.startTime,
      performance.getEntriesByName("qlm-state-drawn")[0].startTime,
    ]);
    run.dcl.push(dcl);
    run.fcp.push(fcp);
    run.state.push(state);
    run.files ??= [...files].sort();
    await page.close();
  };
  // One warm-up load each, then the loads in turn.
  for (const run of runs) await once(run);
  for (const run of runs) Object.assign(run, { dcl: [], fcp: [], state: [] });
  for (let i = 0; i < LOADS; i++) for (const run of runs) await once(run);

  runs.forEach((run, k) => {
    console.log(`${boxes[k].name}, ${LOADS} loads of the German page as the integrator:`);
    console.log(`  files besides the API: ${run.files.join(", ")}`);
    for (const [label, xs, goal] of [["DOMContentLoaded", run.dcl, ""], ["first contentful paint", run.fcp, ""], ["first drawing of a state read", run.state, boxes.length > 1 && k === 0 ? " (goal: at most half the median before)" : ""]]) {
      const r = spread(xs);
      console.log(`  ${label}: min ${f1(r.min)} ms, median ${f1(r.median)} ms, p95 ${f1(r.p95)} ms, max ${f1(r.max)} ms${goal}`);
    }
    run.done();
  });
  await Promise.all(ends);
  if (runs.length > 1) {
    const m = (xs) => spread(xs).median;
    console.log(`first drawing of a state read: median ${f1(m(runs[0].state))} ms against ${f1(m(runs[1].state))} ms before = ${f1((100 * m(runs[0].state)) / m(runs[1].state))} %`);
  }
  console.log(`load average at the end: ${load()}`);
} finally {
  await browser.close();
  await Promise.all(boxes.map(({ box }) => box.close()));
  await peers.stop();
  await services.stop();
}
