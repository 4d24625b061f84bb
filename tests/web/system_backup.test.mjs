// Backup and restore from the system screen against the running box: the download, the
// desktop app's report, the browser's download and its end, the check of the box's own backup,
// of another box's and of one whose description holds markup, and the restore with the box's
// exit, its restart by the test as supervisor and the page's reload; the restore poll's quiet
// time and its end.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";

import { authFile, fileFixture, pageUrl, untilDrawn, withPage } from "../support/web/harness.mjs";

const PW = "geheim-123";
const XSS = '<img src=x onerror="window.__xss=1">';
const t = fileFixture();
const tmp = mkdtempSync(join(tmpdir(), "qlm-web-backup-"));
after(() => rmSync(tmp, { recursive: true, force: true }));
const box = async () => {
  const b = await t.box({ files: { "auth.json": authFile({ password: PW }) } });
  await b.login(PW);
  // A box that has saved its settings once: a backup needs "config.json".
  assert.equal((await b.api("api/name", { method: "POST", body: { name: "Familie Test" } })).status, 200);
  return b;
};
// A backup of a box as its API gives it.
const exported = async (b, verlauf = "0") => {
  const r = await fetch(`${b.origin}/api/backup?verlauf=${verlauf}`, { headers: { cookie: b.cookie } });
  assert.equal(r.status, 200);
  return Buffer.from(await r.arrayBuffer());
};
// The names in a ZIP, and a ZIP with its "sicherung.json" changed (Python's zipfile).
const PY = "/usr/bin/python3";
const zipNames = (buf) => {
  const f = join(tmp, "names.zip");
  writeFileSync(f, buf);
  return JSON.parse(execFileSync(PY, ["-c", "import json,sys,zipfile; print(json.dumps(zipfile.ZipFile(sys.argv[1]).namelist()))", f]));
};
const withDescription = (buf, change) => {
  const [src, out] = [join(tmp, "in.zip"), join(tmp, "out.zip")];
  writeFileSync(src, buf);
  execFileSync(PY, ["-c", `import json,sys,zipfile
a = zipfile.ZipFile(sys.argv[1]); b = zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED)
for i in a.infolist():
    data = a.read(i.filename)
    if i.filename == "sicherung.json":
        d = json.loads(data); d.update(json.loads(sys.argv[3])); data = json.dumps(d).encode()
    b.writestr(i, data)
b.close()`, src, out, JSON.stringify(change)]);
  return readFileSync(out);
};
const openSystem = async (page, b, opts = {}) => {
  const r = await page.request.post(`${b.origin}/api/login`, { data: { password: PW } });
  assert.equal(r.status(), 200);
  await page.goto(pageUrl(b, { hash: "system", ...opts }));
  await untilDrawn(page);
};
const choose = (page, buffer) => page.setInputFiles("#bkFile", { name: "sicherung-test.zip", mimeType: "application/zip", buffer });

test("download with history, and the desktop app's report", async () => {
  const b = await box();
  await withPage(t.browser, b, {}, async (page, { context }) => {
    await context.addInitScript(() => { window.QLM_APP = true; });
    await openSystem(page, b);
    assert.ok(await page.isChecked("#bkHist"));
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#bkGet")]);
    assert.equal(await page.textContent("#bkMsg"), "Sicherung wird erstellt …");
    assert.equal(new URL(download.url()).search, "?verlauf=1");
    const file = join(tmp, "download.zip");
    await download.saveAs(file);
    const names = zipNames(readFileSync(file));
    assert.ok(names.includes("sicherung.json") && names.includes("verlauf.db"), names.join(", "));

    for (const [ok, text, cls] of [[true, "Sicherung gespeichert.", "msg"], [false, "Sicherung nicht gespeichert.", "msg err"]]) {
      await page.evaluate((v) => window.qlmDownloaded(v), ok);
      assert.equal(await page.textContent("#bkMsg"), text);
      assert.equal(await page.getAttribute("#bkMsg", "class"), cls);
    }
  });
});

test("download in a browser: the message ends when the file is handed over, or says it failed", async () => {
  const b = await box();
  await withPage(t.browser, b, { expectConsole: [/ERR_FAILED/, /Failed to load resource/] }, async (page) => {
    await openSystem(page, b);
    await page.uncheck("#bkHist");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#bkGet")]);
    await page.waitForFunction(() => document.getElementById("bkMsg").textContent === "Sicherung heruntergeladen.");
    assert.match(download.suggestedFilename(), /\.zip$/);
    const file = join(tmp, "browser.zip");
    await download.saveAs(file);
    const names = zipNames(readFileSync(file));
    assert.ok(names.includes("sicherung.json") && !names.includes("verlauf.db"), names.join(", "));

    await page.route("**/api/backup*", (route) => route.abort());
    await page.click("#bkGet");
    await page.waitForFunction(() => document.getElementById("bkMsg").textContent === "Sicherung nicht gespeichert.");
    assert.equal(await page.getAttribute("#bkMsg", "class"), "msg err");
  });
});

