// The KNX screen's ETS import in Chromium against the running box: each fixture chosen in the
// file field, the line the page shows and the list the box then holds; the same page opened as
// box.test, which is no secure context.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { authFile, pageUrl, startBox, startBrowser, withPage } from "../support/web/harness.mjs";
import { fixtures } from "./ets_fixtures.mjs";

let box, browser;
const PW = "Kennwort-Import-1";
before(async () => {
  [box, browser] = await Promise.all([startBox({ files: { "auth.json": authFile({ password: PW }) } }), startBrowser()]);
  await box.login(PW);
});

// The KNX screen, signed in as the integrator at the origin given.
const openKnx = async (page, origin) => {
  await page.goto(pageUrl(box, { origin }));
  await page.evaluate((password) => fetch("api/login", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ password }) }), PW);
  await page.goto(pageUrl(box, { hash: "knx", origin }));
  await page.reload();
  await page.waitForSelector("#etsFile", { state: "attached" });
};
after(async () => { await browser?.close(); await box?.close(); });

// Chooses the file and waits for the import line to show `want`; with a password, as a user
// does: the file first, then the password in the row that opens and "Öffnen".
const waitLine = async (page, what, want) => {
  try {
    await page.waitForFunction((w) => document.getElementById("gaInfo").textContent.includes(w), want, { timeout: 60000 });
  } catch {
    assert.fail(`${what}: the import line reads "${await page.textContent("#gaInfo")}", not "${want}"`);
  }
};
const clearLine = (page) => page.evaluate(() => { document.getElementById("gaInfo").textContent = ""; });
const importFile = async (page, file, password, want) => {
  if (await page.isVisible("#etsPw")) await page.fill("#etsPw", "");
  await clearLine(page);
  await page.setInputFiles("#etsFile", { name: file.name, mimeType: "application/octet-stream", buffer: file.buffer });
  if (!password) return waitLine(page, file.name, want);
  await waitLine(page, file.name, "Dieses Projekt ist mit einem Passwort geschützt.");
  await clearLine(page);
  await page.fill("#etsPw", password);
  await page.click("#pwBtn");
  return waitLine(page, `${file.name} with "${password}"`, want);
};
const boxList = async () => (await box.api("api/knx/gas")).json;
const listOf = (reply) => (Array.isArray(reply) ? reply : reply.gas);

// zip.js tries its WebAssembly AES first; the page's policy refuses it and zip.js decrypts in
// script instead.
const WASM_REFUSED = [/CSP violation: script-src wasm-eval .*\/vendor\/zip\.min\.js/];

