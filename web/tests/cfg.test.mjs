// The energy settings editor's parts that need no page: the state-of-charge rows in the usable
// view, number entry, row conditions, roof areas, the defaults and the implied bidding zone.
import assert from "node:assert/strict";
import { test } from "node:test";

import { load } from "./load.mjs";

process.env.TZ = "Europe/Vienna";

const localStorage = { getItem: () => null, setItem: () => {} };
const get = load("de", ["10-base.js", "12-srv.js", "20-icons.js", "78-energy-fn.js", "80-cfg-fn.js"], { UI: { view: "int" }, ST: null, localStorage });
const plain = (v) => JSON.parse(JSON.stringify(v));
// The energy data and a fresh working copy made from it.
const start = (config = {}, extra = {}) => {
  get("(en) => { EN = en; draft = null; }")({
    config: { inverter: "wr", wallbox: "wb", soc_min_pct: null, soc_view: "usable", extra_pv: null, params: { mode: "pv", battery_release_soc: 55, battery_release_hyst: 9, max_1ph_w: 3680, max_current_a: 0 }, plan: { buy: "spot", price_source: "awattar", feedin: "fixed", capacity_wh: 10000, pv_kwp: 8, tilt: 30, azimuth: 0, pv_fields: [] }, ...config },
    defaults: { mode: "off", battery_release_soc: 90, battery_release_hyst: 5, max_1ph_w: 3680, max_current_a: 0 },
    plan_defaults: { buy: "spot", price_source: "awattar", feedin: "fixed", capacity_wh: 0, pv_kwp: 12, tilt: 30, azimuth: 0, lat: 48.2, lon: 16.37, place: "Wien, Österreich", pv_fields: [], reserve_pct: 10 },
    soc_min: 10,
    ...extra,
  });
  return get("(() => { draft = makeDraft(); return draft; })")();
};
const row = (k) => get("cfgRowOf")(k);

test("state-of-charge rows in the usable view with a minimum of 10 %", () => {
  const d = start();
  const shown = get("shownOf");
  const store = get("storeNum");
  assert.equal(shown(row("battery_release_soc")), 50);
  assert.equal(shown(row("battery_release_hyst")), 10);
  assert.equal(store(row("battery_release_soc"), "60"), true);
  assert.equal(d.params.battery_release_soc, 64);
  assert.equal(store(row("battery_release_hyst"), "5"), true);
  assert.equal(d.params.battery_release_hyst, 4.5);
  // In the real view the values are the stored ones.
  d.soc_view = "real";
  assert.equal(shown(row("battery_release_soc")), 64);
  assert.equal(shown(row("battery_release_hyst")), 4.5);
});

test("number entry: decimal comma, factor, nothing stored for no number, an emptied capacity stores 0", () => {
  const store = get("storeNum");
  const rows = [
    ["max_1ph_w", "3,7", true, "params.max_1ph_w", 3700],
    ["max_1ph_w", "4.25 kW", true, "params.max_1ph_w", 4250],
    ["max_1ph_w", "abc", false, "params.max_1ph_w", 3680],
    ["max_1ph_w", "", false, "params.max_1ph_w", 3680],
    ["plan.capacity_wh", "", true, "plan.capacity_wh", 0],
    ["plan.capacity_wh", "x", false, "plan.capacity_wh", 10000],
    ["plan.capacity_wh", "9,6", true, "plan.capacity_wh", 9600],
  ];
  for (const [k, text, stored, path, want] of rows) {
    const d = start();
    const before = plain(d);
    assert.equal(store(row(k), text), stored, `${k} ${text}`);
    assert.equal(get("getP")(d, path), want, `${k} ${text}`);
    if (!stored) assert.deepEqual(plain(d), before, `${k} ${text} leaves the copy as it was`);
  }
});

