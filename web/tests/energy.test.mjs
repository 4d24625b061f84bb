// The energy screen's and the plan views' parts that need no page, in the German page (de-AT)
// and, where texts differ, the English one.
import assert from "node:assert/strict";
import { test } from "node:test";

import { load } from "./load.mjs";

process.env.TZ = "Europe/Vienna";
const NB = "\u00a0";

const page = (lang = "de") => {
  const store = new Map();
  const localStorage = { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, String(v)) };
  const get = load(lang, ["10-base.js", "12-srv.js", "20-icons.js", "78-energy-fn.js"], { UI: { view: "int" }, ST: null, localStorage });
  const set = get("(en, pl) => { EN = en; PL = pl; openRow = null; }");
  return { get, set, store, ui: get("UI") };
};
const de = page("de");

// An energy reply with the inverter "inv" and the wallbox "wb" chosen, none of them released.
const energy = ({ config, ...over } = {}) => ({
  config: { inverter: "inv", wallbox: "wb", params: { mode: "pv", peak_enabled: true }, plan: { enabled: true }, soc_view: "real", ...config },
  inverters: [{ id: "inv", allow_control: false }],
  wallboxes: [{ id: "wb", allow_control: false }],
  decision: null,
  peak: null,
  soc_min: 0,
  ...over,
});

test("the function's state: first rule that matches", () => {
  const off = { mode: "off", peak_enabled: true };
  const rows = [
    [null, ["none", "–"]],
    [energy({ config: { params: off, plan: { enabled: false } }, wallboxes: [{ id: "wb", allow_control: true }] }), ["none", "Aus"]],
    [energy({ config: { params: off, plan: { enabled: true } }, inverters: [{ id: "inv", allow_control: true }] }), ["ok", "Aktiv"]],
    [energy({ wallboxes: [{ id: "wb", allow_control: true }] }), ["ok", "Aktiv"]],
    [energy({ wallboxes: [{ id: "other", allow_control: true }] }), ["warn", "Vorschau"]],
    [energy(), ["warn", "Vorschau"]],
  ];
  for (const [en, want] of rows) {
    de.set(en, null);
    assert.deepEqual([...de.get("enState")()], want, JSON.stringify(en && en.config));
  }
});

test("the three tiles", () => {
  const tiles = (decision, soc = null, lang = de) => {
    lang.set(energy({ decision }), null);
    return [...lang.get("enTiles")(soc).map(([, v]) => v)];
  };
  const rows = [
    [{ limit_w: 0, phases: 3, surplus_w: 0 }, ["0,0 kW", "Pause", "–"]],
    [{ limit_w: -100, phases: 1, surplus_w: null }, ["–", "Pause", "–"]],
    [{ limit_w: 4200, phases: 1, surplus_w: 5150 }, ["5,2 kW", "4,2 kW · 1-ph.", "–"]],
    [{ limit_w: 11000, phases: 3 }, ["–", "11,0 kW · 3-ph.", "–"]],
    [{ limit_w: 4200, phases: 0 }, ["–", "4,2 kW", "–"]],
    [{ limit_w: null, phases: 1 }, ["–", "–", "–"]],
    [null, ["–", "–", "–"]],
  ];
  for (const [d, want] of rows) assert.deepEqual(tiles(d), want, JSON.stringify(d));
  assert.deepEqual(tiles({ limit_w: 4200, phases: 1 }, 55.4), ["–", "4,2 kW · 1-ph.", "55 %"]);
  const en = page("en");
  assert.deepEqual(tiles({ limit_w: 0, phases: 1, surplus_w: 1500 }, null, en), ["1.5 kW", "Paused", "–"]);
  assert.equal(en.get("enTiles")(null)[2][0], "Battery actual");
});

