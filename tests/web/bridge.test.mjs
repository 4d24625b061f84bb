// The bridge screen against the running box, a Modbus peer on 127.0.0.4 (a SunSpec device of a
// maker no template knows, holding register 100 = 215) and knxd on port 3671 (this file runs in a
// network namespace of its own): devices and registers with their forms, the test read, the
// target select, the armed removal and the focus kept over reads, KNX telegrams written to the peer with the write log, and
// the hand-over from the device search.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { ROOT, authFile, deviceImages, holdClock, pageUrl, startBox, startBrowser, startKnxd, startModbusPeer, withPage } from "../support/web/harness.mjs";

const PW = "Kennwort-Bridge-1";
const PEER = "127.0.0.4";
const XSS = '<img src=x onerror="window.__xss=1">';
let box, browser, peer, knxd;

before(async () => {
  const unit = structuredClone((await deviceImages()).inverter.units["1"]);
  const maker = Buffer.alloc(32);
  maker.write("Heizwerk", "latin1");
  unit.holding["40000"].splice(4, 16, ...Array.from({ length: 16 }, (_, i) => maker.readUInt16BE(i * 2)));
  unit.holding["100"] = [215];
  knxd = await startKnxd();
  peer = await startModbusPeer(PEER, { units: { 1: unit } });
  browser = await startBrowser();
  box = await startBox({ files: { "auth.json": authFile({ password: PW }) } });
  await box.login(PW);
});
after(async () => {
  await browser?.close();
  await box?.close();
  await peer?.stop();
  await knxd?.stop();
});

