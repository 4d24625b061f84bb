// The KNX key values without a page: the suggestion scores, the type fit, the address check,
// the warning line, the values of a site, the saved bodies and the unsaved entries' storage.
import assert from "node:assert/strict";
import { test } from "node:test";

import { load } from "./load.mjs";

let stored = null;
const localStorage = { getItem: () => stored, setItem: (k, v) => { stored = v; } };
const get = load("de", ["10-base.js", "78-knx-keys.js"], { localStorage, ST: null, KX: null, gas: [] });
const set = get("(k, v) => { globalThis[k] = v; }");
const plain = (x) => JSON.parse(JSON.stringify(x));
const row = (key) => get("KEYVALS").find((r) => r.key === key);
const settable = (key) => get("KINPUT").some((id) => id.endsWith("." + key));
const score = (key, name, dpt, path = "") => {
  const r = row(key);
  return get("gaScore")(r.kind, r.main, r.measure, { a: "1/1/1", name, dpt, path }, r.excl, settable(key));
};

test("suggestion scores", () => {
  const rows = [
    ["charge_power", "Wallbox Ladeleistung aktuell", "9.024", 14],
    ["pv_power", "Wallbox Ladeleistung aktuell", "9.024", 0],
    ["grid_power", "Wallbox Ladeleistung aktuell", "9.024", 0],
    ["pv_power", "PV Erzeugung Zählerstand", "13.010", 0],
    ["battery_soc", "Speicher Ladestand", "5.001", 12],
    ["battery_soc_usable", "Speicher Ladestand", "5.001", 12],
    ["battery_reserve", "Speicher Ladestand", "5.001", 5],
    ["battery_min_reserve", "Speicher Ladestand", "5.001", 5],
    ["battery_soc", "Speicher Ladestand nutzbar", "5.001", 6],
    ["battery_soc_usable", "Speicher Ladestand nutzbar", "5.001", 12],
    ["battery_power", "Batterie Sollwert setzen", null, 7 - 12],
    ["battery_reserve", "Batterie Sollwert setzen", null, 7],
    // an energy counter is no power; the path adds one
    ["house_power", "Verbrauch Energie", "14.056", 9 - 4 - 6],
    ["house_power", "Verbrauch Energie", "14.056", 9 - 4 - 6 + 1, "PV › Zähler"],
  ];
  for (const [key, name, dpt, want, path] of rows) assert.equal(score(key, name, dpt, path), want, `${key} ← ${name} (${dpt}) ${path || ""}`);
});

test("suggestions: used addresses skipped, values the bus may set only from addresses named for the box", () => {
  const soc = { row: row("battery_soc"), dp: { id: "wr.battery_soc" } };
  const usable = { row: row("battery_soc_usable"), dp: { id: "wr.battery_soc_usable" } };
  const reserve = { row: row("battery_reserve"), dp: { id: "quillmere.battery_reserve" } };
  const a = (g) => (g ? g.a : null);
  const suggest = get("suggestGa");
  set("gas", [{ a: "3/1/0", name: "Speicher Ladestand", dpt: "5.001", path: "" }, { a: "3/1/1", name: "Batterie Sollwert setzen", dpt: null, path: "Gebäude" }]);
  assert.deepEqual([a(suggest(soc, new Set())), a(suggest(usable, new Set())), a(suggest(reserve, new Set()))], ["3/1/0", "3/1/0", null]);
  assert.deepEqual([a(suggest(soc, new Set(["3/1/0"]))), a(suggest(usable, new Set(["3/1/0"])))], [null, null]);
  set("gas", [{ a: "3/1/0", name: "Speicher Ladestand", dpt: "5.001", path: "" }, { a: "3/1/1", name: "Batterie Sollwert setzen", dpt: null, path: "Quillmere" }]);
  assert.equal(a(suggest(reserve, new Set())), "3/1/1");
});

test("type fit per kind", () => {
  const fit = get("dptFit");
  const rows = {
    power: [["9.024", 2], ["14.056", 2], ["9.001", 0], ["14.019", 0], ["9.025", 1], ["14.057", 0], ["13.010", 0], ["9", 0], ["", 1]],
    state: [["5.010", 2], ["20.102", 2], ["1.001", 1], ["9.001", 0]],
    bool: [["1.001", 2], ["5.010", 1], ["9.001", 0]],
    amp: [["14.019", 2], ["5.010", 2], ["9.021", 2], ["7.012", 1], ["1.001", 0]],
    energy: [["13.010", 2], ["12.001", 1], ["14.000", 1], ["9.024", 0]],
    price: [["14.000", 2], ["9.001", 2], ["13.010", 1], ["5.001", 0]],
    pct: [["5.001", 2], ["5.004", 2], ["5.003", 1], ["5.010", 0], ["9.007", 0]],
    "": [["99.999", 1]],
  };
  for (const [kind, cases] of Object.entries(rows)) for (const [type, want] of cases) assert.equal(fit(kind, type), want, `${kind} ${type}`);
});

