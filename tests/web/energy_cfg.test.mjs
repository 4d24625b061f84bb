// The energy settings editor against the running box: the inverter's peer on 127.0.129.2, a
// wallbox on 127.0.129.3, a second wallbox reporting a safe current of 16 A on 127.0.129.4,
// and the HTTPS stand-in for prices, forecast and place search on 127.0.129.5.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
  authFile, deviceImages, pageUrl, planServiceRoutes, serviceEnv, startBox, startBrowser, startDevicePeers, startHttpsStandIn, startModbusPeer, withPage,
} from "../support/web/harness.mjs";

const PW = "geheim-123";
const INVERTER = "127.0.129.2";
const WALLBOX = "127.0.129.3";
const SAFE16 = "127.0.129.4";
const SERVICES = "127.0.129.5";
const XSS = '<img src=x onerror="window.__xss=1">';

const place = (name, lat, lon, postcodes = []) => ({ name, latitude: lat, longitude: lon, country_code: "AT", country: "Österreich", admin1: "Oberösterreich", postcodes });
const routes = () => ({
  ...planServiceRoutes(Date.now()),
  // The first search answers slowly, the second at once.
  "/search?q=Linz*": { body: "[]", delay_ms: 2500 },
  "/v1/search?name=Linz*": { body: JSON.stringify({ results: [place("Linz", 48.306, 14.286, ["4020"])] }) },
  "/search?q=Graz*": { body: "[]" },
  "/v1/search?name=Graz*": { body: JSON.stringify({ results: [place("Graz", 47.0707, 15.4395, ["8010"]), place(XSS, 47.1, 15.5)] }) },
});

let browser;
let services;
const peers = [];
const boxes = [];
before(async () => {
  browser = await startBrowser();
  services = await startHttpsStandIn(SERVICES, routes());
  peers.push(await startDevicePeers({ inverter: INVERTER, wallboxes: [WALLBOX] }));
  const wb = (await deviceImages()).wallbox;
  wb.units["1"].holding["100"][31] = 16;
  peers.push(await startModbusPeer(SAFE16, wb));
});
after(async () => {
  await browser?.close();
  await Promise.all(boxes.map((b) => b.close()));
  await Promise.all(peers.map((p) => p.stop()));
  await services?.stop();
});

const DEVICES = [
  { id: "wr", template: "fronius-gen24", host: INVERTER, allow_control: false },
  { id: "wb", template: "mennekes-amtron-4you", host: WALLBOX, allow_control: false },
  { id: "wb2", template: "mennekes-amtron-4you", host: SAFE16, allow_control: false },
];
const box = async (energy = { inverter: "wr", wallbox: "wb", params: { mode: "pv", max_current_a: 20 }, plan: { forecast: "open_meteo" } }) => {
  const b = await startBox({ files: { "config.json": { devices: DEVICES, energy }, "auth.json": authFile({ password: PW }) }, env: serviceEnv(services) });
  boxes.push(b);
  await b.login(PW);
  return b;
};
const open = async (page, b, group, lang = "de") => {
  const r = await page.request.post(`${b.origin}/api/login`, { data: { password: PW } });
  assert.equal(r.status(), 200);
  await page.goto(pageUrl(b, { lang, hash: "energy" }));
  await page.click('[data-tabs="etab"] [data-tab="cfg"]');
  await page.waitForSelector("#cfgRows .cfrow");
  await page.click(`[data-cfg="${group}"]`);
};
// Until the page has drawn n more energy reads.
const energyReads = (page, n) => new Promise((resolve) => {
  let seen = 0;
  const f = (r) => {
    if (new URL(r.url()).pathname !== "/api/energy" || ++seen < n) return;
    page.off("requestfinished", f);
    setTimeout(resolve, 200);
  };
  page.on("requestfinished", f);
});
const saved = async (b) => (await b.api("api/energy")).json.config;

test("a value out of bounds: the box's message, the copy kept over three reads; a valid save keeps what the table does not write", async () => {
  const b = await box();
  for (const [lang, notSaved] of [["de", "Nicht übernommen – bitte den Wert korrigieren oder verwerfen."], ["en", "Not applied – please correct the value or discard."]]) {
    await withPage(browser, b, { expectConsole: [/status of 400/] }, async (page) => {
      await open(page, b, "wallbox", lang);
      await page.fill('[id="cf_start_delay_s"]', "99999");
      assert.equal(await page.isVisible("#saveBar"), true);
      await page.click("#cfgSave");
      await page.waitForSelector("#cfgErr:not([hidden])");
      const err = await page.textContent("#cfgErr");
      const direct = await b.api("api/energy", { method: "PUT", body: { ...(await saved(b)), params: { ...(await saved(b)).params, start_delay_s: 99999 } } });
      assert.equal(direct.status, 400);
      if (lang === "de") assert.equal(err, direct.json.error);
      else assert.notEqual(err, direct.json.error, "translated");
      assert.equal(await page.textContent("#saveMsg"), notSaved);
      await energyReads(page, 3);
      assert.equal(await page.inputValue('[id="cf_start_delay_s"]'), "99999");
      await page.fill('[id="cf_start_delay_s"]', "60");
      await page.click("#cfgSave");
      await page.waitForSelector("#saveBar", { state: "hidden" });
    });
  }
  const c = await saved(b);
  assert.equal(c.params.start_delay_s, 60);
  assert.equal(c.params.max_current_a, 20);
});

