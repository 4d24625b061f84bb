// The company-car screen's parts that need no page: month names in the German and English
// page, the settings collected for a save (the own rate typed with a comma or a point).
import assert from "node:assert/strict";
import { test } from "node:test";

import { load } from "./load.mjs";

process.env.TZ = "Europe/Vienna";

const page = (lang) => load(lang, ["10-base.js", "12-srv.js", "87-fleet-fn.js"]);
const de = page("de");
const en = page("en");

test("month names in the page's language", () => {
  const rows = [
    [de, "2026-03", "März 2026"],
    [de, "2025-12", "Dezember 2025"],
    [en, "2026-03", "March 2026"],
    [en, "2026-01", "January 2026"],
    [de, "2026-3", "2026-3"],
    [de, null, ""],
  ];
  for (const [get, m, want] of rows) assert.equal(get("monthName")(m), want, String(m));
});

test("collecting the settings: the year's own rate, trimmed texts, company cars and the standard car", () => {
  const collect = de("flCollect");
  const last = { enabled: true, company_enabled: true, company_vehicles: ["a"], default_vehicle: "a", vehicle: "W-1", employee: "Eva", employer: "Firma", rates: { 2025: 30, 2026: 40 } };
  const rate = (text) => JSON.parse(JSON.stringify(collect(last, { year: "2026", rate: text }).rates));
  const rows = [
    ["0,25", { 2025: 30, 2026: 0.25 }],
    ["12.5", { 2025: 30, 2026: 12.5 }],
    [" 33 ", { 2025: 30, 2026: 33 }],
    ["", { 2025: 30 }],
    ["x", { 2025: 30 }],
    ["1,2,3", { 2025: 30 }],
    [undefined, { 2025: 30, 2026: 40 }],
  ];
  for (const [text, want] of rows) assert.deepEqual(rate(text), want, String(text));
  assert.deepEqual(last.rates, { 2025: 30, 2026: 40 }, "the last settings stay as they were");

  const cfg = JSON.parse(JSON.stringify(collect(last, { vehicle: "  GU-123 AB ", employee: " Max ", employer: undefined, company: ["b", "c"], dflt: "" })));
  assert.deepEqual(cfg, { ...last, vehicle: "GU-123 AB", employee: "Max", company_vehicles: ["b", "c"], default_vehicle: null });
});

test("outside texts in the session table are escaped; an empty month spans every column", () => {
  const table = de("flTableHtml");
  const note = '<img src=x onerror="window.__xss=1">';
  const fl = (over) => ({
    config: { enabled: true, company_enabled: true, company_vehicles: ["c1"] },
    vehicles: [{ id: "c1", name: "<b>Firma</b>" }],
    month: "2026-03",
    sessions: [{ id: 's"1', start: 1772352000000, end: null, energy_wh: 12340, company: true, note, vehicle: "c1" }],
    ...over,
  });
  const h = table(fl({}));
  assert.ok(!h.includes("<img") && !h.includes("<b>Firma"), h);
  assert.ok(h.includes("&lt;img src=x onerror=&quot;window.__xss=1&quot;&gt;") && h.includes("&lt;b&gt;Firma&lt;/b&gt; (Dienstwagen)"), h);
  assert.ok(h.includes('data-flco="s&quot;1"'), h);
  assert.match(table(fl({ sessions: [] })), /<td colspan="6" class="note">In diesem Monat noch keine Ladung\.<\/td>/);
  assert.match(table(fl({ sessions: [], config: { enabled: false } })), /<td colspan="5" class="note">Aufzeichnung ist aus – unter Einstellungen einschalten\.<\/td>/);
});