const signIn = async (page) => {
  const r = await page.request.post(`${box.origin}/api/login`, { data: { password: PW } });
  assert.equal(r.status(), 200);
};
const openBridge = async (page, tab = "dev") => {
  await signIn(page);
  await page.goto(pageUrl(box, { hash: "bridge" }));
  await page.evaluate((t) => localStorage.setItem("qlm-btab", t), tab);
  await page.reload();
  await page.waitForSelector("#bdevForm", { state: "attached" });
};
const bridge = async () => (await box.api("api/bridge")).json;
const panel = (page, id) => page.locator(`#bdevs [data-bdev="${id}"]`);
const form = (page, id) => panel(page, id).locator("form[data-regform]");
const formValues = (page, id) => form(page, id).evaluate((f) => [...f.elements].filter((e) => e.name).map((e) => [e.name, e.type === "checkbox" ? e.checked : e.value]));
const formMsg = (page, id) => form(page, id).locator("[data-rmsg]").evaluate((m) => [m.className, m.textContent]);
// One bridge read of the page (its 4000 ms interval on the page clock), answered.
const nextRead = async (page) => {
  await Promise.all([page.waitForResponse((r) => r.url().endsWith("/api/bridge")), page.clock.runFor(4000)]);
  await page.waitForTimeout(100);
};
// Runs the held page clock on in steps of 100 ms until the page sends its bridge read, and waits
// for its answer: a read then falls due 4 s on.
const readOnClock = async (page) => {
  let sent = false;
  const seen = (r) => { if (r.url().endsWith("/api/bridge")) sent = true; };
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/bridge"));
  page.on("request", seen);
  for (let i = 0; i < 60 && !sent; i++) await page.clock.runFor(100);
  page.off("request", seen);
  assert.ok(sent, "no bridge read within 6 s");
  await answered;
  await page.waitForTimeout(100);
};
const readPeer = () => new Promise((resolve, reject) => {
  const p = spawn("/usr/bin/python3", [join(ROOT, "tests", "support", "modbus_read.py"), PEER, "502", "1", "100", "1"], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  p.stdout.on("data", (d) => { out += d; });
  p.once("exit", (code) => (code === 0 ? resolve(JSON.parse(out)[0]) : reject(new Error(`modbus_read.py ended with ${code}`))));
});

test("devices, registers, the test read, the target select and the armed removal", () => withPage(browser, box, { clock: true, expectConsole: [/status of 400/] }, async (page) => {
  await openBridge(page);
  await page.waitForFunction(() => /Noch keine Geräte\./.test(document.getElementById("bdevs").textContent));

  // A device with empty port and unit: 502 and 1.
  await page.fill("#bdName", "Wärmepumpe");
  await page.fill("#bdHost", PEER);
  await page.click('#bdevForm button[type="submit"]');
  await page.waitForSelector('#bdevs [data-bdev="waermepumpe"]');
  assert.equal(await page.textContent("#bdevMsg"), "Gerät angelegt. Jetzt Register eintragen.");
  assert.deepEqual(await page.$$eval("#bdevForm input", (is) => is.map((i) => i.value)), ["", "", "", ""]);
  const dev = (await bridge()).devices[0];
  assert.deepEqual([dev.id, dev.host, dev.port, dev.unit], ["waermepumpe", PEER, 502, 1]);
  assert.equal(await panel(page, "waermepumpe").locator(".panel-h small").textContent(), `${PEER}:502 · Unit 1`);
  assert.equal((await box.api("api/bridge/devices", { method: "POST", body: { name: "Zweite", host: PEER, port: 502, unit: 1 } })).status, 200);
  await nextRead(page);
  await page.waitForSelector('#bdevs [data-bdev="zweite"]');
  // Without a writable register the list is hidden and a note says why (too long for the list).
  assert.deepEqual(await page.evaluate(() => [document.getElementById("inTarget").hidden, document.getElementById("inNone").hidden, document.getElementById("inNone").textContent]),
    [true, false, "Noch kein beschreibbares Register – unter „Geräte“ ein Gerät anlegen und ein Register als beschreibbar markieren"]);

  // The test read with an empty name: "Test", the factor and the typed unit.
  const f = form(page, "waermepumpe");
  await f.locator('[name="address"]').fill("100");
  await f.locator('[name="factor"]').fill("0,1");
  await f.locator('[name="unit"]').fill("°C");
  const [req] = await Promise.all([page.waitForRequest((r) => r.url().endsWith("/api/bridge/test_read")), f.locator("[data-rtest]").click()]);
  assert.deepEqual(req.postDataJSON(), { device: "waermepumpe", name: "Test", address: 100, kind: "holding", type: "u16", word_order: "high_first", factor: 0.1, unit: "°C", writable: false, min: null, max: null });
  await page.waitForFunction(() => /Gelesen/.test(document.querySelector('[data-bdev="waermepumpe"] [data-rmsg]').textContent));
  assert.deepEqual(await formMsg(page, "waermepumpe"), ["msg", "Gelesen: 21,5 °C"]);

  // Half-filled forms survive five reads and a refusal; a success empties only its own form.
  await form(page, "zweite").locator('[name="name"]').fill("bleibt");
  await f.locator('[name="name"]').fill("Vorlauf");
  await f.locator('[name="factor"]').fill("0");
  const typed = await formValues(page, "waermepumpe");
  for (let i = 0; i < 5; i++) await nextRead(page);
  assert.deepEqual(await formValues(page, "waermepumpe"), typed);
  await f.locator('button[type="submit"]').click();
  await page.waitForFunction(() => document.querySelector('[data-bdev="waermepumpe"] [data-rmsg]').className === "msg err");
  assert.deepEqual(await formMsg(page, "waermepumpe"), ["msg err", "Der Faktor darf nicht 0 sein."]);
  await nextRead(page);
  assert.deepEqual(await formValues(page, "waermepumpe"), typed);
  await f.locator('[name="factor"]').fill("0,1");
  await f.locator('button[type="submit"]').click();
  // Any new message ends the wait, so that a refusal shows its own text.
  await page.waitForFunction(() => document.querySelector('[data-bdev="waermepumpe"] [data-rmsg]').className === "msg");
  assert.deepEqual(await formMsg(page, "waermepumpe"), ["msg", "Register angelegt."]);
  assert.deepEqual((await formValues(page, "waermepumpe")).map(([, v]) => v), ["", "", "holding", "u16", "high_first", "", "", false, "", ""]);
  assert.equal(await form(page, "zweite").locator('[name="name"]').inputValue(), "bleibt");

  // A writable register with only an upper bound, one whose name is markup (no such register
  // at the peer), both through the API; the target select keeps its choice.
  const add = (id, spec) => box.api(`api/bridge/devices/${id}/registers`, { method: "POST", body: spec });
  assert.equal((await add("waermepumpe", { name: "Sollwert", address: 100, kind: "holding", type: "u16", writable: true, max: 100 })).status, 200);
  assert.equal((await add("waermepumpe", { name: XSS, address: 300, kind: "holding", type: "u16" })).status, 200);
  await nextRead(page);
  await page.waitForFunction(() => document.querySelectorAll("#inTarget option").length === 1 && document.getElementById("inTarget").value === "waermepumpe|sollwert");
  await page.click('[data-tabs="btab"] [data-tab="in"]');
  await page.selectOption("#inTarget", "waermepumpe|sollwert");
  assert.equal((await add("zweite", { name: "Modus", address: 100, kind: "holding", type: "u16", writable: true })).status, 200);
  await nextRead(page);
  await page.waitForFunction(() => document.querySelectorAll("#inTarget option").length === 2);
  assert.deepEqual(await page.$$eval("#inTarget option", (os) => os.map((o) => [o.value, o.textContent])), [["waermepumpe|sollwert", "Wärmepumpe: Sollwert"], ["zweite|modus", "Zweite: Modus"]]);
  assert.equal(await page.inputValue("#inTarget"), "waermepumpe|sollwert");
  await page.click('[data-tabs="btab"] [data-tab="dev"]');

  // The register table once the box has read all three values (none shows "–" any more).
  const rows = () => panel(page, "waermepumpe").locator("tbody tr").evaluateAll((rs) => rs.map((r) => [...r.cells].slice(0, 5).map((c) => c.textContent)));
  const allRead = async () => { const rs = await rows(); return rs.length === 3 && rs.every((r) => r[3] !== "–"); };
  for (const end = Date.now() + 60000; !(await allRead()) && Date.now() < end;) {
    await nextRead(page);
  }
  const regs = (await bridge()).devices[0].registers.map(({ register: r }) => `${r.name}waermepumpe.${r.id}`);
  assert.deepEqual(await rows(), [
    [regs[0], "100 · Halteregister (FC 3)", "uint16 × 0,1", "21,5 °C", "nein"],
    [regs[1], "100 · Halteregister (FC 3)", "uint16", "215", "ja (… bis 100)"],
    [regs[2], "300 · Halteregister (FC 3)", "uint16", "Fehler", "nein"],
  ]);
  assert.ok(regs[2].startsWith(XSS));
  const quality = panel(page, "waermepumpe").locator("tbody tr").nth(2).locator(".q");
  assert.ok((await quality.getAttribute("title")).length > 0);

  // From the keyboard, on the page's clock (held from here on): allowing writes keeps the focus
  // on the switch; Enter on "Entfernen" arms it for 4 s, a read within them keeps the focus and
  // the confirmation, and the second Enter removes the device.
  await holdClock(page);
  const focusOn = (sel) => page.evaluate((s) => document.activeElement === document.querySelector(s), sel);
  const write = '#bdevs [data-bdev="zweite"] [data-bwrite]';
  await page.focus(write);
  await page.keyboard.press("Enter");
  await page.waitForFunction((s) => document.querySelector(s).getAttribute("aria-checked") === "true", write);
  assert.equal(await focusOn(write), true, "focus on the switch after allowing");
  await readOnClock(page);
  assert.equal(await focusOn(write), true, "focus on the switch after a read");
  await page.clock.runFor(1000);
  const del = '#bdevs [data-bdev="zweite"] [data-bdel]';
  await page.focus(del);
  await page.keyboard.press("Enter");
  assert.equal(await page.textContent(del), "Wirklich entfernen?");
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/bridge"));
  await page.clock.runFor(3000);
  await answered;
  await page.waitForTimeout(100);
  assert.deepEqual([await page.textContent(del), await focusOn(del)], ["Wirklich entfernen?", true]);
  assert.ok((await bridge()).devices.some((d) => d.id === "zweite"));
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => !document.querySelector('#bdevs [data-bdev="zweite"]'));
  assert.deepEqual((await bridge()).devices.map((d) => d.id), ["waermepumpe"]);
  // Unanswered, an armed button is back after its 4 s.
  await readOnClock(page);
  await page.clock.runFor(1000);
  const first = '#bdevs [data-bdev="waermepumpe"] [data-bdel]';
  await page.click(first);
  assert.equal(await page.textContent(first), "Wirklich entfernen?");
  await page.clock.runFor(4000);
  await page.waitForFunction((s) => document.querySelector(s).textContent === "Entfernen", first);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
}));

