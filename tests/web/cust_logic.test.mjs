// The customer view's rules run in node on the page's own script parts, in the German and the
// English page: the situation sentence and its balance, the picture's edges and layout, the
// price card's levels and cheapest window, the embedded view's parameters, the overview line.
import assert from "node:assert/strict";
import { test } from "node:test";
import vm from "node:vm";

import { ROOT } from "../support/web/harness.mjs";

const PARTS = ["10-base.js", "20-icons.js", "50-live.js", "51-flow.js", "52-overview.js", "53-cust.js", "54-embed.js"];
const NAMES = ["balance", "custNow", "flowModel", "flowTexts", "priceModel", "embedParams", "embedLayout", "overviewLine"];

// The parts as the build translates them, with the few page services they call at load.
const load = async (lang) => {
  const { translatedParts } = await import(`${ROOT}/web/build.mjs`);
  const el = () => ({ appendChild() {}, append() {}, addEventListener() {}, style: {}, classList: { toggle() {} } });
  const ctx = {
    document: { documentElement: { lang, dataset: {} }, createElement: el, querySelector: el, getElementById: el, addEventListener() {}, body: el() },
    window: { matchMedia: () => ({ matches: false }) },
    location: { search: "" },
    QUERY: new URLSearchParams(""),
    HELP: {}, HOOKS: {}, SCREEN_UPDATE: {}, addRead() {}, help: () => "", srv: (s) => s,
    EMBED: false, UI: { view: "cust", cu: "home" },
    socMin: () => 0, socView: () => "real", toView: (x) => x, socLabel: () => "real",
    Intl, URLSearchParams,
  };
  vm.createContext(ctx);
  vm.runInContext(`${translatedParts(`${ROOT}/web`, lang, PARTS)}\nglobalThis.__qlm = { ${NAMES.join(", ")} };`, ctx);
  // Results cross back as plain values, so that deepEqual compares them with this realm's.
  return Object.fromEntries(NAMES.map((n) => [n, (...a) => {
    const r = ctx.__qlm[n](...a);
    return r === undefined ? r : JSON.parse(JSON.stringify(r));
  }]));
};
const PAGES = { de: await load("de"), en: await load("en") };
const NB = "\u00a0";

test("the situation sentence, exactly, in both pages", () => {
  const rows = [
    ["PV for the house and the battery", { grid: 0, pv: 3000, house: 1000, bat: -2000, soc: 60, wb: false }, {},
      `Das Haus braucht 1,0${NB}kW, alles von der Sonne. Die Sonne lädt den Speicher mit 2,0${NB}kW.`,
      `The house needs 1.0${NB}kW, all from the sun. The sun is charging the battery with 2.0${NB}kW.`],
    ["parts rounded to 100 W", { grid: 1960, pv: 640, house: 2540, bat: 0, wb: false }, {},
      `Das Haus braucht 2,6${NB}kW: 0,6${NB}kW von der Sonne und 2,0${NB}kW aus dem Netz.`,
      `The house needs 2.6${NB}kW: 0.6${NB}kW from the sun and 2.0${NB}kW from the grid.`],
    ["below the reserve", { grid: 1500, pv: 0, house: 0, bat: -1500, soc: 5, wb: false }, { min: 10 },
      `Der Speicher ist unter seiner Reserve von 10${NB}% und lädt sich automatisch mit 1,5${NB}kW aus dem Netz nach.`,
      `The battery is below its reserve of 10${NB}% and recharges itself automatically with 1.5${NB}kW from the grid.`],
    ["everything under 80 W", { grid: 79, pv: 70, house: 75, bat: -60, car: 79, wb: true }, {}, "Alles ruhig.", "All quiet."],
    ["no live values", null, {}, "Noch keine Messwerte.", "No readings yet."],
  ];
  for (const [name, v, ctx, de, en] of rows) {
    assert.equal(PAGES.de.custNow(v, ctx), de, name);
    assert.equal(PAGES.en.custNow(v, ctx), en, name);
  }
});

test("the shown load and the picture's house value add up with the parts", () => {
  const { balance, flowModel, flowTexts } = PAGES.de;
  const v = { grid: 1960, pv: 640, house: 2540, bat: 0, wb: false };
  const b = balance(v);
  assert.deepEqual([b.pvLoad, b.gridLoad, b.shownLoad, b.shownHouse], [640, 1960, 2600, 2600]);
  assert.equal(flowTexts(flowModel(v, b)).values.house, `2,6${NB}kW`);
  // Parts that do not explain the load (missing battery reading): the measured values stand.
  const off = balance({ grid: 500, pv: 0, house: 2000, bat: null, wb: false });
  assert.deepEqual([off.shownLoad, off.shownHouse], [2000, 2000]);
});

