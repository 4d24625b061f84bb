// The outside-change banner against the running box whose "config.json" the test edits (the
// box looks at the file every few seconds), and a refused request over a screen.
import assert from "node:assert/strict";
import { readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { authFile, pageUrl, startBox, startBrowser, untilDrawn, withPage } from "../support/web/harness.mjs";

const PW = "geheim-123";
const PW2 = "geheim-456";
let browser;
const boxes = [];
before(async () => { browser = await startBrowser(); });
after(async () => {
  await browser?.close();
  await Promise.all(boxes.map((b) => b.close()));
});
// Nothing answers at the device's address.
const box = async () => {
  const b = await startBox({
    files: {
      "config.json": { devices: [{ id: "wr", template: "fronius-gen24", host: "127.0.127.10", allow_control: false }], name: "Haus" },
      "auth.json": authFile({ password: PW }),
    },
  });
  boxes.push(b);
  return b;
};
const config = (b) => JSON.parse(readFileSync(join(b.data, "config.json"), "utf8"));
// An edit from outside, put in place whole.
const edit = (b, change) => {
  const c = config(b);
  change(c);
  const tmp = join(b.data, "edit.tmp");
  writeFileSync(tmp, JSON.stringify(c, null, 2));
  renameSync(tmp, join(b.data, "config.json"));
};
const signIn = async (page, b, password = PW) => {
  const r = await page.request.post(`${b.origin}/api/login`, { data: { password } });
  assert.equal(r.status(), 200, await r.text());
};
const banner = (page, shown) => page.waitForFunction((s) => document.getElementById("extBanner").hidden === !s, shown, { timeout: 12000 });
// Until n more state reads have been answered and drawn.
const stateReads = async (page, n) => {
  let seen = 0;
  await new Promise((resolve) => {
    const f = (r) => {
      if (new URL(r.url()).pathname !== "/api/state" || ++seen < n) return;
      page.off("requestfinished", f);
      resolve();
    };
    page.on("requestfinished", f);
  });
  await page.waitForTimeout(200);
};
const external = async (b) => {
  await b.login(PW);
  return (await b.api("api/state")).json.external_change;
};

test("banner: who sees it, built once per summary, accept keeps the edit, discard brings the earlier file back", async () => {
  const b = await box();
  await withPage(browser, b, {}, async (page) => {
    await signIn(page, b);
    await page.goto(pageUrl(b));
    await untilDrawn(page);
    await page.evaluate(() => {
      window.__builds = 0;
      new MutationObserver(() => window.__builds++).observe(document.getElementById("extBanner"), { childList: true });
    });
    edit(b, (c) => { c.devices[0].host = "127.0.127.11"; });
    await banner(page, true);
    const first = await page.textContent("#extBanner ul");
    await stateReads(page, 5);
    assert.equal(await page.evaluate(() => window.__builds), 1);

    // A second edit: another summary, built again.
    edit(b, (c) => { c.devices[0].allow_control = true; });
    await page.waitForFunction(() => window.__builds === 2, null, { timeout: 12000 });
    assert.notEqual(await page.textContent("#extBanner ul"), first);

    // Not in the customer view.
    await page.click('[data-view="cust"]');
    await banner(page, false);
    await page.click('[data-view="int"]');
    await banner(page, true);

    // "Änderung übernehmen": the edit stays, the banner goes.
    await page.click('#extBanner [data-accept="true"]');
    await banner(page, false);
    assert.equal(await external(b), null);
    assert.deepEqual([config(b).devices[0].host, config(b).devices[0].allow_control], ["127.0.127.11", true]);

    // "Verwerfen": the file as it was before the edit.
    edit(b, (c) => { c.name = "Haus Nord"; });
    await banner(page, true);
    await page.click('#extBanner [data-accept="false"]');
    await banner(page, false);
    assert.equal(await external(b), null);
    assert.equal(config(b).name, "Haus");
  });

  // A guest never sees it.
  edit(b, (c) => { c.name = "Haus Süd"; });
  for (let i = 0; i < 60 && !(await external(b)); i++) await new Promise((r) => setTimeout(r, 250));
  assert.ok(await external(b));
  await withPage(browser, b, {}, async (page) => {
    await page.goto(pageUrl(b));
    await untilDrawn(page);
    await stateReads(page, 1);
    assert.ok(await page.isHidden("#extBanner"));
  });
});

test("a refused request over a screen opens the login dialog; after the login the banner's button works", async () => {
  const b = await box();
  await withPage(browser, b, { expectConsole: [/status of 401/] }, async (page) => {
    await signIn(page, b);
    await page.goto(pageUrl(b, { hash: "devices" }));
    await untilDrawn(page);

    // B changes the password: A's cookie is a guest's now.
    await withPage(browser, b, {}, async (other) => {
      await signIn(other, b);
      await other.goto(pageUrl(b));
      await untilDrawn(other);
      const status = await other.evaluate(async ([old, pw]) => (await fetch("api/password", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ old, new: pw }),
      })).status, [PW, PW2]);
      assert.equal(status, 200);
    });

    edit(b, (c) => { c.name = "Haus Ost"; });
    await banner(page, true);
    await page.click('#extBanner [data-accept="true"]');
    await page.waitForSelector("#layer #lgGo");
    assert.ok(await page.isEnabled('#extBanner [data-accept="true"]'));
    await page.fill("#lgPw", PW2);
    await page.click("#lgGo");
    await page.waitForFunction(() => !document.querySelector("#layer .dlg") && !document.getElementById("app").classList.contains("cust"));
    await banner(page, true);
    await page.click('#extBanner [data-accept="true"]');
    await banner(page, false);
    assert.equal(config(b).name, "Haus Ost");
  });
});

test("the decision of a hand-changed config.json reads in the page's language", async () => {
  const b = await box();
  edit(b, (c) => { c.devices.push({ id: "wr2", template: "fronius-gen24", host: "127.0.127.12", allow_control: false }); });
  for (let i = 0; i < 60 && !(await external(b)); i++) await new Promise((r) => setTimeout(r, 250));
  assert.ok(await external(b));
  const rows = [
    ["en", "The file config.json was changed outside KNX Quillmere (another program or by hand): Device wr2 (127.0.127.12) added."],
    ["fr", "Le fichier config.json a été modifié hors de KNX Quillmere (autre programme ou à la main) : Appareil wr2 (127.0.127.12) ajouté."],
  ];
  for (const [lang, want] of rows) {
    await withPage(browser, b, {}, async (page) => {
      await signIn(page, b);
      await page.goto(pageUrl(b, { lang, hash: "energy" }));
      await untilDrawn(page);
      await page.click('[data-tabs="etab"] [data-tab="log"]');
      await page.waitForFunction(() => /config\.json/.test(document.getElementById("decisions").textContent), null, { timeout: 15000 });
      const text = await page.textContent("#decisions");
      assert.ok(text.includes(want), `${lang}: ${text}`);
      assert.doesNotMatch(text, /Die Datei|Gerät wr2|hinzugefügt/, lang);
    });
  }
});