test("KNX telegrams through knxd become register writes, with the write log", async () => {
  assert.equal((await box.api("api/knx/interface", { method: "POST", body: { host: "127.0.0.1" } })).status, 200);
  for (let i = 0; i < 60 && (await box.api("api/knx")).json.status?.state !== "connected"; i++) await new Promise((r) => setTimeout(r, 250));
  const send = async (hex) => {
    // knxtool on a loaded machine has been seen to end by a signal: tried up to three times.
    for (let i = 0; i < 3; i++) {
      const code = await new Promise((res) => spawn("/usr/bin/knxtool", ["groupwrite", knxd.url, "2/0/1", hex], { stdio: "ignore" }).once("exit", (c) => res(c)));
      if (code === 0) return;
    }
    assert.fail("knxtool groupwrite failed");
  };
  await withPage(browser, box, { expectConsole: [/status of 400/] }, async (page) => {
    await openBridge(page, "in");
    await page.waitForFunction(() => document.getElementById("inTarget").value === "waermepumpe|sollwert");
    await page.fill("#inGa", "2/0/1");
    await page.fill("#inDpt", "5.010");
    await page.click('#inForm button[type="submit"]');
    await page.waitForFunction(() => document.querySelectorAll("#inbound [data-bindel]").length === 1);
    assert.equal(await page.textContent("#inMsg"), "Zugeordnet.");
    assert.deepEqual(await page.$$eval("#inbound tr", (rs) => rs.map((r) => [...r.cells].slice(0, 4).map((c) => c.textContent))), [["2/0/1", "waermepumpe.sollwert", "5.010", "× 1"]]);

    // Writing not allowed: the error, no value.
    await send("2a");
    await page.click('[data-tabs="btab"] [data-tab="log"]');
    await page.waitForFunction(() => document.querySelectorAll("#blog tr .t-err").length === 1, null, { timeout: 15000 });
    const refused = await page.$$eval("#blog tr", (rs) => rs.map((r) => [...r.cells].map((c) => c.textContent)));
    assert.match(refused[0][0], /^\d\d:\d\d:\d\d$/);
    assert.deepEqual(refused[0].slice(1, 4), ["2/0/1", "waermepumpe.sollwert", "–"]);
    assert.ok(refused[0][4].length > 0 && refused[0][4] !== "geschrieben");

    // Allowed through the switch: written to the peer.
    await page.click('[data-tabs="btab"] [data-tab="dev"]');
    await panel(page, "waermepumpe").locator("[data-bwrite]").click();
    await page.waitForFunction(() => document.querySelector('[data-bdev="waermepumpe"] [data-bwrite]').getAttribute("aria-checked") === "true");
    await send("2a");
    await page.click('[data-tabs="btab"] [data-tab="log"]');
    await page.waitForFunction(() => document.querySelectorAll("#blog tr").length === 2, null, { timeout: 15000 });
    const written = await page.$$eval("#blog tr", (rs) => rs.map((r) => [...r.cells].map((c) => c.textContent)));
    assert.deepEqual(written[0].slice(1), ["2/0/1", "waermepumpe.sollwert", "42", "geschrieben"]);
    assert.equal(await readPeer(), 42);
  });
});

test("the hand-over from the device search fills the new device", () => withPage(browser, box, {}, async (page) => {
  await signIn(page);
  await page.goto(pageUrl(box, { hash: "devices" }));
  await page.fill("#hosts", PEER);
  await page.click('#searchForm button[type="submit"]');
  await page.waitForSelector(`[data-tobridge][data-host="${PEER}"]`, { timeout: 30000 });
  await page.click(`[data-tobridge][data-host="${PEER}"]`);
  assert.equal(new URL(page.url()).hash, "#bridge");
  assert.deepEqual(await page.evaluate(() => ["bdHost", "bdPort", "bdUnit"].map((id) => document.getElementById(id).value)), [PEER, "502", "1"]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "bdName");
  assert.equal(await page.getAttribute('[data-tabs="btab"] [data-tab="dev"]', "aria-pressed"), "true");
}));
