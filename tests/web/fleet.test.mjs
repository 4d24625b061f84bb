// The company-car charging screen and the customer view's tab "Ladungen" against the running
// box with a "fleet.json" and a "fahrzeuge.json" written before the start: KPI cards, the table,
// the CSV download, the yearly rate, session edits (as a guest through the login dialog).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { authFile, fileFixture, pageUrl, withPage } from "../support/web/harness.mjs";

process.env.TZ = "Europe/Vienna";
const PW = "geheim-123";
const CUSTOMER_PW = "kunde-4567";
const XSS = '<img src=x onerror="window.__xss=1">';

// This month and the one before, in local time; sessions start a few minutes into this month.
const now = new Date();
const m0 = new Date(now.getFullYear(), now.getMonth(), 1).getTime();
const pad = (n) => String(n).padStart(2, "0");
const monthOf = (ms) => `${new Date(ms).getFullYear()}-${pad(new Date(ms).getMonth() + 1)}`;
const THIS = monthOf(m0);
const BEFORE = monthOf(m0 - 86400000);
const YEAR = String(now.getFullYear());
const MIN = 60000;

const cars = { vehicles: [{ id: "c1", name: "ID.4 <i>Firma</i>", source: "manual" }, { id: "c2", name: "Zoe", source: "manual" }] };
// A company session of 12.5 kWh, a private one of 8 kWh (its id needs encoding in a path), a
// running private one of 1.5 kWh, and one of the month before.
const SESSIONS = [
  { id: "s0", start: m0 - 86400000, end: m0 - 86400000 + 60 * MIN, energy_wh: 4000, company: false, note: "Vormonat", vehicle: "c2" },
  { id: "s1", start: m0 + 1 * MIN, end: m0 + 2 * MIN, energy_wh: 12500, company: true, note: "km 12000", vehicle: "c1" },
  { id: "s 2#b", start: m0 + 3 * MIN, end: m0 + 4 * MIN, energy_wh: 8000, company: false, note: XSS, vehicle: "c2" },
  { id: "s3", start: m0 + 5 * MIN, energy_wh: 1500, company: false, note: "", vehicle: null },
];
const fleet = (config = {}, sessions = SESSIONS) => ({
  config: { enabled: true, company_enabled: true, company_vehicles: ["c1"], default_vehicle: null, vehicle: "GU-123", employee: "Eva", employer: "Firma", rates: { [YEAR]: 30 }, ...config },
  sessions,
});
const files = (config, sessions, auth = authFile({ password: PW })) => ({ "fleet.json": fleet(config, sessions), "fahrzeuge.json": cars, "auth.json": auth });

const t = fileFixture();
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));
// The integrator's session in the page's context.
const signIn = async (page, b) => {
  const r = await page.request.post(`${b.origin}/api/login`, { data: { password: PW } });
  assert.equal(r.status(), 200, await r.text());
};
const session = async (b, id) => (await b.api(`api/fleet`)).json.sessions.find((s) => s.id === id);

