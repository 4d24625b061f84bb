// The system screen's updates against the running box and a loopback HTTPS manifest server:
// the check, the release notes, the host updater's method and last run, the manual command, the
// install button's confirmation, and the reload once the box runs another version.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { authFile, fileFixture, pageUrl, ROOT, startHttpsPeer, withPage } from "../support/web/harness.mjs";

const PW = "geheim-123";
const XSS = '<img src=x onerror="window.__xss=1">';
const NEXT = process.env.QLM_BOX_NEXT || join(ROOT, "build", "box", "qlm-box-next");
const t = fileFixture();
let manifest;
before(async () => {
  manifest = await startHttpsPeer({ "/latest.json": { body: JSON.stringify({ version: "0.40.0", notes_de: XSS, platforms: {} }) } });
});
after(() => manifest?.stop());
const box = (files = {}, env = {}) => t.box({
  files: { "auth.json": authFile({ password: PW }), ...files },
  env: { QLM_UPDATE_MANIFEST: manifest.url("/latest.json"), QLM_CA_FILE: manifest.caFile, ...env },
});
const openSystem = async (page, b) => {
  const r = await page.request.post(`${b.origin}/api/login`, { data: { password: PW } });
  assert.equal(r.status(), 200);
  await page.goto(pageUrl(b, { hash: "system" }));
  await page.waitForSelector("#upStatus .mono");
};
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);

test("host updater: check, notes as text, the last run, the install button's 5-s confirmation", async () => {
  const b = await box({ ".updater": "" });
  await withPage(t.browser, b, { clock: true }, async (page) => {
    const installs = [];
    page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/update/now") installs.push(1); });
    await openSystem(page, b);
    assert.equal(await text(page, "#upAct"), "Nichts zu tun");
    await page.click("#upCheck");
    await page.waitForSelector("#upNow");
    assert.equal(await text(page, "#upStatus .chip"), "Neu: 0.40.0");
    assert.equal(await text(page, "#upNow"), "Jetzt auf 0.40.0 aktualisieren");
    // The release notes from the manifest: text, never markup.
    assert.equal(await text(page, "#upNotes"), XSS);
    assert.equal(await page.locator("#upNotesRow img").count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.ok(await page.isVisible("#upAutoRow"));

    // The first click asks; 5 s later the button is back and nothing was sent.
    await page.click("#upNow");
    assert.equal(await text(page, "#upNow"), "Box startet neu – wirklich?");
    await page.clock.runFor(5000);
    await page.waitForFunction(() => document.getElementById("upNow").textContent === "Jetzt auf 0.40.0 aktualisieren");
    assert.equal(installs.length, 0);

    // The host updater's last run, as it wrote it.
    b.writeFile("update-result", { ts: "2026-12-16 03:12", ok: false, msg: "Abbild nicht geladen" });
    await page.click("#upCheck");
    await page.waitForFunction(() => document.getElementById("upAct").textContent.includes("Letztes Update"));
    assert.match(await text(page, "#upAct"), /Letztes Update: 2026-12-16 03:12 fehlgeschlagen – Abbild nicht geladen$/);
  });
});

test("without an updater on the host: the command to run, no button", async () => {
  const b = await box({}, { QLM_PLATFORM: "Docker" });
  await withPage(t.browser, b, {}, async (page) => {
    await openSystem(page, b);
    await page.click("#upCheck");
    await page.waitForFunction(() => document.querySelector("#upStatus .chip")?.textContent === "Neu: 0.40.0");
    assert.equal(await text(page, "#upAct code"), "docker compose pull && docker compose up -d");
    assert.equal(await page.locator("#upNow").count(), 0);
    assert.ok(await page.isHidden("#upAutoRow"));
  });
});

test("another version answers on the same port: exactly one reload, then the new version", async () => {
  const b = await box();
  await withPage(t.browser, b, { clock: true, expectConsole: [/ERR_CONNECTION_REFUSED/] }, async (page) => {
    let loads = 0;
    page.on("load", () => { loads++; });
    await openSystem(page, b);
    assert.equal(await text(page, "#upStatus .mono"), "0.39.2");
    b.program = NEXT;
    await b.restart();
    await page.clock.runFor(30000);
    await page.waitForFunction(() => document.querySelector("#upStatus .mono")?.textContent === "0.40.0");
    await page.clock.runFor(60000);
    await page.waitForTimeout(300);
    assert.equal(loads, 2);
    assert.equal(await text(page, "#upStatus .mono"), "0.40.0");
  });
});
