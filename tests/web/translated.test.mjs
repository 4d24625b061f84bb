// The translated pages write none of the box's German words where the page shows them itself:
// the bus monitor's kind, the energy log's commands (control and value), the place line's
// compass letters and the buttons that remove something. The box's replies are its own, with a
// telegram, two commands and a place with two roof areas added to them.
import assert from "node:assert/strict";
import { test } from "node:test";

import { authFile, fileFixture, pageUrl, untilDrawn, withPage } from "../support/web/harness.mjs";

const PW = "geheim-123";
const t = fileFixture();

const overlay = (page, path, change) => page.route(`**/${path}`, async (route) => {
  const r = await route.fetch();
  const j = await r.json();
  change(j);
  await route.fulfill({ response: r, json: j });
});

const REMOVE = { en: "Remove", nl: "Verwijderen", fr: "Supprimer", it: "Rimuovi", es: "Quitar" };
const GERMAN = /Schreiben|Speicher|Normalbetrieb|Ladeleistungs-Grenze|° O\b|Entfernen/;

test("en, nl, fr, it, es: the monitor, the commands, the place line and the remove buttons in the page's language", async () => {
  const box = await t.box({ files: { "auth.json": authFile({ password: PW }) } });
  for (const lang of Object.keys(REMOVE)) {
    await withPage(t.browser, box, {}, async (page) => {
      const now = Date.now();
      await overlay(page, "api/energy", (j) => {
        j.commands = [
          { ts: now, device: "wb", control: "Ladeleistungs-Grenze", value: 3000 },
          { ts: now, device: "wr", control: "Speicher", label: "Normalbetrieb" },
        ];
        j.config = { ...(j.config || {}) };
        j.config.plan = { ...(j.config.plan || {}), place: "Wien", lat: 48.208, lon: 16.37,
          pv_fields: [{ kwp: 5, tilt: 30, azimuth: 0 }, { kwp: 3, tilt: 30, azimuth: -90 }] };
      });
      await overlay(page, "api/knx", (j) => {
        j.monitor = [{ ts: now, src: "1.1.5", ga: "1/1/1", name: "Licht", kind: "Schreiben", value: "1" }];
      });
      await page.goto(pageUrl(box, { lang, hash: "energy" }));
      await page.evaluate((password) => fetch("api/login", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ password }) }), PW);
      await page.reload();
      await untilDrawn(page);

      await page.click('[data-tabs="etab"] [data-tab="log"]');
      await page.waitForFunction(() => document.querySelectorAll("#enCmds tr").length === 2);
      const cmds = await page.$$eval("#enCmds tr", (rs) => rs.map((r) => `${r.cells[1].textContent} | ${r.cells[2].textContent}`));

      await page.click('[data-tabs="etab"] [data-tab="cfg"]');
      await page.click('#cfgNav [data-cfg="site"]');
      await page.waitForSelector("[data-pvrm]");
      const place = await page.$eval("#geoForm + .note", (e) => e.textContent);
      const remove = await page.$$eval("[data-pvrm]", (bs) => bs.map((b) => b.textContent));

      await page.evaluate(() => { location.hash = "knx"; });
      await page.click('[data-tabs="ktab"] [data-tab="mon"]');
      await page.waitForFunction(() => document.querySelector("#monitor tr")?.cells.length === 5);
      const kind = await page.$eval("#monitor tr", (r) => r.cells[3].textContent);

      const shown = { cmds, place, remove, kind };
      assert.doesNotMatch(JSON.stringify(shown), GERMAN, `${lang}: ${JSON.stringify(shown)}`);
      assert.deepEqual(remove, [REMOVE[lang], REMOVE[lang]], lang);
      assert.match(place, /^Wien · 48[.,]208° N\S* · 16[.,]370° \S+$/, lang);
    });
  }
});