test("row conditions on the working copy", () => {
  const shown = (plan, k) => {
    const d = start({ plan: { feedin: "fixed", ...plan } });
    return get("rowShown")(row(k), d);
  };
  const rows = [
    [{ buy: "spot" }, "plan.price_source", true],
    [{ buy: "fixed" }, "plan.price_source", false],
    [{ buy: "fixed" }, "plan.buy_fixed_ct", true],
    [{ buy: "spot", price_source: "entsoe" }, "plan.zone", true],
    [{ buy: "spot", price_source: "awattar" }, "plan.zone", false],
    [{ buy: "fixed", price_source: "entsoe" }, "plan.zone", false],
    [{ feedin: "fixed" }, "plan.feedin_ct", true],
    [{ feedin: "oemag" }, "plan.feedin_ct", true],
    [{ feedin: "spot" }, "plan.feedin_ct", false],
    [{ feedin: "spot" }, "plan.feedin_fee_ct", true],
    [{ feedin: "oemag" }, "plan.feedin_fee_ct", false],
  ];
  for (const [plan, k, want] of rows) assert.equal(shown(plan, k), want, `${k} with ${JSON.stringify(plan)}`);
});

test("roof areas: orientations in turn, at most six, the sum as pv_kwp", () => {
  const d = start();
  const add = get("pvAdd");
  add();
  add();
  add();
  assert.deepEqual(plain(d.plan.pv_fields).map((a) => a.azimuth), [0, 90, -90, 90]);
  add();
  add();
  assert.equal(d.plan.pv_fields.length, 6);
  d.plan.pv_fields[1].kwp = 2.345;
  d.plan.pv_fields[2].kwp = "x";
  get("pvSync")();
  assert.equal(d.plan.pv_kwp, 25.35);
  d.plan.pv_fields[0].kwp = 1.111;
  get("pvSync")();
  assert.equal(d.plan.pv_kwp, Math.round((1.111 + 2.345 + 15) * 100) / 100);
  for (let i = 0; i < 5; i++) get("pvRemove")(1);
  assert.equal(d.plan.pv_fields.length, 1);
  get("pvRemove")(0);
  assert.equal(d.plan.pv_fields.length, 1);
  assert.equal(d.plan.pv_kwp, 1.11);
});

test("defaults keep the site, the roof areas and the wallbox mode; the top level stays", () => {
  const d = start({ soc_min_pct: 12, extra_pv: { name: "Balkon", source: "knx", ga: "1/2/3", dpt: "14.056" } });
  d.plan.lat = 47.1;
  d.plan.lon = 15.4;
  d.plan.place = "8010 Graz, Österreich";
  d.plan.pv_fields = [{ kwp: 3, tilt: 20, azimuth: 90 }, { kwp: 4, tilt: 20, azimuth: -90 }];
  d.plan.reserve_pct = 30;
  get("loadDefaults")();
  assert.equal(d.params.mode, "pv");
  assert.equal(d.params.battery_release_soc, 90);
  assert.equal(d.plan.reserve_pct, 10);
  assert.equal(d.plan.capacity_wh, 0);
  assert.deepEqual(plain([d.plan.lat, d.plan.lon, d.plan.place, d.plan.pv_kwp]), [47.1, 15.4, "8010 Graz, Österreich", 8]);
  assert.deepEqual(plain(d.plan.pv_fields), [{ kwp: 3, tilt: 20, azimuth: 90 }, { kwp: 4, tilt: 20, azimuth: -90 }]);
  assert.deepEqual(plain([d.inverter, d.wallbox, d.soc_min_pct, d.soc_view, d.extra_pv.name]), ["wr", "wb", 12, "usable", "Balkon"]);
});

test("the bidding zone a country implies", () => {
  const rows = [["DE", "DE-LU"], ["LU", "DE-LU"], ["IT", "IT-NORD"], ["CH", "CH"], ["NL", "NL"], ["FR", "FR"], ["PL", "AT"], ["AT", "AT"], [null, "AT"]];
  for (const [c, want] of rows) assert.equal(get("impliedZone")(c), want, String(c));
});

test("the working copy: deep copies, the view real when empty, keys by their place", () => {
  const d = start({ soc_view: "" });
  assert.equal(d.soc_view, "real");
  d.params.mode = "fast";
  assert.equal(get("EN").config.params.mode, "pv");
  assert.deepEqual(["inverter", "plan.buy", "mode", "soc_min_pct"].map(get("cfgKeyOf")), ["inverter", "plan.buy", "params.mode", "soc_min_pct"]);
  assert.equal(get("getP")(d, "plan.missing.deeper"), undefined);
  assert.equal(get("defaultOf")("plan.reserve_pct"), 10);
  assert.equal(get("defaultOf")("battery_release_soc"), 90);
});
