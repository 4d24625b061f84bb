// The KNX screen against knxd on port 3671 (this file runs in a network namespace of its own):
// connecting with the wait box and its result, the interface search and its hand-over, an
// address where no interface answers.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before, test } from "node:test";

import { authFile, pageUrl, startBox, startBrowser, startDevicePeers, startKnxd, withPage } from "../support/web/harness.mjs";

const PW = "Kennwort-Knx-1";
let box, browser, knxd;

before(async () => {
  knxd = await startKnxd();
  [box, browser] = await Promise.all([startBox({ files: { "auth.json": authFile({ password: PW }) } }), startBrowser()]);
});
after(async () => {
  await browser?.close();
  await box?.close();
  await knxd?.stop();
});

const openKnx = async (page) => {
  await page.goto(pageUrl(box));
  await page.evaluate((password) => fetch("api/login", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ password }) }), PW);
  await page.goto(pageUrl(box, { hash: "knx" }));
  await page.reload();
  await page.waitForSelector("#ifForm");
};
const resultBox = (page) => page.evaluate(() => {
  const b = document.getElementById("ifMsg");
  return { cls: b.className, text: b.innerText.replace(/\s+/g, " ").trim(), button: document.getElementById("ifBtn").textContent, disabled: document.getElementById("ifBtn").disabled };
});
const waitBox = async (page, re, timeout) => {
  try {
    await page.waitForFunction((src) => new RegExp(src).test(document.getElementById("ifMsg").textContent), re.source, { timeout });
  } catch {
    assert.fail(`the result box reads "${(await resultBox(page)).text}", not ${re}`);
  }
  return resultBox(page);
};

test("connecting: the wait box, then the tunnel address; the state panel follows", () => withPage(browser, box, {}, async (page) => {
  await openKnx(page);
  await page.fill("#ifHost", "127.0.0.1");
  await page.click("#ifBtn");
  const waiting = await resultBox(page);
  assert.deepEqual([waiting.cls, waiting.text, waiting.button, waiting.disabled], ["callout wait", "Verbinde mit 127.0.0.1 … Das dauert ein paar Sekunden.", "Verbinde …", true]);
  const ok = await waitBox(page, /Verbunden mit 127\.0\.0\.1/, 15000);
  assert.match(ok.text, /^✓ ?Verbunden mit 127\.0\.0\.1 Tunneladresse 0\.0\.[2-5] · Die Telegramme siehst du im Busmonitor\.$/);
  assert.deepEqual([ok.cls, ok.button, ok.disabled], ["callout ok", "Verbinden", false]);
  // A screen reader is told the result too.
  assert.equal(await page.textContent("#live"), ok.text.replace(/^✓ ?/, ""));
  await page.waitForFunction(() => /127\.0\.0\.1 verbunden/.test(document.getElementById("knxStatus").textContent));
}));

test("the interface search shows knxd and hands it to the connect form", () => withPage(browser, box, {}, async (page) => {
  await openKnx(page);
  await page.fill("#ifHost", "");
  await page.fill("#ifRange", "127.0.0.1");
  await page.click("#ifSearchBtn");
  await page.waitForFunction(() => !document.getElementById("ifSearchBtn").disabled, null, { timeout: 20000 });
  const line = (await page.textContent("#ifFound")).replace(/\s+/g, " ");
  assert.match(line, /KNX-Schnittstelle .*127\.0\.0\.1 · 0\.0\.1 · Tunneling/);
  await page.click("#ifFound [data-useif]");
  assert.equal(await page.inputValue("#ifHost"), "127.0.0.1");
  await waitBox(page, /Verbunden mit 127\.0\.0\.1/, 15000);
}));

test("no interface at the address: an error box within 15 s, the button back", () => withPage(browser, box, {}, async (page) => {
  await openKnx(page);
  await page.fill("#ifHost", "127.0.0.5");
  await page.click("#ifBtn");
  const r = await waitBox(page, /(Keine|Noch keine) Verbindung zu 127\.0\.0\.5/, 17000);
  assert.equal(r.cls, "callout crit");
  assert.match(r.text, /^! ?(Keine Verbindung zu 127\.0\.0\.5 .+ Die Box versucht es weiter\.|Noch keine Verbindung zu 127\.0\.0\.5 Die Box versucht es weiter\. IP-Adresse und freie Tunnel der Schnittstelle prüfen\.)$/);
  assert.deepEqual([r.button, r.disabled], ["Verbinden", false]);
}));

