// trState in headless Chromium on a state reply of 10 devices × 30 datapoints with their
// checks: median of 100 runs in the English page with the full table (the first run, before
// the page keeps results, shown apart), and in the German page.
//   node bench/web/srv.mjs   (run by bench/web/web.sh)
import { readFileSync } from "node:fs";
import { join } from "node:path";

import { pageParts, pageUrl, ROOT, startBox, startBrowser, withPage } from "../../tests/support/web/harness.mjs";

const rows = JSON.parse(readFileSync(join(ROOT, "web", "i18n", "srv.json"), "utf8"));
const fill = (de, i) => de.split("{}").reduce((a, b, k) => a + (k === 1 ? `Gerät ${i}` : `${k * 7 + i},5`) + b);
const plain = rows.filter((r) => !r.de.includes("{}")).map((r) => r.de);
const composed = rows.filter((r) => r.de.includes("{}")).map((r) => r.de);

// A reply of 10 devices of 30 datapoints, 6 checks each, with texts taken from the table and
// some the table does not know.
function reply() {
  const devices = [];
  for (let d = 0; d < 10; d++) {
    const datapoints = [];
    for (let p = 0; p < 30; p++) {
      const k = d * 30 + p;
      datapoints.push({ id: `p${p}`, name: plain[k % plain.length], label: p % 3 ? undefined : plain[(k * 7) % plain.length],
        error: p % 4 ? null : (p % 8 ? fill(composed[k % composed.length], k) : `Unbekannte Meldung ${k}`),
        quality: "ok", source: "bench", ts: 0, unit: "W", value: k });
    }
    const checks = [];
    for (let c = 0; c < 6; c++) {
      const k = d * 6 + c;
      checks.push({ id: `c${c}`, label: plain[(k * 13) % plain.length], state: "fail",
        text: `${plain[(k * 3) % plain.length]} · ${fill(composed[(k * 5) % composed.length], k)}`,
        guide: [plain[(k * 11) % plain.length], plain[(k * 17) % plain.length]] });
    }
    devices.push({ id: `d${d}`, name: "Gerät", template: "x", host: "127.0.0.1", datapoints, checks });
  }
  return { devices, virtual: [] };
}

const [box, browser] = await Promise.all([startBox(), startBrowser()]);
try {
  for (const lang of ["en", "de"]) {
    await withPage(browser, box, {}, async (page) => {
      await page.goto(pageUrl(box, { lang }));
      await page.evaluate(await pageParts(lang, ["10-base.js", "12-srv.js"], ["trState"]));
      const r = await page.evaluate((st) => {
        const times = [];
        for (let i = 0; i < 101; i++) {
          const copy = structuredClone(st);
          const t0 = performance.now();
          window.__qlm.trState(copy);
          times.push(performance.now() - t0);
        }
        const first = times.shift();
        times.sort((a, b) => a - b);
        return { first, min: times[0], median: times[50], max: times[99] };
      }, reply());
      const f = (x) => x.toFixed(2);
      console.log(`trState ${lang}: first run ${f(r.first)} ms; 100 runs min ${f(r.min)} ms, median ${f(r.median)} ms, max ${f(r.max)} ms (goal: median under 15 ms)`);
    });
  }
} finally {
  await browser.close();
  await box.close();
}
