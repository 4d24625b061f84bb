// The energy settings editor against the running box: the inverter's peer on 127.0.129.2, a
// wallbox on 127.0.129.3, a second wallbox reporting a safe current of 16 A on 127.0.129.4,
// and the HTTPS stand-in for prices (aWATTar, ENTSO-E), the OeMAG price, forecast and place
// search on 127.0.129.5.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
  authFile, deviceImages, pageUrl, planServiceRoutes, serviceEnv, startBox, startBrowser, startDevicePeers, startHttpsStandIn, startModbusPeer, withPage,
} from "../support/web/harness.mjs";

const PW = "geheim-123";
const CPW = "kunde-4567";
const INVERTER = "127.0.129.2";
const WALLBOX = "127.0.129.3";
const SAFE16 = "127.0.129.4";
const SERVICES = "127.0.129.5";
const XSS = '<img src=x onerror="window.__xss=1">';

// An ENTSO-E price document of one hour, 14 Nov 2023 22:00 to 23:00 UTC.
const ENTSOE_PRICES = "<Publication_MarketDocument><TimeSeries><Period><timeInterval><start>2023-11-14T22:00Z</start>"
  + "<end>2023-11-14T23:00Z</end></timeInterval><resolution>PT60M</resolution><Point><position>1</position>"
  + "<price.amount>95.5</price.amount></Point></Period></TimeSeries></Publication_MarketDocument>";