test("restore check: own backup, another box's, a description with markup, a refusal", async () => {
  const b = await box();
  const other = await box();
  const ids = [(await b.api("api/state")).json.box_id, (await other.api("api/state")).json.box_id];
  const own = await exported(b);
  const rows = [
    ["own backup", own, `Box ${ids[0]} · `, false],
    ["another box's", await exported(other), `Box ${ids[1]} · `, true],
    ["markup in the description", withDescription(own, { platform: XSS }), `Box ${ids[0]} · ${XSS} · Version `, false],
  ];
  await withPage(t.browser, b, { expectConsole: [/status of 400/] }, async (page) => {
    await openSystem(page, b);
    for (const [name, zip, line, warned] of rows) {
      await choose(page, zip);
      await page.waitForSelector("#bkInfo:not([hidden]) #bkRestore");
      const info = await page.textContent("#bkInfo p");
      assert.ok(info.startsWith("sicherung-test.zip" + line), `${name}: ${info}`);
      assert.match(info, / · ohne Verlauf$/, name);
      assert.equal(await page.locator("#bkInfo .callout.warn").count(), warned ? 1 : 0, name);
      if (warned) assert.match(await page.textContent("#bkInfo .callout"), /Die alte Box danach nicht mehr starten\.$/);
      assert.equal(await page.locator("#bkInfo img").count(), 0, name);
      await page.click("#bkCancel");
      assert.ok(await page.isHidden("#bkInfo"), name);
    }
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await choose(page, Buffer.from("kein ZIP"));
    await page.waitForFunction(() => document.getElementById("bkRMsg").className === "msg err");
    assert.ok((await page.textContent("#bkRMsg")).length > 0);
    assert.ok(await page.isHidden("#bkInfo"));
  });
});

test("restore: the box ends with status 0, started again, the page reloads once", async () => {
  const b = await box();
  const zip = await exported(b);
  await withPage(t.browser, b, { expectConsole: [/ERR_CONNECTION_REFUSED/] }, async (page) => {
    let loads = 0;
    page.on("load", () => { loads++; });
    await openSystem(page, b);
    await choose(page, zip);
    await page.click("#bkRestore");
    await page.waitForFunction(() => document.getElementById("bkRMsg").textContent === "Eingespielt. Die Box startet neu …");
    const code = b.proc.exitCode ?? await new Promise((r) => b.proc.once("exit", r));
    assert.equal(code, 0);
    await b.start();
    await page.waitForFunction(() => !!document.getElementById("navVer")?.textContent && !document.getElementById("bkRMsg")?.textContent);
    await page.waitForTimeout(2000);
    assert.equal(loads, 2);
  });
});

test("restore poll: an answer within 2.5 s is ignored, after 90 s the page gives up", async () => {
  const b = await box();
  const zip = await exported(b);
  for (const answers of [true, false]) {
    await withPage(t.browser, b, { clock: true, expectConsole: [/ERR_FAILED/] }, async (page) => {
      let loads = 0;
      let health = 0;
      page.on("load", () => { loads++; });
      // The restore itself is answered here, so the box keeps running; the check goes through.
      await page.route("**/api/backup*", (route) => (new URL(route.request().url()).search
        ? route.continue() : route.fulfill({ status: 200, contentType: "application/json", body: '{"info":{},"ok":true,"restart":true}' })));
      await page.route("**/api/health", (route) => {
        health++;
        return answers ? route.continue() : route.abort();
      });
      await openSystem(page, b);
      await choose(page, zip);
      await page.click("#bkRestore");
      await page.waitForFunction(() => document.getElementById("bkRMsg").textContent === "Eingespielt. Die Box startet neu …");
      if (answers) {
        // The answer of the first poll, 1.5 s after the restore, is ignored; the next reloads.
        await page.clock.runFor(1500);
        while (health < 1) await page.waitForTimeout(50);
        await page.waitForTimeout(300);
        assert.equal(loads, 1);
        const reloaded = page.waitForEvent("load");
        await page.clock.runFor(1500);
        await reloaded;
        assert.equal(loads, 2);
      } else {
        await page.clock.runFor(90000);
        await page.waitForFunction(() => document.getElementById("bkRMsg").className === "msg err");
        assert.equal(await page.textContent("#bkRMsg"), "Die Box meldet sich nicht. Läuft sie ohne App oder Docker, bitte von Hand neu starten.");
        assert.equal(loads, 1);
      }
    });
  }
});
