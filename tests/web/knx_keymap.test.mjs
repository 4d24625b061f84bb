// The KNX key values against the running box with the built-in devices' peers (inverter on
// 127.0.57.2, wallbox on 127.0.57.3) and group-address lists imported through the page: the
// suggestion and its take-over, unsaved entries over a reload and "Alle speichern" with a
// refusal, the input toggle, the group-address tree, the ETS comparison's labels, and names
// of the ETS project shown as text; the unit list and the type fields show their whole choice in
// all six languages.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { authFile, pageUrl, startBox, startBrowser, startDevicePeers, withPage } from "../support/web/harness.mjs";

const PW = "Kennwort-Keys-1";
const XSS = '<img src=x onerror="window.__xss=1">';
const CSV = [
  '"Group name";"Address";"DatapointType"',
  '"PV Leistung aktuell";"1/0/1";"DPST-9-24"',
  `"Netz Leistung ${XSS.replace(/"/g, '""')}";"1/0/2";"DPST-9-24"`,
  '"Licht Küche";"1/0/3";"DPST-1-1"',
].join("\r\n");
const xmlAttr = (s) => s.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
const XML = `<?xml version="1.0" encoding="utf-8"?>
<GroupAddress-Export xmlns="http://knx.org/xml/ga-export/01">
  <GroupRange Name="Energie"><GroupRange Name="Speicher">
    <GroupAddress Name="Speicher Ladestand" Address="3/1/0" DPTs="DPST-5-1"/>
    <GroupAddress Name="Speicher Leistung" Address="3/1/1" DPTs="DPST-9-24"/>
    <GroupAddress Name="${xmlAttr(XSS)}" Address="3/1/12"/>
  </GroupRange></GroupRange>
  <GroupRange Name="Licht"><GroupRange Name="Küche">
    <GroupAddress Name="Licht Küche" Address="1/0/3" DPTs="DPST-1-1"/>
  </GroupRange></GroupRange>
</GroupAddress-Export>`;

