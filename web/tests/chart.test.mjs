// The history chart's parts that need no page: the series and ids to read, the totals taking
// over PV and house, the value axis, the gaps in a line and the time labels.
import assert from "node:assert/strict";
import { test } from "node:test";

import { load } from "./load.mjs";

process.env.TZ = "Europe/Vienna";

const page = (lang) => load(lang, ["10-base.js", "50-live.js", "78-energy-fn.js", "85-hist.js"], {
  localStorage: { getItem: () => null, setItem() {} },
  document: { documentElement: { lang }, addEventListener() {} },
  addRead() {}, AFTER_LOGIN: new Set(), HOOKS: {},
});
const de = page("de");
const plain = (x) => JSON.parse(JSON.stringify(x));

const MIN = 60000;
const H = 3600000;
const NOW = Date.UTC(2026, 11, 16, 12, 0);

// Points from `from` to `to` (excluded), `every` ms apart, each with the value.
const points = (from, to, every, v) => {
  const out = [];
  for (let t = from; t < to; t += every) out.push([t, v]);
  return out;
};
const line = (pts) => ({ name: "PV", colour: "pv", points: pts });
// The sub-paths of each drawn line: the number of "M" in its path.
const subPaths = (svg) => [...svg.matchAll(/<path d="([^"]*)"/g)].map((m) => m[1].split("M").length - 1);

const INV = { id: "wr", template: "fronius-gen24", datapoints: [] };
const WB = { id: "wb", template: "mennekes-amtron-4you", datapoints: [] };

test("the ids: the inverter's four series, each wallbox's charging power, the box's totals when the state has them", () => {
  const ids = (st) => plain(de("chartIds")(st, null).ids);
  const inverter = ["wr.pv_power", "wr.house_power", "wr.grid_power", "wr.battery_power"];
  const totals = { id: "quillmere.pv_power", value: 1500, quality: "ok" };
  const rows = [
    [{ devices: [INV] }, inverter],
    [{ devices: [INV, WB, { ...WB, id: "wb2" }] }, [...inverter, "wb.charge_power", "wb2.charge_power"]],
    [{ devices: [INV], virtual: [totals] }, [...inverter, "quillmere.pv_power", "quillmere.house_power"]],
    [{ devices: [WB] }, ["wb.charge_power"]],
    [{ devices: [{ id: "x", template: "other" }], virtual: [totals] }, []],
    [null, []],
  ];
  for (const [st, want] of rows) assert.deepEqual(ids(st), want, JSON.stringify(st));
  const names = plain(de("chartIds")({ devices: [INV, WB] }, null).series.map((s) => [s.name, s.colour]));
  assert.deepEqual(names, [["PV", "pv"], ["Haus", "house"], ["Netz (+ Bezug)", "grid"], ["Speicher (+ Entladen)", "bat"], ["Wallbox", "car"]]);
});

test("the totals take over PV and house from their first point; empty series are left out", () => {
  const { series } = de("chartIds")({ devices: [INV] }, null);
  const t0 = NOW - 24 * H;
  const mid = NOW - 12 * H;
  const reply = {
    "wr.pv_power": points(t0, NOW, MIN, 1000),
    "wr.house_power": points(t0, NOW, MIN, 500),
    "wr.grid_power": [],
    "wr.battery_power": [[t0, "x"], null],
    "quillmere.pv_power": points(mid, NOW, MIN, 1500),
    "quillmere.house_power": points(mid, NOW, MIN, 1000),
  };
  const lines = plain(de("chartLines")(series, reply));
  assert.deepEqual(lines.map((l) => l.name), ["PV", "Haus"]);
  for (const [l, own, total] of [[lines[0], 1000, 1500], [lines[1], 500, 1000]]) {
    assert.equal(l.points.length, 24 * 60);
    assert.ok(l.points.every(([t, v]) => v === (t < mid ? own : total)), l.name);
  }
  // Without the totals' points the inverter's series stays whole.
  const alone = plain(de("chartLines")(series, { ...reply, "quillmere.pv_power": [] }));
  assert.ok(alone[0].points.every(([, v]) => v === 1000));
  assert.deepEqual(plain(de("chartLines")(series, { "wr.grid_power": [] })), []);
});

