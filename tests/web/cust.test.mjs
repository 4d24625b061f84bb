// The customer view against the running box, with the built-in inverter's and wallbox's peers
// on loopback; the test sets the powers at the peers: the picture, the wallbox, reserve and
// savings cards.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { after, before, test } from "node:test";

import { authFile, holdClock, pageUrl, startBrowser, startDevicePeers, withPage } from "../support/web/harness.mjs";
import { NB, PW, boxes, nextReads, setEnergy, site, untilState } from "./cust_support.mjs";

const INVERTER = "127.0.141.2";
const WALLBOX = "127.0.141.3";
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

const kw = (w) => (w / 1000).toLocaleString("de-AT", { minimumFractionDigits: 1, maximumFractionDigits: 1 }) + NB + "kW";

test("the picture keeps its element while the numbers change and is rebuilt once when the battery turns", async () => {
  const b = await box();
  peers.setFlow({ pv: 2000, load: 1000, bat: -1000 });
  await peers.setGrid(0);
  await untilState(b, "wr.pv_power", 2000);
  await withPage(browser, b, { clock: true }, async (page) => {
    await page.goto(pageUrl(b, { query: "kunde" }));
    const sun = (text) => page.waitForFunction((t) => document.querySelector("#cuFlow svg [data-v=sun]")?.textContent === t, text);
    await sun(kw(2000));
    await page.evaluate(() => {
      window.__svg = document.querySelector("#cuFlow svg");
      window.__builds = 0;
      new MutationObserver((list) => { window.__builds += list.filter((m) => [...m.addedNodes].some((n) => n.nodeName === "svg")).length; })
        .observe(document.querySelector("#cuFlow .flow"), { childList: true });
    });
    // Twenty state reads while the peer's PV power keeps changing within one strength class.
    const seen = new Set();
    for (let i = 1; i <= 20; i++) {
      peers.setFlow({ pv: 2000 + i * 50, load: 1000, bat: -1000 });
      await new Promise((r) => setTimeout(r, 1000));
      await Promise.all([page.waitForResponse((r) => r.url().endsWith("/api/state")), nextReads(page)]);
      await page.waitForTimeout(50);
      seen.add(await page.textContent("#cuFlow svg [data-v=sun]"));
    }
    assert.ok(seen.size >= 3, `the numbers changed: ${[...seen]}`);
    assert.deepEqual(await page.evaluate(() => [window.__svg === document.querySelector("#cuFlow svg"), window.__builds]), [true, 0]);
    // Charging to discharging: one rebuild, and none on the next read.
    peers.setFlow({ pv: 3000, load: 1000, bat: 1000 });
    await untilState(b, "wr.battery_power", 1000);
    await nextReads(page);
    await page.waitForFunction(() => document.querySelector("#cuFlow svg [data-l=bat]").textContent === "Speicher entlädt");
    await nextReads(page);
    await page.waitForTimeout(300);
    assert.deepEqual(await page.evaluate(() => [window.__svg === document.querySelector("#cuFlow svg"), window.__builds, document.querySelectorAll("#cuFlow .pt").length > 0]), [false, 1, true]);
  });
  await withPage(browser, b, { reducedMotion: "reduce" }, async (page) => {
    await page.goto(pageUrl(b, { query: "kunde" }));
    await page.waitForSelector("#cuFlow svg [data-edge=sun].on");
    assert.deepEqual(await page.evaluate(() => [document.querySelectorAll(".flow .pt").length, document.getAnimations().length]), [0, 0]);
  });
});