test("the quarter-hour bar: scale, fill, mark and colour; its messages", () => {
  const start = Date.UTC(2026, 5, 1, 10, 0);
  const peak = { window_start_ms: start, projected_w: 12000, allowed_w: 10000, month_peak_w: 9100, last_window_w: 8000 };
  de.set(energy({ peak }), null);
  const html = de.get("peakHtml")();
  assert.match(html, /data-top="12500"/);
  assert.match(html, /<i style="width:96%;background:var\(--crit\)"><\/i><b style="left:80%">/);
  assert.match(html, /aria-label="Hochrechnung 12,0 kW von 10,0 kW"/);
  assert.match(html, /12:00–12:15 hochgerechnet/);
  assert.match(html, /Erlaubt 10,0 kW · Monatsspitze 9,1 kW · zuletzt 8,0 kW/);

  de.set(energy({ peak: { ...peak, projected_w: 5000, last_window_w: null } }), null);
  const low = de.get("peakHtml")();
  assert.match(low, /<i style="width:40%;background:var\(--accent\)"><\/i><b style="left:80%">/);
  assert.doesNotMatch(low, /zuletzt/);

  const msg = (en) => {
    de.set(en, null);
    return de.get("peakHtml")();
  };
  assert.equal(msg(energy({ peak, config: { wallbox: null } })), '<p class="note">Wartet auf Messwerte und Wallbox.</p>');
  assert.equal(msg(energy({ peak: { ...peak, allowed_w: 0 } })), '<p class="note">Wartet auf Messwerte und Wallbox.</p>');
  assert.equal(msg(energy({ peak, config: { params: { mode: "pv", peak_enabled: false } } })), '<p class="note">Begrenzung ausgeschaltet.</p>');
});

test("the command table: label, power, pause, error and written", () => {
  const ts = Date.UTC(2026, 5, 1, 10, 5);
  de.set(energy({ commands: [
    { ts, device: "Wallbox <b>", control: "Ladestrom", value: 4200, label: null, error: null },
    { ts, device: "GEN24", control: "Speicher", value: 1, label: "Halten", error: "Modbus: Ausnahme 2" },
    { ts, device: "Wallbox", control: "Ladestrom", value: 0, label: null, error: null },
  ] }), null);
  const rows = de.get("cmdsHtml")().split("</tr>").filter(Boolean);
  assert.equal(rows[0], '<tr><td>12:05</td><td>Wallbox &lt;b&gt; · Ladestrom</td><td>4,2 kW</td><td><span class="t-ok">geschrieben</span></td>');
  assert.match(rows[1], /<td>Halten<\/td><td><span class="t-err">Modbus: Ausnahme 2<\/span><\/td>$/);
  assert.match(rows[2], /<td>0 \(Pause\)<\/td>/);
  de.set(energy({ commands: [] }), null);
  assert.match(de.get("cmdsHtml")(), /Noch keine Befehle\./);
});

test("first sentence and the rest", () => {
  const rows = [
    ["Lädt mit 3,2 kW aus PV. Speicher voll.", "Lädt mit 3,2 kW aus PV.", "Speicher voll."],
    ["Wartet z. B. auf Sonne. Dann mehr.", "Wartet z.", "B. auf Sonne. Dann mehr."],
    ["Halt! Sofort.", "Halt!", "Sofort."],
    ["Wirklich?", "Wirklich?", ""],
    ["Version 1.2.3 läuft", "Version 1.2.3 läuft", ""],
    ["Kein Satzzeichen", "Kein Satzzeichen", ""],
    ["", "", ""],
    [null, "", ""],
  ];
  for (const [text, first, rest] of rows) {
    assert.equal(de.get("firstSentence")(text), first, String(text));
    assert.equal(de.get("restText")(text), rest, String(text));
  }
});

test("the state-of-charge view with a minimum of 10 %", () => {
  de.set(energy({ soc_min: 10, config: { soc_view: "usable" } }), null);
  const toView = de.get("toView");
  for (const [real, want] of [[10, 0], [55, 50], [5, 0], [100, 100], [null, null]]) assert.equal(toView(real), want, `real ${real}`);
  assert.equal(de.get("fromView")(50), 55);
  assert.equal(toView(55, "real"), 55);
  assert.equal(de.get("fromView")(50, "real"), 50);
  assert.equal(de.get("socLabel")(), "nutzbar");

  // The customer's own choice wins in the customer view only; the settings' view else.
  de.ui.view = "cust";
  de.store.set("qlm-cusoc", "real");
  assert.equal(de.get("socView")(), "real");
  assert.equal(toView(55), 55);
  de.ui.view = "int";
  assert.equal(de.get("socView")(), "usable");
  de.store.delete("qlm-cusoc");
  de.set(energy({ config: { soc_view: "" } }), null);
  assert.equal(de.get("socView")(), "real");
  de.set(null, null);
  assert.equal(de.get("socMin")(), 0);
});

