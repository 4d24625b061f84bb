// The devices screen against the running box: the device list with its checks and removal
// (armed over a read that changes the list, the focus kept),
// the device search, the remembered ranges, and the all-values table of the history screen.
// The inverter's peer answers on 127.0.126.2, a SunSpec device of a maker no template knows
// (its maker's text a piece of markup) on 127.0.126.3; nothing answers on 127.0.126.9.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { authFile, deviceImages, holdClock, pageUrl, startBox, startBrowser, startDevicePeers, startModbusPeer, untilDrawn, withPage } from "../support/web/harness.mjs";

const PW = "geheim-123";
const CPW = "kunde-4567";
const INVERTER = "127.0.126.2";
const STRANGER = "127.0.126.3";
const SILENT = "127.0.126.9";
// The stranger's maker text: as long as its SunSpec field allows.
const MAKER = "<img src=x onerror=__xss=1>";
const DEVICES = [
  { id: "wr", template: "fronius-gen24", host: INVERTER, allow_control: true },
  { id: "stumm", template: "fronius-gen24", host: SILENT, allow_control: false },
];
// The inverter's image with another maker's text in the SunSpec common model (16 registers).
const strangerImage = (inverter) => {
  const unit = structuredClone(inverter.units["1"]);
  const text = Buffer.alloc(32);
  text.write(MAKER, "latin1");
  unit.holding["40000"].splice(4, 16, ...Array.from({ length: 16 }, (_, i) => text.readUInt16BE(i * 2)));
  return { units: { 1: unit } };
};
let browser;
const peers = [];
const boxes = [];
before(async () => {
  browser = await startBrowser();
  peers.push(await startDevicePeers({ inverter: INVERTER }));
  peers.push(await startModbusPeer(STRANGER, strangerImage((await deviceImages()).inverter)));
});
after(async () => {
  await browser?.close();
  await Promise.all(boxes.map((b) => b.close()));
  await Promise.all(peers.map((p) => p.stop()));
});
const box = async (devices = DEVICES) => {
  const b = await startBox({ files: { "config.json": { devices }, "auth.json": authFile({ password: PW }) } });
  boxes.push(b);
  return b;
};
const signIn = async (page, b, password = PW) => {
  const r = await page.request.post(`${b.origin}/api/login`, { data: { password } });
  assert.equal(r.status(), 200, await r.text());
};

// Until both devices have been read: the inverter's checks settled, the silent one's failed.
const settled = async (b) => {
  for (let i = 0; i < 120; i++) {
    const st = (await b.api("api/state")).json;
    const wr = st.devices.find((d) => d.id === "wr");
    const silent = st.devices.find((d) => d.id === "stumm");
    if (wr.checks.length && wr.checks.every((c) => c.state !== "pending") && silent.checks.some((c) => c.state === "fail")) return st;
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error("the devices were not read within 30 s");
};

test("device list: states, one device open at a time, guide steps under open checks, removal armed for 4 s", async () => {
  const b = await box();
  const st = await settled(b);
  const silent = st.devices.find((d) => d.id === "stumm");
  await withPage(browser, b, { clock: true }, async (page) => {
    let pending = 0;
    page.on("request", () => pending++);
    page.on("requestfinished", () => pending--);
    page.on("requestfailed", () => pending--);
    await signIn(page, b);
    await page.goto(pageUrl(b, { hash: "devices" }));
    await page.waitForFunction(() => document.querySelectorAll("#devices [data-dev]").length === 2);
    assert.equal(await page.textContent("#devCount"), "2 Geräte");
    const heads = () => page.$$eval("#devices [data-dev]", (hs) => hs.map((h) => [h.dataset.dev, h.querySelector(".chip").textContent, h.getAttribute("aria-expanded")]));
    assert.deepEqual(await heads(), [["wr", "in Ordnung", "false"], ["stumm", "offen", "false"]]);

    await page.click('[data-dev="stumm"]');
    // Every check in its order; guide steps only under those that are not ok.
    const shown = await page.$$eval(".devd .checks > li", (ls) => ls.map((l) => [l.querySelector("b").textContent, [...l.querySelectorAll("ol li")].map((g) => g.textContent)]));
    assert.deepEqual(shown, silent.checks.map((c) => [c.label, c.state === "ok" ? [] : c.guide]));
    assert.ok(shown.some(([, guide]) => guide.length), "a failing check with guide steps");
    await page.click('[data-dev="wr"]');
    assert.deepEqual(await heads(), [["wr", "in Ordnung", "true"], ["stumm", "offen", "false"]]);
    await page.click('[data-dev="wr"]');
    assert.equal(await page.locator(".devd").count(), 0);

    // The first click arms the button; 4 s later it is back.
    await page.click('[data-dev="stumm"]');
    // No read may redraw the list meanwhile: the clock paused and the last read drawn.
    await page.clock.pauseAt(Date.now() + 60000);
    while (pending > 0) await page.waitForTimeout(50);
    await page.waitForTimeout(100);
    await page.click('[data-rm="stumm"]');
    assert.equal(await page.textContent('[data-rm="stumm"]'), "Wirklich entfernen?");
    await page.clock.runFor(4000);
    assert.equal(await page.textContent('[data-rm="stumm"]'), "Gerät entfernen");

    // Two clicks within 4 s: the device is gone from the next state read.
    await page.click('[data-rm="stumm"]');
    await page.click('[data-rm="stumm"]');
    await page.waitForFunction(() => document.querySelectorAll("#devices [data-dev]").length === 1);
    assert.deepEqual(await heads(), [["wr", "in Ordnung", "false"]]);
    assert.deepEqual((await b.api("api/state")).json.devices.map((d) => d.id), ["wr"]);
  });
});

test("a read that changes the list keeps the focus on an armed removal button, and the second Enter removes", async () => {
  const b = await box();
  await settled(b);
  await withPage(browser, b, { clock: true }, async (page) => {
    // Every state read names the inverter anew, so that each read changes the list.
    let reads = 0;
    await page.route("**/api/state", async (route) => {
      const r = await route.fetch();
      const st = await r.json();
      for (const d of st.devices) if (d.id === "wr") d.name = `Wechselrichter ${++reads}`;
      await route.fulfill({ response: r, json: st });
    });
    await signIn(page, b);
    await page.goto(pageUrl(b, { hash: "devices" }));
    await page.waitForFunction(() => document.querySelectorAll("#devices [data-dev]").length === 2);
    await page.click('[data-dev="stumm"]');
    // The page's time moves only as the test runs it on from here.
    await holdClock(page);
    await page.focus('[data-rm="stumm"]');
    await page.keyboard.press("Enter");
    assert.equal(await page.textContent('[data-rm="stumm"]'), "Wirklich entfernen?");
    // The next state read (every 3 s), within the 4 s the button stays armed.
    const name = await page.textContent('[data-dev="wr"] b');
    await page.clock.runFor(3000);
    await page.waitForFunction((n) => document.querySelector('[data-dev="wr"] b').textContent !== n, name);
    assert.deepEqual(await page.evaluate(() => [document.querySelector('[data-rm="stumm"]').textContent, document.activeElement?.dataset.rm]), ["Wirklich entfernen?", "stumm"]);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelectorAll("#devices [data-dev]").length === 1);
    assert.deepEqual((await b.api("api/state")).json.devices.map((d) => d.id), ["wr"]);
  });
});

