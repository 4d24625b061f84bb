// The energy screen, the plan views and the decision log against the running box: the
// inverter's peer on 127.0.128.2, a wallbox on 127.0.128.3, a wallbox that refuses its limit
// register on 127.0.128.4, and the HTTPS stand-in for prices and the PV forecast on 127.0.128.5.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
  authFile, deviceImages, pageUrl, planServiceRoutes, serviceEnv, startBox, startBrowser, startDevicePeers, startHttpsStandIn, startModbusPeer, withPage,
} from "../support/web/harness.mjs";

const PW = "geheim-123";
const INVERTER = "127.0.128.2";
const WALLBOX = "127.0.128.3";
const REFUSING = "127.0.128.4";
const SERVICES = "127.0.128.5";

// The wallbox's image with its limit register (2002) left out: the peer answers a write to it
// with an exception.
const refusingImage = (wallbox) => {
  const regs = wallbox.units["1"].holding["100"];
  return { units: { 1: { holding: { 100: regs.slice(0, 1902), 2003: regs.slice(1903) } } } };
};

let browser;
let services;
const peers = [];
const boxes = [];
before(async () => {
  browser = await startBrowser();
  const now = Date.now();
  services = await startHttpsStandIn(SERVICES, planServiceRoutes(now));
  peers.push(await startDevicePeers({ inverter: INVERTER, wallboxes: [WALLBOX] }));
  peers.push(await startModbusPeer(REFUSING, refusingImage((await deviceImages()).wallbox)));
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
  { id: "wb2", template: "mennekes-amtron-4you", host: REFUSING, allow_control: false },
];
const ENERGY = {
  inverter: "wr", wallbox: "wb", params: { mode: "off" },
  plan: { enabled: true, forecast: "open_meteo", capacity_wh: 10000 }, soc_view: "real",
};
const box = async (energy = ENERGY) => {
  const b = await startBox({
    files: { "config.json": { devices: DEVICES, energy }, "auth.json": authFile({ password: PW }) },
    env: serviceEnv(services),
  });
  boxes.push(b);
  await b.login(PW);
  return b;
};
const signIn = async (page, b) => {
  const r = await page.request.post(`${b.origin}/api/login`, { data: { password: PW } });
  assert.equal(r.status(), 200, await r.text());
};
const until = async (what, f, ms = 30000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms / 1000} s`);
    await new Promise((r) => setTimeout(r, 250));
  }
};
const energyNow = async (b) => (await b.api("api/energy")).json;
const putEnergy = async (b, change) => {
  const cfg = structuredClone((await energyNow(b)).config);
  change(cfg);
  const r = await b.api("api/energy", { method: "PUT", body: cfg });
  assert.equal(r.status, 200, r.text);
};
const allow = async (b, id, on) => {
  const r = await b.api(`api/devices/${id}/allow_control`, { method: "POST", body: { allow: on } });
  assert.equal(r.status, 200, r.text);
};
const text = (page, sel) => page.textContent(sel);

test("the function's state from the box's settings and permissions: chip, line below and navigation dot", async () => {
  const b = await box();
  await withPage(browser, b, {}, async (page) => {
    await signIn(page, b);
    await page.goto(pageUrl(b, { hash: "energy" }));
    const rows = [
      [async () => putEnergy(b, (c) => { c.params.mode = "off"; c.plan.enabled = false; }), "Aus", "Ausgeschaltet.", true],
      [async () => putEnergy(b, (c) => { c.params.mode = "pv"; }), "Vorschau", "Rechnet mit, steuert noch nicht.", false],
      [async () => { await putEnergy(b, (c) => { c.params.mode = "off"; c.plan.enabled = true; }); await allow(b, "wr", true); }, "Aktiv", "Steuert die freigegebenen Geräte.", false],
    ];
    for (const [change, chip, sub, dotHidden] of rows) {
      await change();
      await page.waitForFunction((t) => document.getElementById("enStatus").textContent.trim() === t, chip, { timeout: 8000 });
      assert.equal(await text(page, "#enSub"), sub);
      assert.equal(await page.isHidden("#dotEnergy"), dotHidden, chip);
    }
    assert.equal(await page.getAttribute("#dotEnergy", "class"), "dot ok");
  });
});

// Until the page has drawn n more answers of a route.
const reads = (page, route, n = 1) => new Promise((resolve) => {
  let seen = 0;
  const f = (r) => {
    if (new URL(r.url()).pathname !== route || ++seen < n) return;
    page.off("requestfinished", f);
    setTimeout(resolve, 200);
  };
  page.on("requestfinished", f);
});
const planNow = async (b) => until("a plan", async () => {
  const p = (await b.api("api/plan")).json;
  return p.plan && p.current && p.current.text !== "Kein Fahrplan." ? p : null;
}, 60000);
const firstSentence = (t) => (/^[\s\S]*?[.!?](?=\s|$)/.exec(t) || [t])[0];
const day = (ms) => new Date(ms).toLocaleDateString("de-AT", { weekday: "long", day: "numeric", month: "long" });

// What a plan chart shows, whatever width it is drawn at (each at the width of its box): its
// name, its bars with their prices and actions, its lines with their count of points.
const planData = (page, sel) => page.$eval(sel, (e) => JSON.stringify([e.querySelector("svg").getAttribute("aria-label"),
  [...e.querySelectorAll("rect title")].map((t) => t.textContent), [...e.querySelectorAll("polyline")].map((l) => [l.getAttribute("class"), l.getAttribute("points").split(" ").length])]));

test("a built plan: chips, the current sentence, day rows, one chart in both places, the view switch and an open row", async () => {
  const b = await box();
  const pl = await planNow(b);
  await withPage(browser, b, {}, async (page) => {
    await signIn(page, b);
    await page.goto(pageUrl(b, { hash: "energy" }));
    await page.waitForSelector("#plChart2 svg");
    // The control chip follows the chosen inverter of the energy data, read apart from the plan.
    await page.waitForFunction(() => document.getElementById("enStatus").textContent.trim() !== "");
    const chips2 = await page.$$eval("#plChips2 .chip", (l) => l.map((c) => c.textContent.trim()));
    assert.equal(chips2.length, 3, chips2.join(" | "));
    assert.ok(["Normalbetrieb", "Halten"].includes(chips2[0]) || chips2[0].startsWith("Netzladen "), chips2[0]);
    assert.equal(chips2[1], "Vorschau");
    // The amount as the browser's currency format writes it: "€", a no-break space, the number.
    assert.ok(chips2[2] === "kein Vorteil" || /^spart ≈ €\s[\d.]+,\d\d$/.test(chips2[2]), chips2[2]);

    await page.click('[data-tabs="etab"] [data-tab="plan"]');
    assert.equal(await page.innerHTML("#plChips"), await page.innerHTML("#plChips2"));
    // The box's current sentence follows its live values; the page shows the one of its last
    // read, every 5 s.
    await until("the current sentence", async () => (await text(page, "#plNow")) === firstSentence((await b.api("api/plan")).json.current.text));
    assert.deepEqual(await page.$$eval("#plNotes li", (l) => l.map((x) => x.textContent)), [...pl.plan.notes, pl.forecast_note]);
    assert.equal(await planData(page, "#plChart"), await planData(page, "#plChart2"));
    assert.equal(await page.getAttribute("#plChart svg", "aria-label"), "Fahrplan der nächsten 36 Stunden");
    assert.equal(await page.$$eval("#plChart rect", (l) => l.length), 144);
    const blocks = (await b.api("api/plan")).json.plan.blocks;
    assert.equal(await page.$$eval("#plBlocks tr.blk", (l) => l.length), blocks.length);
    const days = [...new Set(blocks.map((x) => day(x.from)))];
    assert.deepEqual(await page.$$eval("#plBlocks tr.grp", (l) => l.map((x) => x.textContent)), days);
    assert.deepEqual(await page.$$eval("#plLegend .lg", (l) => l.map((x) => x.textContent)), ["Speicher real", "PV-Prognose", "Verbrauch", "Strompreis", "Halten", "Netzladen"]);

    // The usable view: legend and chart at once, on the same plan. The box builds a new plan
    // after every change of the settings; the page is shown the plan it has.
    const frozen = (await b.api("api/plan")).text;
    await page.route("**/api/plan", (r) => r.fulfill({ status: 200, contentType: "application/json", body: frozen }));
    const socLine = () => page.getAttribute("#plChart .l-soc", "points");
    const realLine = await socLine();
    await putEnergy(b, (c) => { c.soc_view = "usable"; });
    await page.waitForFunction(() => document.querySelector("#plLegend .lg")?.textContent === "Speicher nutzbar", null, { timeout: 8000 });
    assert.notEqual(await socLine(), realLine);
    assert.equal(await planData(page, "#plChart"), await planData(page, "#plChart2"));
    await page.unroute("**/api/plan");

    // An open row stays open across plan reads; a second click closes it.
    await page.click("#e1");
    assert.equal(await page.getAttribute("#e1", "aria-expanded"), "true");
    assert.equal(await text(page, "#plBlocks tr.blkd"), blocks[1].text);
    await reads(page, "/api/plan", 2);
    assert.equal(await page.getAttribute("#e1", "aria-expanded"), "true");
    await page.click("#e0");
    assert.equal(await page.getAttribute("#e1", "aria-expanded"), "false");
    assert.equal(await page.getAttribute("#e0", "aria-expanded"), "true");
    await page.focus("#e0");
    await page.keyboard.press("Enter");
    assert.equal(await page.$$eval("#plBlocks tr.blkd", (l) => l.length), 0);
  });
});

test("set-point writes: a refused limit register as the critical chip and the row's error; an accepted one as written", async () => {
  const b = await box({ ...ENERGY, wallbox: "wb2", params: { mode: "fast" } });
  await allow(b, "wb2", true);
  await withPage(browser, b, {}, async (page) => {
    await signIn(page, b);
    await page.goto(pageUrl(b, { hash: "energy" }));
    const en = await until("a refused write", async () => { const e = await energyNow(b); return e.write_error ? e : null; });
    await page.waitForSelector("#enChips .chip.crit", { timeout: 8000 });
    assert.equal(await text(page, "#enChips .chip.crit"), en.write_error);
    assert.equal(await text(page, "#enChips .chip.acc"), "Sofortladen");
    await page.click('[data-tabs="etab"] [data-tab="log"]');
    const first = en.commands[0];
    assert.equal(await text(page, "#enCmds tr:first-child td:nth-child(4)"), first.error);
    assert.equal(await text(page, "#enCmds tr:first-child td:nth-child(2)"), `${first.device} · ${first.control}`);

    await allow(b, "wb", true);
    await putEnergy(b, (c) => { c.wallbox = "wb"; });
    await until("an accepted write", async () => { const e = await energyNow(b); return e.commands[0] && !e.commands[0].error && e.commands[0].ts > first.ts ? e : null; });
    await page.waitForFunction(() => document.querySelector("#enCmds tr:first-child .t-ok")?.textContent === "geschrieben", null, { timeout: 8000 });
    await page.waitForFunction(() => !document.querySelector("#enChips .chip.crit"), null, { timeout: 8000 });
  });
});

test("decision log: the newest 60 of 61, the wallbox in preview, a car's name as text, English texts", async () => {
  const b = await box({ ...ENERGY, plan: { ...ENERGY.plan, enabled: false } });
  for (let i = 0; i <= 60; i++) {
    const r = await b.api("api/scan_ranges", { method: "POST", body: { ranges: [`10.0.${i}.0/24`] } });
    assert.equal(r.status, 200, r.text);
  }
  await withPage(browser, b, {}, async (page) => {
    await signIn(page, b);
    await page.goto(pageUrl(b, { hash: "energy" }));
    await page.click('[data-tabs="etab"] [data-tab="log"]');
    await page.waitForFunction(() => document.querySelectorAll("#decisions tr").length === 60);
    const cells = (n) => page.$$eval(`#decisions tr td:nth-child(${n})`, (l) => l.map((x) => x.textContent));
    // Newest first; the oldest of the 61 is the one left out (the box may log its own
    // decisions in between).
    const reasons = (await cells(4)).filter((r) => r.startsWith("10.0."));
    assert.equal(reasons[0], "10.0.60.0/24");
    assert.deepEqual(reasons, reasons.map((_, i) => `10.0.${60 - i}.0/24`));
    assert.ok(reasons.length >= 58 && !reasons.includes("10.0.0.0/24"), reasons.join(" "));

    const name = '<img src=x onerror="window.__xss=1">';
    const car = await b.api("api/vehicles", { method: "POST", body: { name, source: "manual" } });
    assert.equal(car.status, 200, car.text);
    const id = (await b.api("api/vehicles")).json.find((v) => v.name === name)?.id ?? car.json.result?.id ?? car.json.result;
    assert.equal((await b.api(`api/vehicles/${encodeURIComponent(id)}`, { method: "DELETE" })).status, 200);
    await putEnergy(b, (c) => { c.params.mode = "fast"; });
    await until("the wallbox's decision", async () => (await b.api("api/decisions")).json.find((d) => d.module === "energy (Vorschau)"));
    await reads(page, "/api/decisions");
    await page.waitForFunction(() => [...document.querySelectorAll("#decisions td:nth-child(2)")].some((x) => x.textContent === "Energie · Vorschau"), null, { timeout: 12000 });
    assert.ok((await cells(3)).includes(`Fahrzeug ${name} entfernt`));
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.$$eval("#decisions img", (l) => l.length), 0);

    await page.goto(pageUrl(b, { lang: "en", hash: "energy" }));
    await page.waitForFunction(() => document.querySelectorAll("#decisions tr").length === 60);
    const actions = await cells(3);
    assert.ok(actions.includes(`Vehicle ${name} removed`), actions.join(" | "));
    assert.ok((await cells(4)).includes("Removed in the interface, login data deleted."));
    assert.ok((await cells(2)).includes("Energy · preview"));
    assert.equal(await page.evaluate(() => window.__xss), undefined);
  });
});