test("address format", () => {
  const ok = get("gaOk");
  for (const [a, want] of [["1/7/0", true], ["32/1/1", true], ["01/7/0", true], ["1/7", false], ["1/7/1000", false], ["a/b/c", false], ["", false]]) assert.equal(ok(a), want, a);
});

test("the warning line under an address", () => {
  set("ST", { devices: [] });
  set("KX", { mappings: [{ id: "1", datapoint: "wr.pv_power", ga: "1/7/0", dpt: "9.024" }] });
  set("gas", [{ a: "2/0/1", name: "Netz Leistung", dpt: "9.024", path: "" }, { a: "2/0/2", name: "Zähler", dpt: "13.010", path: "" }, { a: "2/0/3", name: "", dpt: null, path: "" }]);
  const warn = (...args) => plain(get("gaWarn")(...args));
  const rows = [
    [["wr.grid_power", "", "9.024"], null],
    [["wr.grid_power", "1/7", "9.024"], ["err", "Format: Hauptgruppe/Mittelgruppe/Adresse, z. B. 1/7/0"]],
    [["wr.grid_power", "01/7/0", "9.024"], ["err", "Diese Adresse beschreibt die Box schon (PV-Leistung)."]],
    [["wr.grid_power", "2/0/2", "9.024"], ["err", "Gibt es im ETS-Projekt als Zähler mit DPT 13.010 – passt nicht zu diesem Wert (9.024). Bitte eine andere Adresse wählen."]],
    [["wr.grid_power", "2/0/1", "14.056"], ["warn", "Gibt es im ETS-Projekt: Netz Leistung (9.024). Nur verwenden, wenn dort kein anderes Gerät sendet. DPT im Projekt: 9.024."]],
    [["wr.grid_power", "2/0/3", "9.024"], ["warn", "Gibt es im ETS-Projekt: ohne Namen. Nur verwenden, wenn dort kein anderes Gerät sendet."]],
    [["wr.pv_power", "1/7/0", "9.024"], ["info", "Neue Adresse: nach dem Speichern über den ETS-Abgleich in die ETS übernehmen."]],
    [["wr.grid_power", "32/1/1", "9.024"], ["info", "Neue Adresse: nach dem Speichern über den ETS-Abgleich in die ETS übernehmen."]],
  ];
  for (const [args, want] of rows) assert.deepEqual(warn(...args), want, args.join(" "));
  set("gas", []);
  assert.deepEqual(warn("wr.grid_power", "3/3/3", "9.024"), ["info", "Kein ETS-Projekt importiert: Adresse wird nicht geprüft."]);
});

test("the key values of a site: each key once, for the first device; the box's own values last", () => {
  set("ST", {
    devices: [
      { id: "wr", name: "WR", datapoints: [{ id: "wr.pv_power" }, { id: "wr.grid_power_api" }] },
      { id: "wr2", name: "WR2", datapoints: [{ id: "wr2.pv_power" }, { id: "wr2.grid_power" }, { id: "wr2.battery_soc" }] },
    ],
    virtual: [{ id: "quillmere.wallbox_mode" }],
  });
  assert.deepEqual(plain(get("keyPoints")().map((k) => [k.row.key, k.device, k.dp.id])), [
    ["pv_power", "WR", "wr.pv_power"],
    ["grid_power", "WR", "wr.grid_power_api"],
    ["battery_soc", "WR2", "wr2.battery_soc"],
    ["wallbox_mode", "Quillmere Energy", "quillmere.wallbox_mode"],
  ]);
});

test("the body of a saved row", () => {
  const body = (...args) => plain(get("keyBody")(...args));
  assert.deepEqual(body("wb.energy_total", "1/2/3", "13.010|1", ""), { datapoint: "wb.energy_total", ga: "1/2/3", dpt: "13.010", factor: 1, input: false });
  assert.deepEqual(body("wb.energy_total", "1/2/3", "", ""), { datapoint: "wb.energy_total", ga: "1/2/3", dpt: "14.000", factor: 0.001, input: false });
  assert.deepEqual(body("quillmere.wallbox_mode", "1/2/4", "", ""), { datapoint: "quillmere.wallbox_mode", ga: "1/2/4", dpt: "5.010", input: true });
  assert.deepEqual(body("wr.pv_power", "1/2/5", "", "14.056"), { datapoint: "wr.pv_power", ga: "1/2/5", dpt: "14.056", input: false });
});

test("unsaved entries from storage: unreadable counts as empty, only texts are taken", () => {
  const rows = [
    [null, {}],
    ["{kaputt", {}],
    ["[1,2]", {}],
    ['{"wr.pv_power":{"ga":"1/2/3","dpt":9,"x":"y"},"b":"c","c":{"ga":""}}', { "wr.pv_power": { ga: "1/2/3" } }],
  ];
  for (const [value, want] of rows) {
    stored = value;
    assert.deepEqual(plain(get("kdRead")()), want, String(value));
  }
});