test("the wallbox card: fast charging on and off, hidden when the customer may not, refused when switched off meanwhile", async () => {
  const b = await box({ "auth.json": authFile({ password: PW }) });
  await b.login(PW);
  peers.setFlow({ pv: 500, load: 1000, bat: 0 });
  await peers.setCharge(0);
  await untilState(b, "wb.charge_power", 0);
  const refused = { expectConsole: [/status of 403/], clock: true };
  await withPage(browser, b, refused, async (page, { context }) => {
    // A guest: the customer view.
    await page.goto(pageUrl(b));
    await page.waitForSelector("#wbFast");
    assert.deepEqual([await page.textContent("#wbTitle"), await page.textContent("#wbFast"), await page.textContent("#wbState")], ["Wallbox", "Sofortladen (16 A)", "Fahrzeug lädt"]);
    await page.click("#wbFast");
    await page.waitForFunction(() => document.getElementById("wbFast")?.textContent === "Sofortladen beenden");
    assert.equal(await page.textContent("#wbTitle"), "Wallbox · Sofortladen");
    assert.equal((await b.api("api/energy")).json.config.params.mode, "fast");
    await page.click("#wbFast");
    await page.waitForFunction(() => document.getElementById("wbFast")?.textContent.startsWith("Sofortladen ("));

    // The integrator switches it off from a second context while this page's clock is held.
    await holdClock(page);
    const other = await context.browser().newContext();
    try {
      const r = await other.request.post(`${b.origin}/api/login`, { data: { password: PW } });
      assert.equal(r.status(), 200);
      const cfg = (await (await other.request.get(`${b.origin}/api/energy`)).json()).config;
      cfg.params.customer_fast = false;
      assert.equal((await other.request.put(`${b.origin}/api/energy`, { data: cfg })).status(), 200);
    } finally {
      await other.close();
    }
    await page.evaluate(() => {
      window.__texts = [];
      new MutationObserver(() => {
        const btn = document.getElementById("wbFast");
        if (btn) window.__texts.push(btn.textContent);
      }).observe(document.getElementById("cuWb"), { subtree: true, childList: true, characterData: true });
    });
    await page.click("#wbFast");
    // The refusal shows on the button; the energy data read after it hide the button.
    await page.waitForFunction(() => !document.getElementById("wbFast"));
    assert.ok((await page.evaluate(() => window.__texts)).includes("Sofortladen ist hier nicht freigegeben."));
  });
  // customer_fast false: no button in the customer view nor in the embedded view.
  for (const query of ["kunde", "embed"]) {
    await withPage(browser, b, {}, async (page) => {
      await page.goto(pageUrl(b, { query }));
      await page.waitForSelector("#wbTitle");
      assert.equal(await page.locator("#wbFast").count(), 0, query);
    });
  }
  await setEnergy(b, (c) => { c.params.customer_fast = true; });
});

test("the reserve card as a guest: a number is taken, a text sends nothing, a refusal shows below", async () => {
  const b = await box({ "auth.json": authFile({ password: PW }) });
  await b.login(PW);
  await setEnergy(b, (c) => { c.params.customer_reserve = true; });
  await withPage(browser, b, { expectConsole: [/status of 403/], clock: true }, async (page) => {
    const posts = [];
    page.on("request", (r) => { if (r.method() === "POST") posts.push(new URL(r.url()).pathname); });
    await page.goto(pageUrl(b));
    await page.waitForSelector("#resPct");
    assert.equal(await page.getAttribute("#resPct", "placeholder"), "10");
    await page.fill("#resPct", "30");
    await page.press("#resPct", "Enter");
    await page.waitForFunction(() => document.getElementById("resNow")?.textContent === "30 %");
    assert.equal((await b.api("api/energy")).json.config.plan.reserve_pct, 30);
    assert.deepEqual(posts, ["/api/battery/reserve"]);
    await page.fill("#resPct", "abc");
    await page.click("#resForm button");
    await page.waitForTimeout(300);
    assert.deepEqual(posts, ["/api/battery/reserve"]);

    // Switched off while the page's clock is held: no read redraws the card before the click.
    await holdClock(page);
    await setEnergy(b, (c) => { c.params.customer_reserve = false; });
    await page.fill("#resPct", "25,5");
    await page.click("#resForm button");
    await page.waitForFunction(() => !document.getElementById("resMsg")?.hidden);
    assert.deepEqual([await page.textContent("#resMsg"), await page.getAttribute("#resMsg", "class")], ["Die Reserve ist hier nicht freigegeben.", "msg err"]);
    assert.equal((await b.api("api/energy")).json.config.plan.reserve_pct, 30);
  });
});