test("the function catalogue: focus on its button, Escape, a click inside and a click on the backdrop", async () => {
  const b = await box();
  await withPage(browser, b, {}, async (page) => {
    await signIn(page, b);
    await page.goto(pageUrl(b, { hash: "functions" }));
    await page.waitForSelector("#fnCards .fcard");
    assert.deepEqual(await page.$$eval("#fnCards .fcard b", (l) => l.map((x) => x.textContent)), ["Quillmere Energy", "Quillmere Fleet", "Funktion hinzufügen"]);
    const open = async () => {
      await page.click("#addFn");
      await page.waitForSelector("#scrim");
    };
    await open();
    assert.equal(await page.evaluate(() => document.activeElement.id), "closeCat");
    assert.equal(await page.getAttribute("#scrim .dlg", "aria-label"), "Funktion hinzufügen");
    assert.equal(await page.$$eval("#scrim .fcard", (l) => l.length), 7);
    assert.equal(await page.$$eval("#scrim .fcard.soon", (l) => l.length), 5);
    assert.deepEqual(await page.$$eval("#scrim .fcard .chip", (l) => l.map((x) => x.textContent.trim()).slice(0, 3)), ["Installiert", "Installiert", "Bald"]);
    await page.keyboard.press("Escape");
    assert.equal(await page.$("#scrim"), null);
    await open();
    await page.click("#scrim .dlg p.note");
    assert.notEqual(await page.$("#scrim"), null);
    await page.mouse.click(5, 5);
    assert.equal(await page.$("#scrim"), null);
    await open();
    await page.click("#closeCat");
    assert.equal(await page.$("#scrim"), null);
    // The energy card opens the energy screen.
    await page.click('#fnCards [data-go="energy"]');
    await page.waitForFunction(() => location.hash === "#energy");
  });
});