test("remembered ranges", async () => {
  const b = await box();
  const nine = Array.from({ length: 9 }, (_, i) => `10.0.${i}.0/24`).join(", ");
  const rows = [
    ["10.0.20.0/24; 192.168.50.*", ["10.0.20.0/24", "192.168.50.*"], "10.0.20.0/24, 192.168.50.*", "Gemerkt. Diese Bereiche laufen bei jeder Suche mit.", false],
    ["", [], "", "Keine zusätzlichen Bereiche.", false],
    ["10.0.20.300", ["10.0.20.300"], "10.0.20.300", null, true],
    [nine, nine.split(", "), nine, "Höchstens 8 Bereiche.", true],
  ];
  await withPage(browser, b, { expectConsole: [/status of 400/] }, async (page) => {
    await signIn(page, b);
    const sent = [];
    page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/scan_ranges" && r.method() === "POST") sent.push(r.postDataJSON().ranges); });
    await page.goto(pageUrl(b, { hash: "devices" }));
    await untilDrawn(page);
    for (const [typed, ranges, field, text, err] of rows) {
      await page.evaluate(() => { document.getElementById("rangesMsg").hidden = true; });
      await page.fill("#ranges", typed);
      await page.click("#rangesForm button");
      await page.waitForFunction(() => !document.getElementById("rangesMsg").hidden);
      assert.deepEqual(sent.at(-1), ranges, typed);
      assert.equal(await page.inputValue("#ranges"), field, typed);
      assert.equal(await page.getAttribute("#rangesMsg", "class"), err ? "msg err" : "msg", typed);
      const msg = await page.textContent("#rangesMsg");
      if (text) assert.equal(msg, text, typed);
      else assert.match(msg, /10\.0\.20\.300/, typed);
    }
    // A refused list changes nothing in the box.
    assert.deepEqual(await (await page.request.get(`${b.origin}/api/scan_ranges`)).json(), []);
  });
});