test("company billing on: four KPI cards, the company column, outside texts as text, the CSV download, a session marked", async () => {
  const b = await t.box({ files: files() });
  await withPage(t.browser, b, {}, async (page) => {
    await signIn(page, b);
    await page.goto(pageUrl(b, { hash: "fleet" }));
    await page.waitForSelector("#flTop tbody tr[data-flrow]");
    assert.equal(await page.textContent("#flTop h1"), "Quillmere Fleet");
    assert.deepEqual(await texts(page, "#flTop .kpi .k"), ["Privat", "Dienstwagen", "Erstattung Dienstwagen", "Ladungen"]);
    assert.deepEqual(await texts(page, "#flTop .kpi .v"), ["9,5 kWh", "12,5 kWh", "3,75 €", "3"]);
    const month = new Date(m0).toLocaleDateString("de-AT", { month: "long", year: "numeric" });
    assert.deepEqual(await texts(page, "#flTop .kpi .s"), [month, month, "30,000 ct/kWh", "Aufzeichnung läuft"]);
    assert.deepEqual(await texts(page, "#flTop thead th"), ["Beginn", "Ende", "kWh", "Auto", "Dienstwagen", "Notiz"]);
    // Newest first; the running one with the chip; the company car marked in the car choice.
    assert.deepEqual(await page.$$eval("#flTop [data-flrow]", (rows) => rows.map((r) => r.dataset.flrow)), ["s3", "s 2#b", "s1"]);
    assert.equal(await page.textContent('#flTop [data-flrow="s3"] .chip'), "lädt");
    assert.equal(await page.textContent('#flTop [data-flrow="s1"] td:nth-child(3)'), "12,50");
    assert.deepEqual(await texts(page, '#flTop [data-flrow="s1"] select option'), ["–", "ID.4 <i>Firma</i> (Dienstwagen)", "Zoe"]);
    assert.equal(await page.inputValue('#flTop [data-flrow="s 2#b"] [data-flnote]'), XSS);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(await texts(page, "#flTop [data-flmonth] option"), [month, new Date(m0 - 86400000).toLocaleDateString("de-AT", { month: "long", year: "numeric" })]);

    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#flTop [data-flcsv]")]);
    assert.equal(download.suggestedFilename(), `Quillmere-Fleet-${THIS}.csv`);
    const csv = readFileSync(await download.path());
    assert.deepEqual([...csv.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    assert.ok(csv.toString("utf8").includes(`Quillmere Fleet – Ladungen zu Hause;${THIS}\n`), csv.toString("utf8"));

    // The company switch sends the opposite of its state, the car choice the id, the note its text.
    const sent = (path) => page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === path);
    const path = "/api/fleet/sessions/s%202%23b";
    let [req] = await Promise.all([sent(path), page.click('#flTop [data-flco="s 2#b"]')]);
    assert.deepEqual(req.postDataJSON(), { company: true });
    await page.waitForFunction(() => document.querySelector('#flTop [data-flco="s 2#b"]').getAttribute("aria-checked") === "true");
    assert.equal((await session(b, "s 2#b")).company, true);
    // The box marks a session whose car becomes a company car as company use.
    [req] = await Promise.all([sent("/api/fleet/sessions/s3"), page.selectOption('#flTop [data-flveh="s3"]', "c1")]);
    assert.deepEqual(req.postDataJSON(), { vehicle: "c1" });
    [req] = await Promise.all([sent("/api/fleet/sessions/s1"), page.fill('#flTop [data-flrow="s1"] [data-flnote]', "km 12345").then(() => page.press('#flTop [data-flrow="s1"] [data-flnote]', "Tab"))]);
    assert.deepEqual(req.postDataJSON(), { note: "km 12345" });
    await page.waitForFunction(() => document.querySelector("#flTop .kpi .v").textContent === "0,0 kWh");
    assert.deepEqual(await texts(page, "#flTop .kpi .v"), ["0,0 kWh", "22,0 kWh", "6,60 €", "3"]);
    assert.deepEqual([(await session(b, "s3")).vehicle, (await session(b, "s1")).note], ["c1", "km 12345"]);
  });
});

test("company billing off: three KPI cards, no CSV link, no company column, the empty month spans all columns", async () => {
  const b = await t.box({ files: files({ company_enabled: false }, SESSIONS.slice(0, 1)) });
  await withPage(t.browser, b, {}, async (page) => {
    await signIn(page, b);
    await page.goto(pageUrl(b, { hash: "fleet" }));
    await page.waitForSelector("#flTop tbody td[colspan]");
    assert.deepEqual(await texts(page, "#flTop .kpi .k"), ["Geladen", "Ladungen", "Je Ladung"]);
    assert.deepEqual(await texts(page, "#flTop .kpi .v"), ["0,0 kWh", "0", "–"]);
    assert.equal(await page.isHidden("#flTop [data-flcsv]"), true);
    assert.deepEqual(await texts(page, "#flTop thead th"), ["Beginn", "Ende", "kWh", "Auto", "Notiz"]);
    assert.deepEqual([await page.getAttribute("#flTop tbody td", "colspan"), await page.textContent("#flTop tbody td")], ["5", "In diesem Monat noch keine Ladung."]);
    // The month before, read at once on its choice and kept for later reads.
    await page.selectOption("#flTop [data-flmonth]", BEFORE);
    await page.waitForSelector('#flTop [data-flrow="s0"]');
    assert.deepEqual(await texts(page, "#flTop .kpi .v"), ["4,0 kWh", "1", "4,0 kWh"]);
    assert.equal(await page.isHidden("#flSet #flVeh"), true);
  });
});

test("the yearly rate: the official one, an own rate typed with a comma, emptied back to none", async () => {
  const b = await t.box({ files: files({ rates: {} }) });
  await withPage(t.browser, b, {}, async (page) => {
    await signIn(page, b);
    await page.goto(pageUrl(b, { hash: "fleet" }));
    await page.waitForSelector("#flOwn");
    assert.equal(await page.textContent("#flRateOff"), "32,806 ct/kWh");
    await page.click("#flOwn");
    assert.equal(await page.evaluate(() => document.activeElement.id), "flRate");
    assert.equal(await page.textContent("#flRateWarn"), "Weicht vom amtlichen Satz ab. Nur eintragen, wenn der Arbeitgeber schriftlich einen anderen Satz vereinbart hat.");
    await page.fill("#flRate", "0,25");
    await page.fill("#flEmr", `  ${XSS} `);
    const put = () => page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith("/api/fleet/config"));
    let [req] = await Promise.all([put(), page.click("#flSave")]);
    assert.equal(req.postDataJSON().rates[YEAR], 0.25);
    assert.equal(req.postDataJSON().employer, XSS);
    await page.waitForFunction(() => document.getElementById("flMsg")?.textContent === "Gespeichert.");
    await page.waitForFunction(() => document.getElementById("flRate")?.value === "0,25");
    assert.equal(await page.inputValue("#flEmr"), XSS);
    await page.fill("#flRate", "");
    [req] = await Promise.all([put(), page.click("#flSave")]);
    assert.deepEqual(req.postDataJSON().rates, {});
    await page.waitForSelector("#flOwn");
    assert.deepEqual((await b.api("api/fleet")).json.config.rates, {});
    assert.equal(await page.evaluate(() => window.__xss), undefined);
  });
});