let box, browser, peers;
before(async () => {
  peers = await startDevicePeers({ inverter: "127.0.57.2", wallboxes: ["127.0.57.3"] });
  [box, browser] = await Promise.all([startBox({
    files: {
      "auth.json": authFile({ password: PW }),
      "config.json": { devices: [
        { id: "wr", template: "fronius-gen24", host: "127.0.57.2", allow_control: false },
        { id: "wb", template: "mennekes-amtron-4you", host: "127.0.57.3", allow_control: false },
      ] },
    },
  }), startBrowser()]);
  await box.login(PW);
  for (let i = 0; i < 120; i++) {
    const st = (await box.api("api/state")).json;
    if (st.devices.every((d) => d.datapoints.length) && st.virtual.length) return;
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error("the devices were not read within 30 s");
});
after(async () => {
  await browser?.close();
  await box?.close();
  await peers?.stop();
});

const openMap = async (page) => {
  const r = await page.request.post(`${box.origin}/api/login`, { data: { password: PW } });
  assert.equal(r.status(), 200);
  await page.goto(pageUrl(box, { hash: "knx" }));
  await page.evaluate(() => localStorage.setItem("qlm-ktab", "map"));
  await page.reload();
  await page.waitForSelector('#keyMap tr[data-kid="wr.pv_power"]');
};
const importFile = async (page, name, text, count) => {
  await page.click('[data-tabs="ktab"] [data-tab="conn"]');
  await page.setInputFiles("#etsFile", { name, mimeType: "text/plain", buffer: Buffer.from(text) });
  await page.waitForFunction((n) => document.getElementById("gaInfo").textContent.includes(`${n} Gruppenadressen`), count);
  await page.click('[data-tabs="ktab"] [data-tab="map"]');
};
const row = (page, id) => page.locator(`#keyMap tr[data-kid="${id}"]`);
const mappings = async () => (await box.api("api/knx")).json.mappings;
const pending = (page) => page.evaluate(() => {
  const p = document.getElementById("kdPending");
  return p.hidden ? "" : p.textContent;
});

test("in six languages the unit list shows its choice whole at 1280 px, the type field its type at 600 to 1280 px", () => withPage(browser, box, {}, async (page) => {
  assert.equal((await page.request.post(`${box.origin}/api/login`, { data: { password: PW } })).status(), 200);
  // What does not show whole: a list narrower than it is wide of its own, a field narrower than its text.
  const cut = () => page.evaluate(() => {
    const out = [];
    for (const sel of document.querySelectorAll("#keyMap select[data-kunit]")) {
      const free = sel.cloneNode(true);
      free.style.cssText = "width:auto;max-width:none;position:absolute";
      document.body.append(free);
      if (sel.offsetWidth < free.offsetWidth) out.push(`unit list ${sel.offsetWidth} < ${free.offsetWidth} px`);
      free.remove();
    }
    const c = document.createElement("canvas").getContext("2d");
    for (const f of document.querySelectorAll("#keyMap input[data-kdpt]")) {
      const cs = getComputedStyle(f);
      c.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const room = f.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      if (c.measureText(f.value).width > room) out.push(`type "${f.value}" in ${room.toFixed(0)} px`);
    }
    return out;
  });
  const bad = [];
  for (const [width, lists] of [[1280, true], [700, false], [600, false]]) {
    await page.setViewportSize({ width, height: 800 });
    for (const lang of ["de", "en", "nl", "fr", "it", "es"]) {
      await page.goto(pageUrl(box, { lang, hash: "knx" }));
      await page.evaluate(() => localStorage.setItem("qlm-ktab", "map"));
      await page.reload();
      await page.waitForSelector("#keyMap select[data-kunit]");
      await page.evaluate(() => document.fonts.ready);
      assert.ok(await page.locator('#keyMap input[data-kdpt][value="9.024"]').count() > 0);
      for (const c of await cut()) if (lists || c.startsWith("type")) bad.push(`${lang} at ${width}: ${c}`);
    }
  }
  assert.deepEqual(bad, []);
}));

test("suggestions, unsaved entries, saving all, the input toggle, the ETS comparison", () => withPage(browser, box, { expectConsole: [/status of 400/] }, async (page) => {
  await openMap(page);
  // Without a project: no suggestion, a typed address unchecked.
  await row(page, "wr.pv_power").locator("[data-kga]").fill("7/7/7");
  assert.equal(await row(page, "wr.pv_power").locator("[data-kwarn]").textContent(), "Kein ETS-Projekt importiert: Adresse wird nicht geprüft.");
  assert.equal(await page.$("#keyMap .sugg"), null);
  await row(page, "wr.pv_power").locator("[data-kga]").fill("");
  await importFile(page, "projekt.csv", CSV, 3);

  // The suggestion under PV power, taken: saved at once.
  await page.waitForSelector('#keyMap tr[data-kid="wr.pv_power"] .sugg');
  assert.match(await row(page, "wr.pv_power").locator(".sugg").textContent(), /^Vorschlag: 1\/0\/1 PV Leistung aktuell/);
  // A name of the project stays text in the suggestion.
  assert.match(await row(page, "wr.grid_power").locator(".sugg").textContent(), /1\/0\/2 Netz Leistung <img src=x onerror="window\.__xss=1">/);
  await row(page, "wr.pv_power").locator("[data-ktake]").click();
  await page.waitForFunction(() => document.querySelector('#keyMap tr[data-kid="wr.pv_power"] [data-kunmap]'));
  assert.deepEqual((await mappings()).map((m) => [m.datapoint, m.ga, m.dpt]), [["wr.pv_power", "1/0/1", "9.024"]]);
  assert.equal(await pending(page), "");

  // Two rows typed, the page reloaded: both unsaved, counted.
  await row(page, "wr.house_power").locator("[data-kga]").fill("5/0/1");
  await row(page, "wr.battery_power").locator("[data-kga]").fill("05/0/1");
  assert.equal(await pending(page), "2 Adressen noch nicht gespeichert");
  await page.reload();
  await page.waitForSelector('#keyMap tr[data-kid="wr.house_power"]');
  await page.waitForFunction(() => !document.getElementById("kdPending").hidden);
  for (const [id, ga] of [["wr.house_power", "5/0/1"], ["wr.battery_power", "05/0/1"]]) {
    assert.equal(await row(page, id).locator("[data-kga]").inputValue(), ga);
    assert.match(await row(page, id).textContent(), /nicht gespeichert/);
  }
  assert.equal(await pending(page), "2 Adressen noch nicht gespeichert");

  // A third entry; "Alle speichern": the box refuses the second (its address is the first's).
  await row(page, "wb.charge_power").locator("[data-kga]").fill("5/0/3");
  await page.click("#kdSaveAll");
  await page.waitForFunction(() => document.querySelector('#keyMap tr[data-kid="wb.charge_power"] [data-kunmap]'));
  assert.deepEqual((await mappings()).map((m) => [m.datapoint, m.ga]), [["wr.pv_power", "1/0/1"], ["wr.house_power", "5/0/1"], ["wb.charge_power", "5/0/3"]]);
  assert.equal(await row(page, "wr.battery_power").locator("[data-kga]").inputValue(), "05/0/1");
  assert.equal(await row(page, "wr.battery_power").locator("[data-kwarn]").textContent(), "Diese Gruppenadresse wird bereits von der Box beschrieben.");
  assert.equal(await row(page, "wr.battery_power").locator("[data-kwarn] small").getAttribute("class"), "t-err");
  assert.equal(await pending(page), "1 Adresse noch nicht gespeichert");

  // The input toggle of a value the bus may set.
  assert.equal((await box.api("api/knx/mappings", { method: "POST", body: { datapoint: "quillmere.wallbox_mode", ga: "6/0/1", dpt: "5.010", input: true } })).status, 200);
  const toggle = row(page, "quillmere.wallbox_mode").locator("[data-kinput]");
  await page.waitForFunction(() => document.querySelector('#keyMap tr[data-kid="quillmere.wallbox_mode"] [data-kinput]'));
  assert.deepEqual([await toggle.textContent(), await toggle.getAttribute("class")], ["↔ vom KNX steuerbar", "btn small on"]);
  const [req] = await Promise.all([page.waitForRequest((r) => /\/api\/knx\/mappings\/[^/]+\/input$/.test(r.url())), toggle.click()]);
  assert.deepEqual(req.postDataJSON(), { input: false });
  await page.waitForFunction(() => document.querySelector('#keyMap tr[data-kid="quillmere.wallbox_mode"] [data-kinput]')?.textContent === "→ nur senden");
  assert.equal((await mappings()).find((m) => m.datapoint === "quillmere.wallbox_mode").input, false);

  // The ETS comparison names the key values by their labels.
  const diff = await page.$$eval("#etsDiff tr", (rs) => rs.map((r) => [r.cells[0].textContent, r.cells[1].textContent]));
  assert.deepEqual(diff, [["1/0/1", "PV-Leistung"], ["5/0/1", "Hausverbrauch"], ["5/0/3", "Ladeleistung Wallbox"], ["6/0/1", "Betriebsart Wallbox – Vorgabe (0 Aus, 1 PV, 2 Sofort)"]]);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
}));

test("the group-address tree: filter, titles from the paths, fit, a choice fills the row", () => withPage(browser, box, {}, async (page) => {
  await openMap(page);
  await importFile(page, "export.xml", XML, 4);
  const soc = row(page, "wr.battery_soc");
  await soc.locator("[data-ktree]").click();
  await page.waitForSelector("#gtTree");
  assert.equal(await page.textContent(".dlg h2"), "Gruppenadresse wählen");
  assert.equal(await page.textContent(".dlg p.note"), "Speicher-Ladestand (real)");
  assert.deepEqual(await page.$$eval("#gtTree details", (ds) => ds.map((d) => d.open)), [false, false, false, false]);

  await page.fill("#gtFilter", "speicher");
  const tree = await page.$$eval("#gtTree > details", (ds) => ds.map((d) => ({
    open: d.open,
    title: d.querySelector("summary").textContent,
    mids: [...d.querySelectorAll(":scope > details")].map((m) => [m.open, m.querySelector("summary").textContent,
      [...m.querySelectorAll("[data-gta]")].map((b) => [b.dataset.gta, b.className, b.textContent])]),
  })));
  assert.deepEqual(tree, [{ open: true, title: "3 Energie", mids: [[true, "3/1 Speicher", [
    ["3/1/0", "gt-a fit", "3/1/0 Speicher Ladestand 5.001"],
    ["3/1/1", "gt-a unfit", "3/1/1 Speicher Leistung 9.024"],
    ["3/1/12", "gt-a", `3/1/12 ${XSS}`],
  ]]] }]);
  await page.fill("#gtFilter", "zzz");
  assert.equal(await page.textContent("#gtTree"), "Nichts gefunden.");
  await page.fill("#gtFilter", "ladestand");
  await page.click('#gtTree [data-gta="3/1/0"]');
  assert.equal(await page.$(".dlg"), null);
  assert.deepEqual([await soc.locator("[data-kga]").inputValue(), await soc.locator("[data-kdpt]").inputValue()], ["3/1/0", "5.001"]);
  assert.match(await soc.locator("[data-kwarn]").textContent(), /^Gibt es im ETS-Projekt: Speicher Ladestand \(5\.001\)\./);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
}));