test("the picture: active edges from 51 W, strength classes, the two layouts", () => {
  const { balance, flowModel } = PAGES.de;
  const edge = (pv) => {
    const v = { pv, grid: 0, bat: 0, house: 0, wb: false };
    const e = flowModel(v, balance(v)).edges.find((x) => x.name === "sun");
    return [e.active, e.cls];
  };
  const rows = [[49, false, 0], [51, true, 1], [299, true, 1], [300, true, 2], [1499, true, 2], [1500, true, 3], [3999, true, 3], [4000, true, 4]];
  for (const [w, active, cls] of rows) assert.deepEqual(edge(w), [active, cls], `${w} W`);

  const tri = flowModel({ pv: 0, wb: false }, balance({ pv: 0 }));
  assert.deepEqual(Object.keys(tri.nodes).sort(), ["bat", "grid", "house", "sun"]);
  assert.deepEqual([tri.nodes.house.x, tri.nodes.house.y, tri.nodes.sun.x, tri.nodes.sun.y, tri.nodes.grid.x, tri.nodes.bat.x], [240, 190, 240, 58, 88, 392]);
  assert.ok(tri.nodes.sun.labelY < tri.nodes.sun.y - tri.nodes.sun.r, "the sun's label above it");
  const four = flowModel({ pv: 0, wb: true, car: 0 }, balance({ pv: 0 }));
  assert.deepEqual(["sun", "grid", "bat", "car", "house"].map((n) => [four.nodes[n].x, four.nodes[n].y]),
    [[96, 62], [384, 62], [96, 282], [384, 282], [240, 172]]);
  assert.ok(four.nodes.sun.labelY > four.nodes.sun.y + four.nodes.sun.r, "the sun's label below it");
  // Direction: importing flows into the house, charging out of it, the car always out.
  const dir = flowModel({ pv: 0, grid: 800, bat: -600, car: 2000, wb: true }, balance({})).edges.map((e) => [e.name, e.into]);
  assert.deepEqual(dir, [["sun", true], ["grid", true], ["bat", false], ["car", false]]);
});

test("the price card: levels only for varying prices, the cheapest two hours the earliest on a tie", () => {
  const { priceModel } = PAGES.de;
  const now = Date.UTC(2026, 0, 10, 10, 5);
  const t0 = Date.UTC(2026, 0, 10, 10, 0);
  const slots = (prices) => prices.map((buy_ct, i) => ({ ts: t0 + i * 900000, buy_ct }));
  // 96 quarters differing by 0.49 ct: no variation, so no chip and no chart.
  const flat = priceModel({ prices: slots(Array.from({ length: 96 }, (_, i) => 20 + (i % 2) * 0.49)) }, now);
  assert.equal(flat.vary, false);
  assert.equal(flat.cheapest, -1);
  // Two equally cheap windows: the earlier one.
  const two = Array.from({ length: 40 }, () => 30);
  for (const i of [5, 6, 7, 8, 9, 10, 11, 12, 25, 26, 27, 28, 29, 30, 31, 32]) two[i] = 10;
  const m = priceModel({ prices: slots(two) }, now);
  assert.deepEqual([m.vary, m.cheapest, m.low, m.high], [true, 5, 10, 30]);
  // From the plan's slots when no prices are given; a past quarter and one 24 h ahead are left out.
  const plan = priceModel({ prices: [], plan: { slots: [{ ts: t0 - 900000, buy_ct: 1 }, ...slots([20, 21]), { ts: now + 24 * 3600e3, buy_ct: 1 }] } }, now);
  assert.deepEqual(plan.slots.map((s) => s.buy_ct), [20, 21]);
});

test("the embedded view's parameters", () => {
  const { embedParams, embedLayout } = PAGES.de;
  const big = { w: 1200, h: 900 };
  const lay = (q, stored, tab = "home", win = big) => embedLayout(embedParams(new URLSearchParams(q)), stored, win, tab);
  const rows = [
    ["w=50 is no fixed width", "w=50", { w: 500 }, {}, { w: 0, compact: false }],
    ["h=300 fixes the height and compacts", "h=300", null, {}, { h: 300, compact: true }],
    ["a narrow window compacts", "", null, { win: { w: 340, h: 900 } }, { compact: true }],
    ["the address's theme beats a stored dark", "theme=light", { theme: "dark" }, {}, { theme: undefined }],
    ["a stored dark without address theme", "", { theme: "dark" }, {}, { theme: "dark" }],
    ["a stored auto leaves it to the system", "", { theme: "auto" }, {}, { theme: null }],
    ["tabs off with tab=plan shows home", "tab=plan&tabs=0", { tabs: true }, { tab: "plan" }, { tabs: false, tab: "home" }],
    ["stored tabs with tab=plan", "tab=plan", { tabs: true }, { tab: "plan" }, { tabs: true, tab: "plan" }],
    ["bg from the address", "bg=1", { bg: false }, {}, { bg: true }],
    ["bg present with another value", "bg=yes", { bg: true }, {}, { bg: false }],
  ];
  for (const [name, q, stored, opt, want] of rows) {
    const got = lay(q, stored, opt.tab, opt.win);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${name}: ${k}`);
  }
  assert.equal(embedParams(new URLSearchParams("tab=plan")).tab, "plan");
  assert.equal(embedParams(new URLSearchParams("tab=x")).tab, "home");
});

test("the overview line, in both pages", () => {
  const dev = (...states) => ({ checks: states.map((state) => ({ state })) });
  const rows = [
    [[], "Noch keine Geräte eingerichtet.", "No devices set up yet."],
    [[dev("ok", "fail"), dev("warn")], "Es gibt offene Punkte bei der Inbetriebnahme.", "Commissioning has open items."],
    [[dev("ok", "warn"), dev("ok")], "Alles läuft, ein Hinweis offen.", "Everything is running, one note open."],
    [[dev("warn", "pending"), dev("warn")], "Alles läuft, 3 Hinweise offen.", "Everything is running, 3 notes open."],
    [[dev("ok"), dev()], "Alles im grünen Bereich.", "All is well."],
  ];
  for (const [devices, de, en] of rows) {
    assert.equal(PAGES.de.overviewLine(devices), de);
    assert.equal(PAGES.en.overviewLine(devices), en);
  }
});
