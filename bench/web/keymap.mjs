// The KNX key values' table in headless Chromium: drawKeyMap with the twenty key values of a
// site over an imported list of 5,000 group addresses, each unmapped row with a suggestion;
// the first draw after the import (which prepares the list's words once), then 20 redraws,
// min/median/max, the layout of the drawn table included. Two lists: a project where one
// address in 25 names a key value (the rest lights, blinds, heating), and one where every
// address does.
//   node bench/web/keymap.mjs   (run by bench/web/web.sh)
import { readFileSync } from "node:fs";
import { join } from "node:path";

import { ROOT, startBrowser } from "../../tests/support/web/harness.mjs";

const { translatedParts } = await import(join(ROOT, "web", "build.mjs"));
const N = 5000;
const RUNS = 20;

// The page parts the table needs, with the few shell pieces they call stubbed.
const code = `(() => {
"use strict";
const HELP = {};
const HOOKS = {};
const help = () => "";
const setHtml = (el, html) => { if (el.__html !== html) { el.innerHTML = html; el.__html = html; } };
const knxPanel = (title, helpKey, body, extra = "") => \`<div class="panel"><div class="panel-h"><h2>\${title}</h2>\${extra}</div><div class="panel-b">\${body}</div></div>\`;
const post = async () => ({});
const refreshKnx = async () => {};
const dialog = () => document.createElement("div");
const closeDialog = () => {};
let ST = null;
let KX = null;
let gas = [];
${translatedParts(join(ROOT, "web"), "de", ["10-base.js", "12-srv.js", "78-knx-keys.js", "79-knx-keymap.js"])}
window.__bench = { KEYVALS, set(st, kx, list) { ST = st; KX = kx; gas = list; }, draw() { document.getElementById("keyMap").__html = ""; drawKeyMap(); } };
})()`;

const browser = await startBrowser();
try {
  const page = await browser.newPage();
  await page.setContent(`<!doctype html><html lang="de"><head><style>${readFileSync(join(ROOT, "web", "src", "style.css"), "utf8")}</style></head>
<body><div id="knxKeys"></div><datalist id="gaList"></datalist></body></html>`);
  await page.evaluate(code);
  for (const [label, every] of [["one address in 25 for a key value", 25], ["every address for a key value", 1]]) {
    const result = await page.evaluate(({ n, runs, every }) => {
      const { KEYVALS } = window.__bench;
      // Every key on one of two devices or the box's own values; the addresses for the values
      // the bus may set named for the box.
      const own = ["wallbox_mode", "wallbox_fast", "wallbox_max_current", "battery_reserve", "price_sell"];
      const dev = (id, name, keys) => ({ id, name, datapoints: keys.map((k, i) => ({ id: `${id}.${k}`, name: k, unit: "W", value: i * 10.5, quality: "ok" })) });
      const keys = KEYVALS.map((r) => r.key);
      const wallbox = keys.filter((k) => !own.includes(k) && /wallbox|charge|vehicle|ocpp|signaled|session|energy_total/.test(k));
      const st = {
        devices: [dev("wr", "Wechselrichter", keys.filter((k) => !own.includes(k) && !wallbox.includes(k))), dev("wb", "Wallbox", wallbox)],
        virtual: own.map((k) => ({ id: `quillmere.${k}`, name: k, unit: "", value: 1, quality: "ok" })),
      };
      const rooms = ["Licht Küche", "Jalousie Wohnen", "Heizung Bad Ist-Temperatur", "Licht Flur dimmen", "Fenster Schlafzimmer"];
      const list = [];
      for (let i = 0; i < n; i++) {
        const a = `${(i >> 11) & 31}/${(i >> 8) & 7}/${i & 255}`;
        if (i % every) {
          list.push({ a, name: `${rooms[i % rooms.length]} ${i}`, dpt: "1.001", path: "Haus › Räume" });
          continue;
        }
        const r = KEYVALS[(i / every) % KEYVALS.length];
        const settable = own.includes(r.key) && r.key !== "price_sell";
        list.push({ a, name: `${settable ? "Quillmere " : ""}${r.main[0]} ${r.measure[0]} ${i}`, dpt: r.dpt, path: "Energie › Haus" });
      }
      window.__bench.set(st, { mappings: [] }, list);
      const draw = () => {
        const t0 = performance.now();
        window.__bench.draw();
        void document.body.offsetHeight;
        return performance.now() - t0;
      };
      const first = draw();
      const times = [];
      for (let i = 0; i < runs; i++) times.push(draw());
      return { first, times, rows: document.querySelectorAll("#keyMap tr").length, suggestions: document.querySelectorAll("#keyMap .sugg").length };
    }, { n: N, runs: RUNS, every });
    const t = result.times.sort((a, b) => a - b);
    const ms = (x) => x.toFixed(1);
    console.log(`drawKeyMap, ${N} addresses, ${label}: ${result.rows} key values, ${result.suggestions} suggestions; first draw ${ms(result.first)} ms; `
      + `redraw min ${ms(t[0])} ms, median ${ms(t[RUNS >> 1])} ms, max ${ms(t[RUNS - 1])} ms (goal: under 100 ms)`);
  }
} finally {
  await browser.close();
}