test("mappings, the send switch, another sender, the monitor and the ETS comparison", async () => {
  const peers = await startDevicePeers({ inverter: "127.0.0.2" });
  const b = await startBox({ files: { "auth.json": authFile({ password: PW }), "config.json": { devices: [{ id: "wr", template: "fronius-gen24", host: "127.0.0.2", allow_control: false }] } } });
  try {
    await b.login(PW);
    await b.api("api/knx/interface", { method: "POST", body: { host: "127.0.0.1" } });
    await withPage(browser, b, { expectConsole: [/status of 400/] }, async (page) => {
      await page.goto(pageUrl(b));
      await page.evaluate((password) => fetch("api/login", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ password }) }), PW);
      await page.goto(pageUrl(b, { hash: "knx" }));
      await page.reload();
      await page.click('[data-tabs="ktab"] [data-tab="map"]');
      assert.match(await page.textContent("#etsDiff"), /Noch keine Werte zugeordnet\./);
      assert.equal(await page.isVisible("#etsExport"), false);
      await page.waitForFunction(() => document.querySelectorAll("#mapDp option").length >= 3, null, { timeout: 20000 });
      const points = await page.evaluate(() => [...document.querySelectorAll("#mapDp option")].map((o) => o.value));

      // Three values mapped through the form; an address the box refuses shows its message.
      const map = async (dp, ga, dpt) => {
        await page.selectOption("#mapDp", dp);
        await page.fill("#mapGa", ga);
        await page.fill("#mapDpt", dpt);
        await page.click('#mapForm button[type="submit"]');
        await page.waitForFunction(() => !document.getElementById("mapMsg").hidden);
        const msg = await page.evaluate(() => { const m = document.getElementById("mapMsg"); const r = [m.className, m.textContent]; m.hidden = true; return r; });
        return msg;
      };
      assert.deepEqual(await map(points[0], "1/1/10", "14.056"), ["msg", "Zugeordnet."]);
      assert.deepEqual(await map(points[1], "1/1/11", "14.056"), ["msg", "Zugeordnet."]);
      assert.deepEqual(await map(points[2], "1/1/12", "14.056"), ["msg", "Zugeordnet."]);
      const refused = await map(points[0], "40/9/300", "");
      assert.equal(refused[0], "msg err");
      assert.notEqual(refused[1], "Fehler");
      await page.waitForFunction(() => document.querySelectorAll("#mappings [data-unmap]").length === 3);
      assert.match(await page.textContent("#etsDiff"), /^Kein ETS-Projekt importiert\. Die Datei enthält alle Adressen der Box\./);

      // The comparison with a list that holds two of the three, one of them under another type.
      const gas = [{ a: "1/1/10", name: "PV <b>Leistung</b>", dpt: "14.056", path: "" }, { a: "1/1/11", name: "", dpt: "9.024", path: "" }];
      assert.equal((await b.api("api/knx/gas", { method: "PUT", body: { project: "P", gas } })).status, 200);
      await page.reload();
      await page.click('[data-tabs="ktab"] [data-tab="map"]');
      await page.waitForFunction(() => /1 von 3 Adressen fehlen im ETS-Projekt\./.test(document.getElementById("etsDiff").textContent));
      const rows = await page.evaluate(() => [...document.querySelectorAll("#etsDiff tr")].map((r) => [r.cells[0].textContent, r.cells[3].textContent, r.cells[3].firstElementChild.className]));
      assert.deepEqual(rows, [
        ["1/1/10", "im Projekt: PV <b>Leistung</b>", "t-ok"],
        ["1/1/11", "DPT im Projekt: 9.024", "t-warn"],
        ["1/1/12", "fehlt im Projekt", "t-warn"],
      ]);
      const [download] = await Promise.all([page.waitForEvent("download"), page.click("#etsExport")]);
      assert.equal(new URL(download.url()).pathname, "/api/knx/ets-export");

      // Sending allowed; a telegram from another device to a mapped address.
      assert.equal(await page.textContent("#sendState"), "gesperrt");
      await page.click('[data-tabs="ktab"] [data-tab="conn"]');
      await page.click("#allowSend");
      await page.waitForFunction(() => document.getElementById("sendState").textContent === "freigegeben");
      assert.equal(await page.getAttribute("#sendState", "class"), "chip warn");
      // knxtool on a loaded machine has been seen to end by a signal: tried up to three times.
      const groupswrite = () => new Promise((res) => spawn("/usr/bin/knxtool", ["groupswrite", knxd.url, "1/1/11", "1"], { stdio: "ignore" })
        .once("exit", (code, signal) => res(code === 0 ? "" : `knxtool ended with ${code ?? signal}`)));
      let failed = await groupswrite();
      for (let i = 0; failed && i < 2; i++) failed = await groupswrite();
      assert.equal(failed, "");
      await page.click('[data-tabs="ktab"] [data-tab="map"]');
      await page.waitForFunction(() => /auch \S+ sendet/.test(document.getElementById("mappings").textContent), null, { timeout: 10000 });
      const other = await page.evaluate(() => { const s = document.querySelector("#mappings .t-err"); return [s.textContent, s.title]; });
      assert.match(other[0], /^auch 0\.0\.\d+ sendet$/);
      assert.equal(other[1], "Alte Integration abschalten oder eine andere Adresse wählen.");
      await page.click('[data-tabs="ktab"] [data-tab="mon"]');
      const mon = await page.evaluate(() => [...document.querySelectorAll("#monitor tr")].map((r) => [...r.cells].map((c) => c.textContent)));
      assert.ok(mon.some((r) => /^\d\d:\d\d:\d\d$/.test(r[0]) && r[2].startsWith("1/1/11")), JSON.stringify(mon));

      // Removal: gone at the next read.
      await page.click('[data-tabs="ktab"] [data-tab="map"]');
      await page.click("#mappings [data-unmap]");
      await page.waitForFunction(() => document.querySelectorAll("#mappings [data-unmap]").length === 2);

      // "→ KNX" in the all-values table: the map tab, that datapoint chosen, the focus in mapGa.
      await page.evaluate(() => localStorage.setItem("qlm-htab", "vals"));
      await page.goto(pageUrl(b, { hash: "history" }));
      await page.reload();
      await page.click(`#values [data-tomap="${points[1]}"]`);
      await page.waitForFunction((dp) => document.getElementById("mapDp").value === dp && document.activeElement?.id === "mapGa", points[1]);
      assert.equal(await page.isVisible("#mapForm"), true);
      assert.equal(new URL(page.url()).hash, "#knx");
    });
  } finally {
    await b.close();
    await peers.stop();
  }
});