test("the customer tab: a guest's session edit asks for the login and is saved after the customer's login; hidden when recording stops", async () => {
  const b = await t.box({ files: files({}, SESSIONS, authFile({ password: PW, managed: true, customerPassword: CUSTOMER_PW })) });
  await withPage(t.browser, b, { clock: true, expectConsole: [/status of 401/] }, async (page) => {
    await page.goto(pageUrl(b));
    await page.click('.cutabs [data-cu="fleet"]');
    await page.waitForSelector('#cuFleet [data-flco="s1"]');
    assert.equal(await page.isVisible('#cuFleet [data-flcsv]'), true);
    await page.click('#cuFleet [data-flco="s1"]');
    await page.waitForSelector("#lgPw");
    assert.equal((await session(b, "s1")).company, true);
    await page.fill("#lgPw", CUSTOMER_PW);
    await page.press("#lgPw", "Enter");
    await page.waitForFunction(() => !document.querySelector("#layer .dlg"));
    await page.click('#cuFleet [data-flco="s1"]');
    await page.waitForFunction(() => document.querySelector('#cuFleet [data-flco="s1"]').getAttribute("aria-checked") === "false");
    assert.equal((await session(b, "s1")).company, false);

    // Recording switched off: at the next read the tab goes and the open one falls back to "Jetzt".
    await b.login(PW);
    const cfg = (await b.api("api/fleet")).json.config;
    assert.equal((await b.api("api/fleet/config", { method: "PUT", body: { ...cfg, enabled: false } })).status, 200);
    await page.clock.runFor(10000);
    await page.waitForFunction(() => document.querySelector('.cutabs [data-cu="fleet"]').hidden);
    assert.equal(await page.getAttribute('.cutabs [data-cu="home"]', "aria-pressed"), "true");
    assert.equal(await page.isHidden("#cuFleet"), true);
  });
});