test("the plan's chips in their order; the saving at half a cent", () => {
  const chips = (pl, en = energy()) => {
    de.set(en, pl);
    return [...de.get("planChips")().matchAll(/<span class="chip ?([a-z]*)">(?:<i[^>]*><\/i> )?([^<]*)<\/span>/g)].map((m) => `${m[1]}:${m[2]}`);
  };
  const plan = (cost, baseline) => ({ created_ms: 1, slots: [], blocks: [], notes: [], cost_eur: cost, baseline_eur: baseline });
  const rows = [
    [{ plan: plan(1, 1.004), preview: true, current: { cmd: { kind: "auto" }, text: "" } }, [":Normalbetrieb", "warn:Vorschau", "ok:kein Vorteil"]],
    [{ plan: plan(0, 0.005), preview: false, current: { cmd: { kind: "hold" }, text: "" } }, ["acc:Halten", "ok:steuert", `ok:spart ≈ €${NB}0,01`]],
    [{ plan: plan(2.5, 14.75), preview: false, current: { cmd: { kind: "charge", w: 4500 }, text: "" }, error: "aWATTar nicht erreichbar." },
      ["acc:Netzladen 4,5 kW", "ok:steuert", `ok:spart ≈ €${NB}12,25`, "crit:aWATTar nicht erreichbar."]],
    [{ plan: null, preview: true, current: null, problem: "Planer ausgeschaltet." }, ["warn:Vorschau"]],
  ];
  for (const [pl, want] of rows) assert.deepEqual(chips(pl), want, JSON.stringify(pl));
  // Without a chosen inverter there is no control chip.
  assert.deepEqual(chips(rows[0][0], energy({ config: { inverter: null } })), [":Normalbetrieb", "ok:kein Vorteil"]);
});

// A plan of n quarters from t0 with the given slot values.
const slotsFrom = (t0, n, f = () => ({})) =>
  Array.from({ length: n }, (_, i) => ({ ts: t0 + i * 900000, buy_ct: 5, sell_ct: 6, pv_w: 0, load_w: 500, soc: 50, action: "normal", ...f(i) }));
const rects = (svg) => [...svg.matchAll(/<rect x="([\d.]+)" y="([\d.]+)" width="([\d.]+)" height="([\d.]+)" fill="var\(([-a-z]+)\)"/g)]
  .map((m) => ({ x: +m[1], y: +m[2], w: +m[3], h: +m[4], fill: m[5] }));
const ticks = (svg) => [...svg.matchAll(/<text x="([\d.]+)" y="274"[^>]*>([^<]*)<\/text>/g)].map((m) => m[2]);

