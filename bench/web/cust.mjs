// The customer view's costs in headless Chromium against the box with the built-in devices'
// peers, whose PV and house powers change every 3 s within their strength classes: the customer
// view open for QLM_BENCH_MINUTES (10) with the energy-flow animation running, the same under
// reduced motion, and beside them the integrator's overview as the shell's benchmark opens it.
// Per run: the page's main-thread time per minute (script, layout, style, paint), the JS heap
// after the first and the last minute, and the count of picture rebuilds after the first.
//   node bench/web/cust.mjs   (run by bench/web/web.sh)
import { authFile, pageUrl, startBox, startBrowser, startDevicePeers, withPage } from "../../tests/support/web/harness.mjs";

const MINUTES = Number(process.env.QLM_BENCH_MINUTES || 10);
const PW = "geheim-123";
const HOSTS = { inverter: "127.0.125.2", wallboxes: ["127.0.125.3"] };
const CONFIG = {
  devices: [
    { id: "wr", template: "fronius-gen24", host: HOSTS.inverter, allow_control: false },
    { id: "wb", template: "mennekes-amtron-4you", host: HOSTS.wallboxes[0], allow_control: false },
  ],
  check_updates: false,
};
// No outside service is asked: their addresses point at a closed local port.
const CLOSED = "https://127.0.0.1:9";
const ENV = { QLM_ENTSOE_URL: CLOSED, QLM_AWATTAR_AT_URL: CLOSED, QLM_AWATTAR_DE_URL: CLOSED, QLM_OEMAG_URL: CLOSED };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const f1 = (x) => x.toFixed(1);

const peers = await startDevicePeers(HOSTS);
const box = await startBox({ files: { "config.json": CONFIG, "auth.json": authFile({ password: PW }) }, env: ENV });
const browser = await startBrowser();
// PV between 2.0 and 3.9 kW, the house between 0.8 and 1.4 kW: the same classes throughout.
let turning = true;
const turn = (async () => {
  for (let i = 0; turning; i++) {
    peers.setFlow({ pv: 2000 + ((i * 370) % 1900), load: 800 + ((i * 130) % 600), bat: -1000, grid: 0 });
    await sleep(3000);
  }
})();

const run = async (name, opts, url, signIn) => withPage(browser, box, opts, async (page, { context }) => {
  if (signIn) await page.request.post(`${box.origin}/api/login`, { data: { password: PW } });
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const heap = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    return (await metrics()).JSHeapUsedSize / 1048576;
  };
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByName("qlm-state-drawn").length > 0, null, { timeout: 15000 });
  await page.evaluate(() => {
    window.__builds = 0;
    const flow = document.querySelector(".flow");
    if (flow) new MutationObserver((l) => { window.__builds += l.filter((m) => [...m.addedNodes].some((n) => n.nodeName === "svg")).length; }).observe(flow, { childList: true });
  });
  await sleep(60000);
  const [heap1, m1, b1] = [await heap(), await metrics(), await page.evaluate(() => window.__builds)];
  await sleep((MINUTES - 1) * 60000);
  const [m2, b2, heap2] = [await metrics(), await page.evaluate(() => window.__builds), await heap()];
  const span = MINUTES - 1;
  const keys = ["ScriptDuration", "LayoutDuration", "RecalcStyleDuration", "TaskDuration"];
  const [script, layout, style, task] = keys.map((k) => ((m2[k] - m1[k]) / span) * 1000);
  console.log(`${name}, minutes 2 to ${MINUTES}:`);
  console.log(`  page main thread ${f1(task)} ms per minute in tasks (script ${f1(script)}, layout ${f1(layout)}, style ${f1(style)}) = ${(task / 600).toFixed(3)} % of one core`);
  console.log(`  JS heap ${f1(heap1)} MB after 1 minute, ${f1(heap2)} MB after ${MINUTES}: growth ${f1(heap2 - heap1)} MB (goal: under 2 MB)`);
  console.log(`  picture rebuilds after the first minute: ${b2} (in the first minute ${b1}) (goal: none)`);
});

try {
  for (let i = 0; i < 120; i++) {
    const st = (await box.api("api/state")).json;
    if (st.devices.every((d) => d.datapoints.some((p) => p.quality === "ok"))) break;
    await sleep(250);
  }
  await run("customer view, flow animation running", {}, pageUrl(box, { query: "kunde" }), false);
  await run("customer view, reduced motion", { reducedMotion: "reduce" }, pageUrl(box, { query: "kunde" }), false);
  await run("integrator's overview (as the shell's benchmark)", {}, pageUrl(box, { hash: "overview" }), true);
} finally {
  turning = false;
  await turn;
  await browser.close();
  await box.close();
  await peers.stop();
}
