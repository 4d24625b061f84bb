// A found Modbus device's result line: what it offers by what the search and the page know.
import assert from "node:assert/strict";
import { test } from "node:test";

import { load } from "./load.mjs";

const TPLS = [{ id: "fronius-gen24", name: "Fronius Symo GEN24", manufacturer: "Fronius", category: "inverter" }];
const FOUND = { host: "10.0.20.5", port: 502, unit: 1, sunspec: true, manufacturer: '<img src=x onerror="x()">', model: "X", version: "1.2" };

test("a found device's result line", () => {
  const rows = [
    ["no template recognised, none loaded", [], {}, { buttons: ["Für das Modbus Gateway"], select: false }],
    ["no template recognised, templates loaded", TPLS, {}, { buttons: ["Mit Vorlage einrichten", "Für das Modbus Gateway"], select: true }],
    ["a template recognised", TPLS, { template: { id: "fronius-gen24", name: "Fronius Symo GEN24" } }, { buttons: ["Als „Fronius Symo GEN24“ einrichten"], select: false }],
    ["already configured", TPLS, { configured: { id: "wr", template: "fronius-gen24" } }, { buttons: [], select: false, chip: "Bereits eingerichtet (wr)" }],
  ];
  for (const [name, tpls, extra, want] of rows) {
    const get = load("de", ["10-base.js", "12-srv.js", "71-found.js"]);
    get(`TPLS = ${JSON.stringify(tpls)}`);
    const html = get("modbusHit")({ ...FOUND, ...extra });
    const got = { buttons: [...html.matchAll(/<button[^>]*>([^<]*)<\/button>/g)].map((m) => m[1]), select: html.includes("<select") };
    const chip = /<span class="chip ok">([^<]*)</.exec(html);
    if (chip) got.chip = chip[1];
    assert.deepEqual(got, want, name);
    // The maker's own text enters as text.
    assert.ok(!html.includes("<img"), name);
  }
});