const place = (name, lat, lon, postcodes = []) => ({ name, latitude: lat, longitude: lon, country_code: "AT", country: "Österreich", admin1: "Oberösterreich", postcodes });
const routes = () => ({
  ...planServiceRoutes(Date.now()),
  // The first search answers slowly, the second at once.
  "/search?q=Linz*": { body: "[]", delay_ms: 2500 },
  "/v1/search?name=Linz*": { body: JSON.stringify({ results: [place("Linz", 48.306, 14.286, ["4020"])] }) },
  "/search?q=Graz*": { body: "[]" },
  "/v1/search?name=Graz*": { body: JSON.stringify({ results: [place("Graz", 47.0707, 15.4395, ["8010"]), place(XSS, 47.1, 15.5)] }) },
  // ENTSO-E takes one access key and refuses another.
  "/api?securityToken=gut-123*": { body: ENTSOE_PRICES, content_type: "application/xml" },
  "/api?securityToken=falsch-1*": { status: 401, body: "Unauthorized", content_type: "text/plain" },
  "/marktpreis": { body: "<table><tbody><tr><td>Oktober 2026</td><td>6,5 ct/kWh</td></tr><tr><td>November 2026</td><td>7,654 ct/kWh</td></tr></tbody></table>", content_type: "text/html" },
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
const ENERGY = { inverter: "wr", wallbox: "wb", params: { mode: "pv", max_current_a: 20 }, plan: { forecast: "open_meteo" } };
// auth: the login file's access mode (a customer's password and edit right).
const box = async (energy = ENERGY, { devices = DEVICES, auth = {} } = {}) => {
  const b = await startBox({ files: { "config.json": { devices, energy }, "auth.json": authFile({ password: PW, ...auth }) }, env: serviceEnv(services) });
  boxes.push(b);
  await b.login(PW);
  return b;
};
const open = async (page, b, group, lang = "de", password = PW) => {
  const r = await page.request.post(`${b.origin}/api/login`, { data: { password } });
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

test("place search: only the newest list, a choice into the copy, short texts ignored, names as text, the box gone", async () => {
  const b = await box();
  await withPage(browser, b, { expectConsole: [/ERR_CONNECTION_REFUSED/] }, async (page) => {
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
    // The box ended: the search says so.
    await b.stop();
    await page.fill("#geoQ", "Wels");
    await page.press("#geoQ", "Enter");
    await page.waitForSelector("#geoRes .msg.err");
    assert.equal(await page.textContent("#geoRes .msg.err"), "Ortssuche nicht erreichbar.");
  });
});

test("feed-in OeMAG: the fetched price in place of the field, the stored fixed value kept", async () => {
  const b = await box({ ...ENERGY, plan: { forecast: "open_meteo", buy: "spot", price_source: "awattar", feedin: "oemag", feedin_ct: 8 } });
  await withPage(browser, b, {}, async (page) => {
    await open(page, b, "tariff");
    const feedin = () => page.evaluate(() => {
      const row = [...document.querySelectorAll("#cfgRows .cfrow")].find((r) => r.querySelector(".l").textContent.startsWith("Vergütung (fix)"));
      return { remark: row.querySelector(".l small")?.textContent, bold: row.querySelector(".c b")?.textContent ?? null, field: !!row.querySelector(".c input"), changed: !!row.querySelector(".chg") };
    });
    await page.waitForFunction(() => document.getElementById("cfgRows").textContent.includes("OeMAG November"), null, { timeout: 30000 });
    assert.deepEqual(await feedin(), { remark: "OeMAG November 2026", bold: "7,654 ct/kWh", field: false, changed: false });
    // Another value saved: the fixed feed-in price travels back as stored.
    await page.fill('[id="cf_plan.surcharge_ct"]', "1,5");
    await page.click("#cfgSave");
    await page.waitForSelector("#saveBar", { state: "hidden" });
    const c = await saved(b);
    assert.deepEqual([c.plan.feedin, c.plan.feedin_ct, c.plan.surcharge_ct], ["oemag", 8, 1.5]);
  });
});

test("the ENTSO-E access key: refused with the box's message, accepted with zone and time, removed", async () => {
  const b = await box({ ...ENERGY, plan: { forecast: "open_meteo", buy: "spot", price_source: "entsoe", zone: "DE-LU" } });
  const submit = async (page, token) => {
    await page.fill("#entTok", token);
    await page.click('#entForm [type="submit"]');
    // Until the box has answered: past the line shown while it checks.
    await page.waitForFunction(() => !["", "Prüfe bei ENTSO-E …", "Checking with ENTSO-E …"].includes(document.getElementById("entMsg")?.textContent ?? ""));
    return page.textContent("#entMsg");
  };
  for (const [lang, refusal] of [
    ["de", "ENTSO-E lehnt den Zugangsschlüssel ab (ungültig oder nicht freigeschaltet)."],
    ["en", "ENTSO-E refuses the access key (invalid or not activated)."],
  ]) {
    await withPage(browser, b, { expectConsole: [/status of 400/] }, async (page) => {
      await open(page, b, "tariff", lang);
      assert.equal(await submit(page, "falsch-1"), refusal);
      assert.equal(await page.isVisible("#entForm"), true);
    });
  }
  await withPage(browser, b, {}, async (page) => {
    await open(page, b, "tariff");
    assert.ok((await page.textContent("#cfgRows")).includes("Zugangsschlüssel fehlt"));
    // The prices end 15 Nov 2023 00:00 in Vienna, a Wednesday.
    assert.equal(await submit(page, "gut-123"), "Zugangsschlüssel gilt. Preise für DE-LU bis Mi., 00:00 geladen.");
    assert.equal(await page.textContent("#cfgRows .chip.ok"), "✓ Zugangsschlüssel hinterlegt");
    assert.equal(await page.isVisible("#entForm"), false);
    assert.equal((await b.api("api/energy")).json.entsoe.token, true);
    await page.click("#entRemove");
    await page.waitForFunction(() => document.getElementById("entMsg")?.textContent === "Zugangsschlüssel entfernt.");
    assert.equal(await page.isVisible("#entForm"), true);
    assert.equal((await b.api("api/energy")).json.entsoe.token, false);
  });
});

test("a customer with the edit right: settings saved; the permission switch refused with the login dialog", async () => {
  const b = await box(ENERGY, { auth: { managed: true, customerEdit: true, customerPassword: CPW } });
  await withPage(browser, b, { expectConsole: [/status of 401/] }, async (page) => {
    await open(page, b, "wallbox", "de", CPW);
    await page.fill('[id="cf_start_delay_s"]', "90");
    await page.click("#cfgSave");
    await page.waitForSelector("#saveBar", { state: "hidden" });
    const sw = '[data-allow="wallbox"]';
    await page.click(sw);
    await page.waitForSelector("#lgPw");
    await page.waitForSelector("#cfgErr:not([hidden])");
    assert.equal(await page.textContent("#cfgErr"), "Das darf nur Ihr Integrator ändern.");
    assert.equal(await page.getAttribute(sw, "aria-checked"), "false");
  });
  const e = (await b.api("api/energy")).json;
  assert.equal(e.config.params.start_delay_s, 90);
  assert.equal(e.wallboxes.find((w) => w.id === "wb").allow_control, false);
});

test("devices: one found by the search set up from the editor into the copy; a chosen one that is gone", async () => {
  const b = await box({ ...ENERGY, inverter: null, wallbox: "weg" }, { devices: DEVICES.slice(1) });
  await withPage(browser, b, {}, async (page) => {
    await open(page, b, "wallbox");
    assert.equal(await page.textContent('[id="cf_wallbox"] option:checked'), "weg – Gerät fehlt");
    assert.ok((await page.textContent("#cfgRows")).includes("Gerät fehlt unter Geräte – neu einrichten"));
    // The devices screen's search finds the inverter's peer, not yet set up.
    await page.click('[data-go="devices"]');
    await page.fill("#hosts", INVERTER);
    await page.click("#searchBtn");
    await page.waitForFunction(() => document.getElementById("searchBtn").textContent === "Suchen", null, { timeout: 30000 });
    await page.click('[data-go="energy"]');
    await page.click('[data-tabs="etab"] [data-tab="cfg"]');
    await page.click('[data-cfg="general"]');
    const found = `#cfgRows [data-addsel][data-host="${INVERTER}"]`;
    await page.waitForSelector(found);
    assert.equal(await page.inputValue(`#cfgRows select[data-tplfor="${INVERTER}"]`), "fronius-gen24");
    await page.click(found);
    await page.waitForFunction(() => document.querySelector('[id="cf_inverter"] option:checked')?.value, null, { timeout: 15000 });
    const id = await page.inputValue('[id="cf_inverter"]');
    assert.ok((await b.api("api/state")).json.devices.some((d) => d.id === id && d.host === INVERTER));
    assert.equal(await page.isVisible("#saveBar"), true);
  });
});
