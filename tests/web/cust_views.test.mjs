// The customer lock, the overview, the embedded view and the customer's block table against the
// running box, with the built-in inverter's and wallbox's peers on loopback; the test sets the
// powers at the peers.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, test } from "node:test";

import { authFile, freePort, pageUrl, startBrowser, startDevicePeers, untilDrawn, withPage } from "../support/web/harness.mjs";
import { PW, boxes, nextReads, site, untilState } from "./cust_support.mjs";

const INVERTER = "127.0.143.2";
const WALLBOX = "127.0.143.3";
const { devices: DEVICES, box } = site(INVERTER, WALLBOX);

let browser, peers;
before(async () => {
  [browser, peers] = await Promise.all([startBrowser(), startDevicePeers({ inverter: INVERTER, wallboxes: [WALLBOX] })]);
});
after(async () => {
  await browser?.close();
  await Promise.all(boxes.map((b) => b.close()));
  await peers?.stop();
});

test("locking the box's own computer for the customer", async () => {
  const token = "T".repeat(40);
  const fresh = await box({}, { env: { QLM_APP_TOKEN: token } });
  const guarded = await box({ "auth.json": authFile({ password: PW }) }, { env: { QLM_APP_TOKEN: token } });
  const open = async (page, b) => {
    await page.goto(`${b.origin}/app-session?t=${token}&sl=de`);
    await untilDrawn(page);
    assert.equal(await page.evaluate(() => fetch("api/auth").then((r) => r.json()).then((a) => a.this_device)), true);
  };
  const view = (page) => page.evaluate(() => [document.getElementById("app").classList.contains("cust") ? "cust" : "int", localStorage.getItem("qlm-view")]);
  await withPage(browser, fresh, {}, async (page) => {
    await open(page, fresh);
    // Over the first-password dialog, the view switch as the integrator clicks it.
    await page.evaluate(() => document.querySelector('[data-view="cust"]').click());
    await page.waitForSelector("#lkPreview");
    assert.equal(await page.textContent("#layer h2"), "Zuerst ein Integrator-Kennwort festlegen");
    assert.equal(await page.locator("#lkGo").count(), 0);
    await page.click("#lkPreview");
    assert.deepEqual(await view(page), ["cust", "cust"]);
    assert.equal(await page.locator("#layer .dlg").count(), 0);
  });
  // The guarded box answers a read it refuses this page with 401: expected, no page error.
  await withPage(browser, guarded, { expectConsole: [/status of 401/] }, async (page) => {
    await open(page, guarded);
    await page.click('[data-view="cust"]');
    await page.waitForSelector("#lkGo");
    assert.equal(await page.textContent("#layer h2"), "Nur noch Kundenansicht an diesem Rechner?");
    await page.click("#lkGo");
    await page.waitForFunction(() => !document.querySelector("#layer .dlg") && localStorage.getItem("qlm-view"));
    assert.deepEqual(await view(page), ["cust", "cust"]);
    assert.equal((await guarded.api("api/auth")).json.managed, true);
    assert.equal(await page.isVisible("#viewSw"), false);
  });
});