test("the copy follows the box until changed or while the focus is in the rows", async () => {
  const b = await box();
  await withPage(browser, b, {}, async (page) => {
    await open(page, b, "storage");
    // Unchanged: an outside change shows at the next read.
    await b.api("api/energy", { method: "PUT", body: { ...(await saved(b)), params: { ...(await saved(b)).params, battery_rest_w: 700 } } });
    await page.waitForFunction(() => document.getElementById("cf_battery_rest_w")?.value === "0,7", null, { timeout: 8000 });
    // The focus inside the rows holds the copy.
    await page.focus('[id="cf_battery_rest_w"]');
    await b.api("api/energy", { method: "PUT", body: { ...(await saved(b)), params: { ...(await saved(b)).params, battery_rest_w: 800 } } });
    await energyReads(page, 3);
    assert.equal(await page.inputValue('[id="cf_battery_rest_w"]'), "0,7");
    // A changed copy holds over three reads without the focus.
    await page.fill('[id="cf_battery_rest_w"]', "1,5");
    await page.click('section[data-page="energy"] h1');
    await energyReads(page, 3);
    assert.equal(await page.inputValue('[id="cf_battery_rest_w"]'), "1,5");
    await page.click("#cfgDiscard");
    assert.equal(await page.inputValue('[id="cf_battery_rest_w"]'), "0,8");
  });
});

test("choosing a wallbox saves at once with the other changes; the safe current note; a removed one let go", async () => {
  const b = await box();
  await withPage(browser, b, {}, async (page) => {
    await open(page, b, "wallbox");
    await page.click('[data-seg="mode"][data-v="fast"]');
    await page.selectOption('[id="cf_wallbox"]', "wb2");
    await page.waitForSelector("#saveBar", { state: "hidden" });
    // The rows follow the box once the focus has left them.
    await page.click('section[data-page="energy"] h1');
    const c = await saved(b);
    assert.deepEqual([c.wallbox, c.params.mode], ["wb2", "fast"]);
    await page.waitForFunction(() => document.querySelector("#cfgRows .callout")?.textContent.startsWith("Safe Current 16 A. Fällt die Box aus"), null, { timeout: 15000 });
    // The box lets go of a removed wallbox: the select follows.
    assert.equal((await b.api("api/devices/wb2", { method: "DELETE" })).status, 200);
    assert.equal((await saved(b)).wallbox, null);
    await page.waitForFunction(() => document.querySelector('[id="cf_wallbox"] option:checked')?.value === "", null, { timeout: 8000 });
  });
});

test("the permission switch shows the box's state after the change", async () => {
  const b = await box();
  await withPage(browser, b, {}, async (page) => {
    await open(page, b, "general");
    const sw = '[data-allow="inverter"]';
    assert.equal(await page.getAttribute(sw, "aria-checked"), "false");
    await page.click(sw);
    await page.waitForFunction((s) => document.querySelector(s)?.getAttribute("aria-checked") === "true", sw);
    assert.equal((await b.api("api/energy")).json.inverters[0].allow_control, true);
    assert.ok((await page.textContent("#cfgRows")).includes("freigegeben"));
  });
});

test("place search: only the newest list, a choice into the copy, short texts ignored, names as text", async () => {
  const b = await box();
  await withPage(browser, b, {}, async (page) => {
    let asked = 0;
    page.on("request", (r) => { if (r.url().includes("/api/geocode")) asked++; });
    await open(page, b, "site");
    await page.fill("#geoQ", "ab");
    await page.press("#geoQ", "Enter");
    await page.waitForTimeout(900);
    assert.equal(asked, 0);
    await page.fill("#geoQ", "Linz");
    await page.press("#geoQ", "Enter");
    await page.fill("#geoQ", "Graz");
    await page.press("#geoQ", "Enter");
    await page.waitForSelector("#geoRes [data-geo]");
    await page.waitForTimeout(3000);
    const names = await page.$$eval("#geoRes [data-geo] span", (l) => l.map((x) => x.textContent));
    assert.deepEqual(names, ["8010 Graz", XSS]);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await page.click('#geoRes [data-geo="0"]');
    assert.equal(await page.isVisible("#saveBar"), true);
    await page.click("#cfgSave");
    await page.waitForSelector("#saveBar", { state: "hidden" });
    const c = await saved(b);
    assert.deepEqual([c.plan.lat, c.plan.lon, c.plan.place], [47.071, 15.44, "8010 Graz, Österreich"]);
  });
});