test("all-values table: a group row per device, quality words, the KNX button for the integrator only", async () => {
  const b = await box();
  await settled(b);
  await b.login(PW);
  assert.equal((await b.api("api/access", { method: "PUT", body: { managed: true, customer_edit: true, customer_password: CPW } })).status, 200);
  const rows = [
    ["integrator, German", PW, "de", ["aktuell", "Fehler"], true],
    ["integrator, English", PW, "en", ["current", "Error"], true],
    ["customer with edit right", CPW, "de", ["aktuell", "Fehler"], false],
  ];
  for (const [name, password, lang, words, knx] of rows) {
    await withPage(browser, b, {}, async (page) => {
      await signIn(page, b, password);
      await page.goto(pageUrl(b, { lang, hash: "history" }));
      await page.click('[data-tab="vals"]');
      await page.waitForFunction(() => document.querySelectorAll("#values tr.grp").length === 2);
      const got = await page.evaluate(() => {
        const rows = [...document.querySelectorAll("#values tr")];
        const shown = (el) => !!el && el.getClientRects().length > 0;
        return {
          groups: rows.filter((r) => r.classList.contains("grp")).map((r) => r.textContent),
          words: [...new Set([...document.querySelectorAll("#values .q")].map((q) => q.textContent))].sort(),
          titled: [...document.querySelectorAll("#values .q.error")].every((q) => q.title !== ""),
          knx: [...document.querySelectorAll("#values [data-tomap]")].some(shown),
        };
      });
      assert.deepEqual(got, { groups: [`Fronius Symo GEN24 · ${INVERTER}`, `Fronius Symo GEN24 · ${SILENT}`], words: [...words].sort(), titled: true, knx }, name);
    });
  }
});

test("device search: result lines, a template to choose first, nothing found, the box gone", async () => {
  const b = await box([]);
  await withPage(browser, b, { expectConsole: [/ERR_CONNECTION_REFUSED/, /Failed to load resource/] }, async (page) => {
    await signIn(page, b);
    await page.goto(pageUrl(b, { hash: "devices" }));
    await untilDrawn(page);
    const searchFor = async (hosts) => {
      await page.fill("#hosts", hosts);
      await page.click("#searchBtn");
      assert.equal(await page.textContent("#searchBtn"), "Suche läuft …");
      await page.waitForFunction(() => document.getElementById("searchBtn").textContent === "Suchen", null, { timeout: 30000 });
    };
    // Per host: the maker as shown, the select, the buttons.
    const lines = () => page.$$eval("#found .hit", (hs) => Object.fromEntries(hs.map((h) => [h.querySelector("small").textContent.split(":")[0], {
      maker: h.querySelector("b").textContent,
      select: !!h.querySelector("select"),
      buttons: [...h.querySelectorAll("button")].map((x) => x.textContent),
    }])));
    const ranges = () => page.textContent("#found p.note:last-child");

    await searchFor(`${INVERTER}, ${STRANGER}`);
    assert.deepEqual(await lines(), {
      [INVERTER]: { maker: "Fronius", select: false, buttons: ["Als „Fronius Symo GEN24“ einrichten"] },
      [STRANGER]: { maker: MAKER, select: true, buttons: ["Mit Vorlage einrichten", "Für das Modbus Gateway"] },
    });
    assert.equal(await ranges(), `Durchsucht: ${INVERTER}, ${STRANGER}`);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    // With no template chosen: the select gets the focus, nothing is sent.
    await page.click(`#found [data-addsel][data-host="${STRANGER}"]`);
    assert.equal(await page.textContent(`#found [data-addsel][data-host="${STRANGER}"]`), "Erst das Gerät wählen");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.tplfor), STRANGER);

    // The recognised template: set up; the device is in the next state read, and the next
    // search shows it configured, without buttons.
    const add = `#found [data-addtpl][data-host="${INVERTER}"]`;
    await page.evaluate((sel) => {
      const button = document.querySelector(sel);
      window.__texts = [];
      new MutationObserver(() => window.__texts.push(button.textContent)).observe(button, { childList: true, characterData: true, subtree: true });
    }, add);
    await page.click(add);
    await page.waitForFunction(() => window.__texts.at(-1) === "Eingerichtet");
    assert.deepEqual(await page.evaluate(() => window.__texts), ["Wird eingerichtet …", "Eingerichtet"]);
    // "Eingerichtet" shows before the state read that follows it is drawn.
    await page.waitForFunction(() => document.getElementById("devCount").textContent === "1 Gerät");
    const added = (await b.api("api/state")).json.devices.map((d) => [d.id, d.host]);
    assert.deepEqual(added, [["gen24", INVERTER]]);
    await searchFor(INVERTER);
    assert.deepEqual(await lines(), { [INVERTER]: { maker: "Fronius", select: false, buttons: [] } });
    assert.equal(await page.textContent("#found .chip.ok"), "Bereits eingerichtet (gen24)");

    await searchFor(SILENT);
    assert.deepEqual(await lines(), {});
    assert.deepEqual(await page.$$eval("#found p", (ps) => ps.map((p) => p.textContent)), [
      "Nichts gefunden. Liegt das Gerät in einem anderen Netz, den Bereich oben eintragen. Ist Modbus TCP am Gerät eingeschaltet?",
      `Durchsucht: ${SILENT}`,
    ]);

    await b.stop();
    await page.click("#searchBtn");
    await page.waitForFunction(() => document.getElementById("searchBtn").textContent === "Suchen" && !document.getElementById("searchBtn").disabled);
    assert.equal(await page.textContent("#found .msg.err"), "Die Suche hat nicht funktioniert. Ist die Box erreichbar?");
  });
});
