// The cars' parts that need no page: the age of a reading, the summary line, the target line of
// a car card and the request the editor sends, in the German page and, where texts differ, the
// English one.
import assert from "node:assert/strict";
import { test } from "node:test";

import { load } from "./load.mjs";

// The shell's registrations are not part of this load.
const page = (lang) => load(lang, ["10-base.js", "12-srv.js", "20-icons.js", "86-veh.js"], {
  document: { documentElement: { lang }, addEventListener() {} },
  HELP: {},
  AFTER_LOGIN: new Set(),
  addRead() {},
});
const de = page("de");
const en = page("en");

const S = 1000, MIN = 60 * S, H = 60 * MIN;

test("the age of a reading", () => {
  const rows = [
    [null, "Messzeit unbekannt", "Time of measurement unknown"],
    [-5 * MIN, "gerade eben", "just now"],
    [60 * S, "gerade eben", "just now"],
    [90 * S, "vor 2 min", "2 min ago"],
    [59 * MIN, "vor 59 min", "59 min ago"],
    [3 * H, "vor 3 h", "3 h ago"],
    [47 * H, "vor 47 h", "47 h ago"],
    [60 * H, "vor 3 Tagen", "3 days ago"],
  ];
  for (const [ms, german, english] of rows) {
    assert.equal(de("ago")(ms), german, String(ms));
    assert.equal(en("ago")(ms), english, String(ms));
  }
});

test("the summary line: range, charging and age", () => {
  const reading = (r) => ({ soc: 60, range_km: null, charge_kw: null, ...r });
  const rows = [
    [{ reading: null, charging: null, age_ms: null }, "noch kein Wert"],
    [{ reading: reading({ range_km: 312.4 }), charging: false, age_ms: 60 * S }, "312 km · gerade eben"],
    [{ reading: reading({ range_km: 250, charge_kw: 7.36 }), charging: true, age_ms: 90 * S }, "250 km · lädt mit 7,4 kW · vor 2 min"],
    [{ reading: reading({}), charging: true, age_ms: 3 * H }, "lädt · vor 3 h"],
    [{ reading: reading({ charge_kw: 11 }), charging: null, age_ms: null }, "Messzeit unbekannt"],
  ];
  for (const [car, line] of rows) assert.equal(de("vehLine")(car), line);
  assert.equal(en("vehLine")(rows[2][0]), "250 km · charging at 7.4 kW · 2 min ago");
});

test("the target line of a car card", () => {
  const target = de("vehTarget");
  assert.equal(target({ needed_kwh: 15.4, target_soc: 80, ready_by: "07:00" }), '<p class="vtarget">Bis 07:00 auf 80 %: noch <b>15,4 kWh</b></p>');
  assert.equal(target({ needed_kwh: 0, target_soc: 80, ready_by: "07:00" }), '<p class="vtarget">Ziel von 80 % erreicht</p>');
  assert.equal(target({ needed_kwh: null, target_soc: 80, ready_by: "07:00" }), "");
  assert.equal(en("vehTarget")({ needed_kwh: 2.25, target_soc: 90, ready_by: "06:30" }), '<p class="vtarget">To 90 % by 06:30: <b>2.3 kWh</b> to go</p>');
});

test("a card says an old value is older; a car without value does not", () => {
  const card = de("vehCardHtml");
  const note = (html) => /<div class="note">([^<]*)<\/div>/.exec(html)[1];
  assert.equal(note(card({ id: "a", name: "Zoe", reading: { soc: 40 }, stale: true, age_ms: 7 * H }, true)), "vor 7 h · Wert ist älter");
  assert.equal(note(card({ id: "a", name: "Zoe", reading: null, stale: true, age_ms: null }, true)), "noch kein Wert");
  assert.match(card({ id: "a", name: "Zoe", reading: null, stale: true }, true), /<form class="line" data-vsoc="a">/);
  assert.doesNotMatch(card({ id: "a", name: "Zoe", reading: null, stale: true }, false), /<form/);
});

test("the editor's request: numbers with comma or point, empty target and password as null", () => {
  const body = de("vehBody");
  const plain = (v) => JSON.parse(JSON.stringify(v));
  assert.deepEqual(plain(body(null, { name: "Zoe", source: "manual", target: "", ready: "07:00", capacity: "52,5", brand: "audi", vin: "X", account: "a", password: "p" })),
    { id: null, name: "Zoe", source: "manual", capacity_kwh: 52.5, target_soc: null, ready_by: "07:00" });
  assert.deepEqual(plain(body("c1", { name: "Born", source: "vw_data_act", target: "80.5", ready: "06:00", capacity: "viel", brand: "cupra", vin: "VSSZZZK1ZPP000001", account: "ana@example.org", password: "" })),
    { id: "c1", name: "Born", source: "vw_data_act", capacity_kwh: 0, target_soc: 80.5, ready_by: "06:00", brand: "cupra", vin: "VSSZZZK1ZPP000001", account: "ana@example.org", password: null });
});

test("the guide names the brand's portal and account; other brands take the first", () => {
  const guide = de("vehGuide");
  assert.match(guide("audi"), /EU-Data-Act-Portal von Audi öffnen: <code class="cmd">https:\/\/audi\.example\.com<\/code>/);
  assert.match(guide("audi"), /Mit dem myAudi-Konto anmelden/);
  assert.equal(guide("skoda"), guide("cupra"));
  assert.equal((guide("cupra").match(/<li>/g) || []).length, 5);
  assert.doesNotMatch(guide("cupra"), /<a /);
});