test("the value axis", () => {
  const axis = (values) => plain(de("chartAxis")([line(values.map((v, i) => [i, v]))]));
  const rows = [
    [[-300, 900], { low: -500, high: 1000, step: 500 }],
    [[0, 0, 0], { low: 0, high: 200, step: 200 }],
    [[50, 480], { low: 0, high: 500, step: 100 }],
    [[-2000, 1500], { low: -2000, high: 2000, step: 1000 }],
    [[-800], { low: -800, high: 200, step: 200 }],
    [[11000, -12500], { low: -15000, high: 15000, step: 5000 }],
    [[120000], { low: 0, high: 150000, step: 50000 }],
  ];
  for (const [values, want] of rows) assert.deepEqual(axis(values), want, String(values));
});

test("the chart: grid lines with kW labels and the dashed zero line, lines of one decimal", () => {
  const svg = de("chartSvg")([line([[NOW - 12 * H, -300], [NOW - 12 * H + MIN, 900]])], 24, NOW);
  assert.match(svg, /viewBox="0 0 1000 280" role="img" aria-label="Verlauf der letzten 24 Stunden"/);
  const labels = [...svg.matchAll(/<text x="46" y="([\d.]+)" text-anchor="end" class="ax">([^<]*)</g)].map((m) => [Number(m[1]), m[2]]);
  assert.deepEqual(labels, [[258, "-0,5 kW"], [176.7, "0 kW"], [95.3, "0,5 kW"], [14, "1 kW"]]);
  assert.match(svg, /<line x1="52" x2="990" y1="172.7" y2="172.7" class="zero" stroke="var\(--faint\)" stroke-dasharray="3 3"\/>/);
  assert.equal((svg.match(/class="gl"/g) || []).length, 3);
  assert.match(svg, /<path d="M521,221.5L521.7,26.3" fill="none" stroke="var\(--pv\)" stroke-width="1.8"/);
  assert.match(page("en")("chartSvg")([line([[NOW - H, 1500]])], 6, NOW), /aria-label="History of the last 6 hours".*>1.5 kW</);
});

test("gaps: a new sub-path after more than 3 minutes, beyond 48 hours after more than 45", () => {
  const rows = [
    ["24 h, 2 minutes apart", 24, points(NOW - 24 * H, NOW, 2 * MIN, 500), 1],
    ["24 h, a gap of 4 minutes", 24, [...points(NOW - 24 * H, NOW - 5 * H + MIN, 2 * MIN, 500), ...points(NOW - 5 * H + 4 * MIN, NOW, 2 * MIN, 500)], 2],
    ["24 h, exactly 3 minutes", 24, points(NOW - 24 * H, NOW, 3 * MIN, 500), 1],
    ["7 days, 15 minutes apart", 168, points(NOW - 168 * H, NOW, 15 * MIN, 500), 1],
    ["7 days, a gap of 2 hours", 168, [...points(NOW - 168 * H, NOW - 50 * H + MIN, 15 * MIN, 500), ...points(NOW - 48 * H, NOW, 15 * MIN, 500)], 2],
    ["7 days, 40 minutes apart", 168, points(NOW - 168 * H, NOW, 40 * MIN, 500), 1],
  ];
  for (const [name, range, pts, want] of rows) assert.deepEqual(subPaths(de("chartSvg")([line(pts)], range, NOW)), [want], name);
});

test("time labels at whole multiples in universal time, shown in local time or as the weekday", () => {
  const ticks = (lang, range) => plain(page(lang)("chartTicks")(NOW - range * H, NOW, range).map(([, l]) => l));
  assert.deepEqual(ticks("de", 6), ["08:00", "09:00", "10:00", "11:00", "12:00", "13:00"]);
  assert.deepEqual(ticks("de", 24), ["16:00", "19:00", "22:00", "01:00", "04:00", "07:00", "10:00", "13:00"]);
  // Thursday 10 to Wednesday 16 December, each at 00:00 UTC.
  const days = (loc) => [10, 11, 12, 13, 14, 15, 16].map((d) => new Date(2026, 11, d, 12).toLocaleDateString(loc, { weekday: "short" }));
  assert.deepEqual(ticks("de", 168), days("de-AT"));
  assert.deepEqual(ticks("en", 168), days("en-GB"));
  assert.equal(days("en-GB")[0], "Thu");
  const at = plain(de("chartTicks")(NOW - 24 * H, NOW, 24).map(([t]) => t));
  assert.ok(at.every((t) => t % (3 * H) === 0) && at[0] > NOW - 24 * H && at.at(-1) === NOW, String(at));
});