test("the overview: the picture moved in and back and stored, the words at ±20 W, outside texts as text", async () => {
  const XSS = '<img src=x onerror="window.__xss=1">';
  const b = await box({ "auth.json": authFile({ password: PW }), "config.json": { devices: [...DEVICES, { id: XSS, template: "fronius-gen24", host: "127.0.143.9", allow_control: false }] } });
  peers.setFlow({ pv: 0, load: 1000, bat: 21 });
  await peers.setGrid(-21);
  await untilState(b, "wr.battery_power", 21);
  await withPage(browser, b, { clock: true }, async (page) => {
    const r = await page.request.post(`${b.origin}/api/login`, { data: { password: PW } });
    assert.equal(r.status(), 200);
    await page.goto(pageUrl(b, { hash: "overview" }));
    await page.waitForSelector("#ovKpis .kpi");
    const words = () => page.evaluate(() => [...document.querySelectorAll("#ovKpis .kpi")].map((k) => k.querySelector(".s").textContent).slice(2, 4));
    await page.waitForFunction(() => document.querySelectorAll("#ovKpis .kpi .s")[3]?.textContent === "Einspeisung");
    assert.deepEqual(await words(), ["entlädt 0,0 kW", "Einspeisung"]);
    peers.setFlow({ pv: 0, load: 1000, bat: -21 });
    await peers.setGrid(21);
    await untilState(b, "wr.battery_power", -21);
    await nextReads(page);
    await page.waitForFunction(() => document.querySelectorAll("#ovKpis .kpi .s")[3]?.textContent === "Bezug");
    assert.deepEqual(await words(), ["lädt 0,0 kW", "Bezug"]);
    peers.setFlow({ pv: 0, load: 1000, bat: 20 });
    await peers.setGrid(-20);
    await untilState(b, "wr.battery_power", 20);
    await nextReads(page);
    await page.waitForFunction(() => document.querySelectorAll("#ovKpis .kpi .s")[3]?.textContent === "ausgeglichen");
    assert.deepEqual(await words(), ["ruht", "ausgeglichen"]);

    // The device's id stands as text in the commissioning panel.
    const row = page.locator("#ovChecks .ovdev", { hasText: XSS });
    assert.equal(await row.count(), 1);
    assert.equal(await page.locator("#ovChecks img").count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    // "Grafik": the one picture moves into the overview, is stored, and goes back with "Text".
    const where = () => page.evaluate(() => [document.querySelectorAll(".flow").length, document.querySelector(".flow").parentElement.id]);
    assert.deepEqual(await where(), [1, "cuFlow"]);
    await page.click('[data-ov="graph"]');
    assert.deepEqual(await where(), [1, "ovFlow"]);
    assert.equal(await page.locator("#ovFlow svg.flowsvg").isVisible(), true);
    assert.equal(await page.textContent("#ovNow"), "Alles ruhig.");
    await page.reload();
    await page.waitForSelector("#ovFlow svg");
    assert.deepEqual(await where(), [1, "ovFlow"]);
    await page.click('[data-ov="text"]');
    assert.deepEqual(await where(), [1, "cuFlow"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("qlm-ovmode")), "text");
  });
});

// A page of another loopback origin that frames the box's embedded view.
const framing = async (src) => {
  const port = await freePort();
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html" });
    res.end(`<!doctype html><body style="background:#f00"><iframe id="f" src="${src}" width="600" height="400" style="border:0"></iframe></body>`);
  });
  await new Promise((r) => server.listen(port, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${port}/`, origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
};

test("the embedded view in a frame of another origin", async () => {
  const b = await box({ "auth.json": authFile({ password: PW }) });
  peers.setFlow({ pv: 3000, load: 1000, bat: -2000 });
  await peers.setCharge(0);
  await untilState(b, "wb.charge_power", 0);
  await untilState(b, "wr.pv_power", 3000);
  for (const [query, tabs] of [["embed&text=1&h=300", false], ["embed&text=1&h=300&tabs=1", true]]) {
    const host = await framing(pageUrl(b, { query }));
    try {
      await withPage(browser, b, { origins: [host.origin] }, async (page) => {
        await page.goto(host.url);
        const frame = page.frame({ url: (u) => u.search.includes("embed") });
        await frame.waitForSelector("#embFlow svg.flowsvg");
        await frame.waitForFunction(() => document.getElementById("embNow").textContent.startsWith("Das Haus"));
        const look = await frame.evaluate(() => {
          const shown = (el) => !!el && el.getClientRects().length > 0;
          const root = document.getElementById("embRoot");
          return {
            only: [...document.body.children].filter(shown).map((e) => e.id),
            bg: [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor],
            scheme: document.documentElement.style.colorScheme,
            compact: root.classList.contains("compact"),
            height: root.getBoundingClientRect().height,
            tabs: shown(document.getElementById("embTabs")),
            sentence: shown(document.getElementById("embNow")),
          };
        });
        assert.deepEqual(look, { only: ["embRoot"], bg: ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"], scheme: "normal", compact: true, height: 300, tabs, sentence: true });
        if (tabs) {
          await frame.click('#embTabs [data-cu="plan"]');
          await frame.waitForSelector("#embPlan #cuPlChart svg");
          assert.equal(await frame.isVisible("#embPlan #cuPlChart svg"), true);
          assert.equal(await frame.isVisible("#embFlow"), false);
          assert.equal(await frame.evaluate(() => localStorage.getItem("qlm-cu")), null);
          return;
        }
        // Fast charging from the frame, as a guest.
        await frame.click("#wbFast");
        await frame.waitForFunction(() => document.getElementById("wbFast")?.textContent === "Sofortladen beenden");
        assert.equal((await b.api("api/energy")).json.config.params.mode, "fast");
      });
    } finally {
      await host.close();
    }
  }
});

test("one open block row for the energy screen's table and the customer table", async () => {
  const b = await box({ "auth.json": authFile({ password: PW }) });
  await withPage(browser, b, {}, async (page) => {
    assert.equal((await page.request.post(`${b.origin}/api/login`, { data: { password: PW } })).status(), 200);
    await page.goto(pageUrl(b, { hash: "energy" }));
    await page.click('[data-tabs="etab"] [data-tab="plan"]');
    await page.click('#plBlocks tr[data-row="e0"]');
    await page.click('[data-view="cust"]');
    await page.click('[data-cu="plan"]');
    await page.click('#cuBlocks tr[data-row="c1"]');
    const open = () => page.evaluate(() => [...document.querySelectorAll("tr[data-row][aria-expanded=true]")].map((r) => r.id));
    assert.deepEqual(await open(), ["c1"]);
    await page.click('#cuBlocks tr[data-row="c1"]');
    assert.deepEqual(await open(), []);
  });
});