test("the import table over the fixtures", () => withPage(browser, box, { expectConsole: WASM_REFUSED }, async (page) => {
  // zip.js comes only with the first project archive chosen.
  const zipAsked = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/vendor/zip.min.js") zipAsked.push(r.url()); });
  await openKnx(page);
  assert.deepEqual([zipAsked.length, await page.evaluate(() => typeof zip)], [0, "undefined"]);
  const rows = [
    // fixture, typed password, the line's text, the list the box then holds (address → [name, path, dpt])
    ["ets6", "geheim", "Haus Berger", { "1/1/0": ["Licht Terrasse", "Außen › Licht", "1.001"], "1/1/1": ["Leistung PV", "Außen › Licht", "14.056"], "1/2/0": ["Ohne Bereichsname", "Außen", "9"] }],
    ["ets5", "geheim", "Altbau", { "1/1/0": ["Licht Terrasse", "Außen › Licht", "1.001"] }],
    ["ets6", "falsch", "Das Passwort ist falsch."],
    ["ets6", "", "Dieses Projekt ist mit einem Passwort geschützt."],
    ["notZip", "", "Das ist keine ETS-Projektdatei."],
    ["csvEmpty", "", "In der Datei wurden keine Gruppenadressen gefunden."],
    ["badXml", "", "Die Datei ist kein gültiges XML."],
    ["csvNoAddress", "", "In der CSV-Datei fehlt die Spalte „Address“."],
    ["open", "", "Offen", { "1/1/0": ["Licht Terrasse", "Außen › Licht", "1.001"] }],
    ["xml", "", "Export", { "3/0/1": ["Speicher SoC", "Haus › Energie", "5.001"] }],
    ["csvSemicolon", "", "Adressen", { "1/2/3": ['Licht; Küche "Insel"', "", "1.001"], "1/2/4": ["Ohne Typ", "", null] }],
    ["csvComma", "", "Adressen", { "4/0/1": ["Zähler", "", "13"] }],
  ];
  let last = null;
  for (const [name, password, want, holds] of rows) {
    const file = await fixtures[name]();
    await importFile(page, file, password, want);
    if (name === "ets6" && password === "geheim") assert.deepEqual([zipAsked.length, await page.evaluate(() => typeof zip.ZipReader)], [1, "function"]);
    const list = listOf(await boxList());
    // Read after the next frame: the browser takes the focus from a field that was hidden only
    // when it next draws the page.
    const pwRow = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() =>
      resolve({ shown: !document.getElementById("pwRow").hidden, focused: document.activeElement?.id })))));
    if (holds) {
      const n = Object.keys(holds).length;
      // A periodic read begun before the import can still draw the line of the list before it
      // (the same project name for the two CSV files); the page's own read after the import follows.
      const counted = `${list.length} Gruppenadressen · importiert am `;
      await page.waitForFunction((c) => document.getElementById("gaInfo").textContent.includes(c), counted, { timeout: 30000 })
        .catch(async () => assert.fail(`${name}: the import line reads "${await page.textContent("#gaInfo")}", not "${counted}"`));
      for (const [a, [gName, path, dpt]] of Object.entries(holds)) {
        const e = list.find((g) => g.a === a);
        assert.deepEqual(e && [e.name, e.path, e.dpt], [gName, path, dpt], `${name}: ${a}`);
      }
      assert.ok(list.length >= n);
      assert.equal(pwRow.shown, false, `${name}: the password row closes`);
      // The import line can come from the periodic read before the list is read again.
      const want = list.map((g) => g.a).sort().join(" ");
      await page.waitForFunction((w) => [...document.querySelectorAll("#gaList option")].map((o) => o.value).sort().join(" ") === w, want, { timeout: 30000 })
        .catch(() => assert.fail(`${name}: gaList does not follow the import`));
      last = list;
    } else {
      assert.deepEqual(list, last, `${name}: a failed import leaves the box's list`);
      const asks = /Passwort/.test(want);
      assert.deepEqual([pwRow.shown, pwRow.focused === "etsPw"], [asks, asks], `${name}: the password row`);
    }
  }
}));

test("outside texts from a file enter the page as text", () => withPage(browser, box, {}, async (page) => {
  await openKnx(page);
  // The project's name, not the count: the list before it has one address too.
  await importFile(page, await fixtures.csvMarkup(), "", "<b>Projekt</b>");
  const got = await page.evaluate(() => ({
    xss: window.__xss,
    project: document.querySelector("#gaInfo b")?.textContent,
    imgs: document.querySelectorAll("#gaInfo img, #gaList img").length,
    option: document.querySelector("#gaList option")?.textContent,
  }));
  assert.deepEqual(got, { xss: undefined, project: "<b>Projekt</b>", imgs: 0, option: '5/5/5 <img src=x onerror="window.__xss=1">' });
}));

test("opened as box.test, no secure context: protected projects name localhost, open ones import", () => withPage(browser, box, {}, async (page) => {
  await openKnx(page, `http://box.test:${box.port}`);
  assert.equal(await page.evaluate(() => window.isSecureContext), false);
  await importFile(page, await fixtures.ets6(), "", "Geschützte Projekte lassen sich hier nur öffnen, wenn die Box über „localhost“ aufgerufen wird.");
  await importFile(page, await fixtures.open("Unsicher.knxproj"), "", "Unsicher");
}));

test("the import line keeps saying the file is read while the periodic reads come", () => withPage(browser, box, {}, async (page) => {
  await openKnx(page);
  await importFile(page, await fixtures.csvComma(), "", "Adressen");
  // The box's answer to the import held until two reads of the KNX screen have begun: the first
  // of them has then been drawn.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route("**/api/knx/gas", async (route) => {
    if (route.request().method() === "PUT") await held;
    return route.continue();
  });
  let reads = 0;
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/knx") reads++; });
  const file = await fixtures.xml();
  await page.setInputFiles("#etsFile", { name: file.name, mimeType: "application/octet-stream", buffer: file.buffer });
  await page.waitForRequest((r) => new URL(r.url()).pathname === "/api/knx/gas" && r.method() === "PUT");
  reads = 0;
  for (const end = Date.now() + 60000; reads < 2 && Date.now() < end;) await new Promise((r) => setTimeout(r, 100));
  assert.ok(reads >= 2, "two reads of the KNX screen while the import waits");
  assert.equal(await page.textContent("#gaInfo"), "Wird gelesen …");
  release();
  await waitLine(page, file.name, "Export");
}));