// A history file with three earlier days of quarter rows (import 400 W, PV 1.2 kW, battery at
// rest), written with sqlite3 into the file of a box that ran once, before it starts again.
const historyFile = () => {
  const day = 24 * 3600e3;
  const midnight = new Date();
  midnight.setHours(0, 0, 0, 0);
  let sql = "CREATE TABLE IF NOT EXISTS quarter(id TEXT NOT NULL, ts INTEGER NOT NULL, sum REAL, min REAL, max REAL, n INTEGER, PRIMARY KEY(id, ts)) WITHOUT ROWID;BEGIN;";
  for (let t = midnight.getTime() - 3 * day; t < midnight.getTime(); t += 900000) {
    for (const [id, w] of [["wr.grid_power", 400], ["wr.pv_power", 1200], ["wr.battery_power", 0]]) sql += `INSERT INTO quarter VALUES('${id}',${t},${w * 15},${w},${w},15);`;
  }
  return sql + "COMMIT;";
};

test("the savings panel from three earlier days of history", async () => {
  const b = await box({ "config.json": { devices: DEVICES, energy: { inverter: "wr", plan: { buy: "fixed", feedin: "fixed" } } } });
  await b.stop();
  const made = spawnSync("/usr/bin/sqlite3", [`${b.data}/verlauf.db`, historyFile()], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  await b.start();
  let s;
  for (let i = 0; i < 100 && !(s && s.year && s.year.days >= 3); i++) {
    await new Promise((r) => setTimeout(r, 200));
    s = (await b.api("api/savings")).json;
  }
  assert.ok(s.year.days >= 3, JSON.stringify(s));
  const eur = (x) => x.toLocaleString("de-AT", { style: "currency", currency: "EUR" });
  const k0 = (x) => x.toLocaleString("de-AT", { maximumFractionDigits: 0 });
  const line = (label, p) => `${label}: Stromkosten ${eur(p.actual_eur)} statt ${eur(p.nopv_eur)} · ${k0(p.import_kwh)} kWh bezogen · ${k0(p.export_kwh)} kWh eingespeist · ${k0(p.pv_kwh)} kWh Sonnenstrom`;
  const [y, m, d] = s.first_day.split("-");
  const notes = [`Gerechnet aus den Messwerten seit ${d}.${m}.${y}.`, "Für ältere Tage mit den eingestellten Tarifen."];
  if (s.pending_days > 0) notes.push(`${s.pending_days} ältere Tage werden noch nachgerechnet.`);
  const MONTHS = ["Jänner", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober", "November", "Dezember"];
  await withPage(browser, b, {}, async (page) => {
    await page.goto(pageUrl(b, { query: "kunde" }));
    // The plan's share shows once the energy settings are read, which may come after the savings.
    await page.waitForSelector("#savQlm");
    const panel = () => page.evaluate(() => [document.getElementById("savTotal").textContent, document.getElementById("savQlm")?.textContent,
      document.getElementById("savLine").textContent, [...document.querySelectorAll(".savnotes li")].map((li) => li.textContent), !!document.querySelector(".savchart")]);
    if (s.month.days > 0) {
      assert.deepEqual(await panel(), [eur(Math.max(0, s.month.total_eur)), eur(s.month.quillmere_eur), line(`${MONTHS[s.month_label - 1]} ${s.year_label}`, s.month), notes, false]);
    }
    await page.click("[data-sav=year]");
    assert.deepEqual(await panel(), [eur(Math.max(0, s.year.total_eur)), eur(s.year.quillmere_eur), line(String(s.year_label), s.year), notes, s.months.length > 1]);
    assert.ok(/ [1-9]\d* kWh Sonnenstrom$/.test(await page.textContent("#savLine")), "PV of three days in whole kWh");
  });
});