test("the plan chart: price scale, zero line, bars, lines and the now mark", () => {
  de.set(energy(), null);
  const svg = de.get("planSvg");
  const t0 = Date.UTC(2026, 5, 1, 10, 0);
  // All prices under 10 ct: the top stays 10, a 4 ct bar takes 4/10 of the lower half (121).
  const low = svg({ slots: slotsFrom(t0, 4, (i) => ({ buy_ct: [4, 8, 2, 9.9][i], action: ["normal", "hold", "charge", "normal"][i] })) }, t0 - 1);
  const bars = rects(low);
  assert.deepEqual(bars.map((b) => [b.y + b.h, b.h, b.fill]), [[254, 48.4, "--normal"], [254, 96.8, "--hold"], [254, 24.2, "--charge"], [254, 119.8, "--normal"]]);
  assert.deepEqual(bars.map((b) => [b.x, b.w]), [[48.5, 224], [273.5, 224], [498.5, 224], [723.5, 224]]);
  assert.match(low, /<title>12:00: 4,0 ct · Normal<\/title>/);
  assert.match(low, /role="img" aria-label="Fahrplan der nächsten 36 Stunden"/);
  assert.match(low, /<text x="954" y="258" class="ax">0 %<\/text>.*<text x="954" y="137" class="ax">50 %<\/text>.*<text x="954" y="16" class="ax">100 %<\/text>/s);
  assert.match(low, /<text x="42" y="258" text-anchor="end" class="ax">0 kW<\/text><text x="42" y="137" text-anchor="end" class="ax">1 kW<\/text><text x="42" y="16" text-anchor="end" class="ax">2 kW<\/text>/);
  assert.doesNotMatch(low, /class="now"/);
  // A sell price of -5 ct moves the zero line up; a buy price of -2 ct hangs below it.
  const neg = svg({ slots: slotsFrom(t0, 2, (i) => ({ buy_ct: [10, -2][i], sell_ct: [-5, 3][i] })) });
  const zero = 254 - (5 / 15) * 121;
  const [up, down] = rects(neg);
  assert.ok(Math.abs(up.y + up.h - zero) < 0.11 && Math.abs(down.y - zero) < 0.11, JSON.stringify([up, down, zero]));
  assert.ok(Math.abs(down.h - (2 / 15) * 121) < 0.11);
  // The lines through the slot centres; the state of charge in the view (usable with 10 %).
  de.set(energy({ soc_min: 10, config: { soc_view: "usable" } }), null);
  const lines = svg({ slots: slotsFrom(t0, 2, (i) => ({ pv_w: [4000, 0][i], soc: [55, 100][i] })) }, t0 + 900000);
  assert.match(lines, /points="273,12 723,254"[^>]*stroke="var\(--pv\)" stroke-width="1.8"/);
  assert.match(lines, /points="273,223.8 723,223.8"[^>]*stroke="var\(--house\)" stroke-width="1.4" stroke-dasharray="4 3"/);
  assert.match(lines, /points="273,133 723,12"[^>]*stroke="var\(--bat\)" stroke-width="2.6"/);
  // "now" strictly inside the plan only.
  assert.match(lines, /<line x1="498" x2="498" y1="12" y2="254" stroke="var\(--fg\)" stroke-width="1.2" stroke-dasharray="3 3" class="now"\/>/);
  assert.doesNotMatch(svg({ slots: slotsFrom(t0, 2) }, t0), /class="now"/);
  assert.doesNotMatch(svg({ slots: slotsFrom(t0, 2) }, t0 + 1800000), /class="now"/);
  assert.equal(svg({ slots: [] }), "");
});

// The short weekday of a local date, as the page's locale writes it.
const wd = (y, m, d) => new Date(y, m, d).toLocaleDateString("de-AT", { weekday: "short" });

test("chart labels at local 3-hour multiples with the weekday at each local midnight, across both changes of summer time", () => {
  de.set(energy(), null);
  const rows = [
    // 2026-10-24 12:00 CEST; 36 h later it is 23:00 CET on the 25th.
    [Date.UTC(2026, 9, 24, 10, 0), ["12:00", "15:00", "18:00", "21:00", wd(2026, 9, 25), "03:00", "06:00", "09:00", "12:00", "15:00", "18:00", "21:00"]],
    // 2026-03-28 12:00 CET; 36 h later it is 01:00 CEST on the 30th.
    [Date.UTC(2026, 2, 28, 11, 0), ["12:00", "15:00", "18:00", "21:00", wd(2026, 2, 29), "03:00", "06:00", "09:00", "12:00", "15:00", "18:00", "21:00", wd(2026, 2, 30)]],
    // Starting between two labels: the first is the next multiple.
    [Date.UTC(2026, 5, 1, 11, 15), ["15:00", "18:00", "21:00", wd(2026, 5, 2), "03:00", "06:00", "09:00", "12:00", "15:00", "18:00", "21:00", wd(2026, 5, 3)]],
  ];
  for (const [t0, want] of rows) {
    const got = ticks(de.get("planSvg")({ slots: slotsFrom(t0, 144) }));
    assert.deepEqual(got, want, new Date(t0).toISOString());
  }
  // Each label stands at its instant: Saturday 21:00 to Sunday 03:00 at the end of summer time
  // are 7 hours apart.
  const t0 = Date.UTC(2026, 9, 24, 10, 0);
  const at = [...de.get("planSvg")({ slots: slotsFrom(t0, 144) }).matchAll(/<text x="([\d.]+)" y="274"/g)].map((m) => +m[1]);
  assert.ok(Math.abs(at[5] - at[3] - (7 / 36) * 900) < 0.2, String(at));
});

test("block table: day rows, ids by position, the open row with the whole text", () => {
  const h = (i) => Date.UTC(2026, 5, 1, i, 0);
  const pl = { plan: { blocks: [
    { from: h(10), to: h(14), action: "normal", text: "Normalbetrieb. Genug PV." },
    { from: h(14), to: h(20), action: "hold", text: "Halten für <den> Abend." },
    { from: h(22), to: h(24), action: "charge", text: "Netzladen, Strom billig. Morgen teuer." },
  ] } };
  de.set(energy(), pl);
  const rows = (html) => html.split("</tr>").filter(Boolean);
  const shut = rows(de.get("blocksHtml")(pl, "e"));
  assert.deepEqual(shut.filter((r) => r.includes('class="grp"')).map((r) => r.replace(/<[^>]+>/g, "")), ["Montag, 1. Juni", "Dienstag, 2. Juni"]);
  assert.equal(shut.length, 2 + 3 * 2);
  assert.match(shut[1], /^<tr id="e0" class="blk" data-row="e0" tabindex="0" aria-expanded="false"><td>12:00–16:00<\/td><td><i class="sw" style="background:var\(--normal\)"><\/i> Normal<\/td><td class="hide-s">Normalbetrieb\.<\/td>$/);
  assert.match(shut[3], /^<tr id="e1".*Halten.*Halten für &lt;den&gt; Abend\./);
  assert.match(shut[6], /^<tr id="e2".*00:00–02:00/);
  de.get("(id) => { openRow = id; }")("e2");
  const open = rows(de.get("blocksHtml")(pl, "e"));
  assert.equal(open[7], '<tr class="blkd"><td colspan="3">Netzladen, Strom billig. Morgen teuer.</td>');
  assert.match(rows(de.get("blocksHtml")(pl, "c"))[7], /class="show-s"/);
  assert.match(de.get("blocksHtml")({ plan: null, problem: "Planer ausgeschaltet." }, "e"), /Planer ausgeschaltet\./);
  assert.match(de.get("blocksHtml")(null, "e"), /Noch kein Fahrplan\./);
});

test("decision log: module names, the first 60 rows, outside texts escaped", () => {
  const mod = de.get("modName");
  for (const [key, want] of [["energy (Vorschau)", "Energie · Vorschau"], ["plan", "Fahrplan"], ["bridge", "Brücke"], ["vehicle", "Fahrzeuge"], ["fleet", "Dienstwagen"], ["unbekannt", "unbekannt"], ["constructor", "constructor"]]) {
    assert.equal(mod(key), want, key);
  }
  assert.equal(page("en").get("modName")("energy (Vorschau)"), "Energy · preview");
  const list = Array.from({ length: 61 }, (_, i) => ({ ts: Date.UTC(2026, 5, 1, 10, 61 - i), module: "system", action: `A${60 - i}`, reason: '<img src=x onerror="x">' }));
  de.get("(d) => { DEC = d; }")(list);
  const rows = de.get("decisionsHtml")().split("</tr>").filter(Boolean);
  assert.equal(rows.length, 60);
  assert.equal(rows[0], '<tr><td>01.06., 13:01</td><td>System</td><td>A60</td><td class="hide-s">&lt;img src=x onerror=&quot;x&quot;&gt;</td>');
  assert.match(rows[59], /<td>A1<\/td>/);
  de.get("(d) => { DEC = d; }")([]);
  assert.match(de.get("decisionsHtml")(), /Noch keine Einträge\./);
});
