// Every screen and tab of the page, walked as the integrator against the box with an inverter's
// and a wallbox's peer on 127.0.131.2 and .3, a KNX interface set, values mapped to the bus and a
// Modbus gateway device: every control has an accessible name (as Chromium computes it), and at
// phone widths no screen is wider than the window, also with a site name of one long word.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { authFile, pageUrl, startBox, startBrowser, startDevicePeers, untilDrawn, withPage } from "../support/web/harness.mjs";

const PW = "geheim-123";
const INVERTER = "127.0.131.2";
const WALLBOX = "127.0.131.3";
const CONFIG = {
  devices: [
    { id: "wr", template: "fronius-gen24", host: INVERTER, allow_control: false },
    { id: "wb", template: "mennekes-amtron-4you", host: WALLBOX, allow_control: false },
  ],
  energy: { inverter: "wr", wallbox: "wb" },
  mappings: [
    { id: "m1", datapoint: "wr.pv_power", ga: "1/1/10", dpt: "14.056" },
    { id: "m2", datapoint: "wr.battery_soc", ga: "1/1/11", dpt: "5.001", input: false },
  ],
  check_updates: false,
};
const SCREENS = ["overview", "functions", "energy", "fleet", "devices", "knx", "bridge", "history", "system"];

let box, browser, peers;
before(async () => {
  peers = await startDevicePeers({ inverter: INVERTER, wallboxes: [WALLBOX] });
  [box, browser] = await Promise.all([startBox({ files: { "config.json": CONFIG, "auth.json": authFile({ password: PW }) } }), startBrowser()]);
  await box.login(PW);
  await box.api("api/knx/interface", { method: "POST", body: { host: "127.0.0.1" } });
  const dev = await box.api("api/bridge/devices", { method: "POST", body: { name: "Wärmepumpe", host: INVERTER, port: 502, unit: 1 } });
  assert.equal(dev.status, 200, dev.text);
  // Until the devices have values, so that the value lists are filled.
  for (let i = 0; i < 200; i++) {
    const st = (await box.api("api/state")).json;
    if (st.devices.every((d) => d.datapoints.some((p) => p.quality === "ok"))) break;
    await new Promise((r) => setTimeout(r, 100));
  }
});
after(async () => {
  await browser?.close();
  await box?.close();
  await peers?.stop();
});

const signedIn = async (page, query = {}) => {
  await page.goto(pageUrl(box, query));
  await page.evaluate((password) => fetch("api/login", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ password }) }), PW);
  await page.reload();
  await untilDrawn(page);
};

// Calls check(name) on every screen, every tab of its tab bars, every group of the energy
// settings and every tab of the customer view, each once it is shown.
async function everyView(page, check) {
  for (const s of SCREENS) {
    await page.evaluate((s) => { location.hash = s; }, s);
    await page.waitForFunction((s) => !document.querySelector(`section[data-page="${s}"]`).hidden, s);
    const bars = await page.$$eval(`section[data-page="${s}"] [data-tabs]`, (bs) => bs.map((b) => [b.dataset.tabs, [...b.querySelectorAll("[data-tab]")].map((t) => t.dataset.tab)]));
    if (!bars.length) await check(s);
    for (const [key, tabs] of bars) {
      for (const tab of tabs) {
        await page.click(`[data-tabs="${key}"] [data-tab="${tab}"]`);
        await page.waitForFunction((p) => !document.querySelector(`[data-pane="${p}"]`).hidden, `${key}:${tab}`);
        await check(`${s} › ${tab}`);
        if (key !== "etab" || tab !== "cfg") continue;
        await page.waitForSelector("#cfgNav [data-cfg]");
        for (const group of await page.$$eval("#cfgNav [data-cfg]", (bs) => bs.map((b) => b.dataset.cfg))) {
          await page.click(`#cfgNav [data-cfg="${group}"]`);
          await page.waitForSelector(`#cfgNav [data-cfg="${group}"][aria-pressed="true"]`);
          await check(`${s} › ${tab} › ${group}`);
        }
      }
    }
  }
  await page.click('[data-view="cust"]');
  for (const cu of await page.$$eval("[data-cu]:not([hidden])", (bs) => bs.map((b) => b.dataset.cu))) {
    await page.click(`[data-cu="${cu}"]`);
    await page.waitForFunction((cu) => !document.querySelector(`[data-cupane="${cu}"]`).hidden, cu);
    await check(`cust › ${cu}`);
  }
  await page.click('[data-view="int"]');
}

const CONTROLS = new Set(["button", "textbox", "searchbox", "combobox", "listbox", "switch", "checkbox", "radio", "spinbutton", "slider"]);

test("every control on every screen and tab has an accessible name", () => withPage(browser, box, {}, async (page, { context }) => {
  await signedIn(page);
  const cdp = await context.newCDPSession(page);
  const unnamed = [];
  await everyView(page, async (where) => {
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    for (const n of nodes) {
      const role = n.role?.value;
      if (n.ignored || !CONTROLS.has(role)) continue;
      if (!String(n.name?.value ?? "").trim()) {
        const html = n.backendDOMNodeId
          ? (await cdp.send("DOM.resolveNode", { backendNodeId: n.backendDOMNodeId }).then(({ object }) =>
            cdp.send("Runtime.callFunctionOn", { objectId: object.objectId, functionDeclaration: "function () { return this.outerHTML.slice(0, 160); }", returnByValue: true }))).result.value
          : "";
        unnamed.push(`${where}: ${role} ${html}`);
      }
    }
  });
  assert.deepEqual([...new Set(unnamed)], []);
}));

// Screens, tabs and their names whose document is wider than the window.
const tooWide = async (page) => {
  const wide = [];
  await everyView(page, async (where) => {
    const [doc, win] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    if (doc > win) wide.push(`${where}: ${doc} px in ${win}`);
  });
  return wide;
};

for (const width of [360, 390]) {
  test(`at ${width} px no screen is wider than the window`, () => withPage(browser, box, { viewport: { width, height: 780 } }, async (page) => {
    await signedIn(page);
    assert.deepEqual(await tooWide(page), []);
  }));
}

test("a site name of one long word breaks instead of widening the page", async () => {
  const name = "Energiemanagementsystemeinfamilienhausmusterstrassedreizehn".padEnd(60, "x");
  assert.equal((await box.api("api/name", { method: "POST", body: { name } })).status, 200);
  try {
    await withPage(browser, box, { viewport: { width: 390, height: 780 } }, async (page) => {
      await signedIn(page);
      await page.waitForFunction((n) => document.getElementById("site").textContent.includes(n), name);
      assert.deepEqual(await tooWide(page), []);
    });
  } finally {
    await box.api("api/name", { method: "POST", body: { name: "" } });
  }
});

// The width of a field's hint in the field's own font, and the room the field gives it.
const hintAndRoom = (page, sel) => page.$eval(sel, (e) => {
  const cs = getComputedStyle(e);
  const c = document.createElement("canvas").getContext("2d");
  c.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
  return [Math.ceil(c.measureText(e.placeholder).width), Math.floor(e.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight))];
});

for (const lang of ["de", "en", "fr"]) {
  test(`${lang}: at 1280 px the fields keep their hints whole and the key values' type column its 110 px`, () => withPage(browser, box, {}, async (page) => {
    await signedIn(page, { lang, hash: "knx" });
    await page.click('[data-tabs="ktab"] [data-tab="map"]');
    await page.waitForSelector("#keyTable select[data-kunit]");
    for (const sel of ["#mapGa", "#mapDpt"]) {
      const [hint, room] = await hintAndRoom(page, sel);
      assert.ok(room >= hint, `${sel}: hint ${hint} px in ${room} px`);
    }
    const type = await page.$eval("#keyTable th.w110", (th) => th.getBoundingClientRect().width);
    assert.ok(type <= 110 + 20 + 1, `type column ${type} px`);
    await page.evaluate(() => { location.hash = "system"; });
    await page.waitForSelector("#pwNew", { state: "visible" });
    for (const sel of ["#pwOld", "#pwNew"]) {
      const [hint, room] = await hintAndRoom(page, sel);
      assert.ok(room >= hint, `${sel}: hint ${hint} px in ${room} px`);
    }
  }));
}

test("the reset dialog's copy button stands beside the box id", () => withPage(browser, box, {}, async (page) => {
  await page.goto(pageUrl(box));
  await untilDrawn(page);
  await page.click("#loginBtn");
  await page.click("#lgForgot");
  const [id, copy] = await Promise.all(["#rsId", "#rsCopy"].map((s) => page.$eval(s, (e) => e.getBoundingClientRect().toJSON())));
  assert.ok(copy.left >= id.right && Math.abs(copy.top + copy.height / 2 - (id.top + id.height / 2)) < 4, JSON.stringify({ id, copy }));
}));

// A day of quarter-hour prices from the quarter of `from` on, and a plan of 36 hours with them.
const Q = 900000;
const slotsFrom = (from, n) => Array.from({ length: n }, (_, i) => ({
  ts: Math.floor(from / Q) * Q + i * Q, buy_ct: 20 + 10 * Math.sin(i / 8), sell_ct: 7, action: i % 12 < 4 ? "charge" : "normal", pv_w: 3000 * Math.max(0, Math.sin(i / 20)), load_w: 600, soc: 50,
}));
// The state read with the box's own buying price, as a site with prices has it.
const withPrice = (page) => page.route("**/api/state", async (route) => {
  const r = await route.fetch();
  const st = await r.json();
  st.virtual = [...(st.virtual || []), { id: "quillmere.price_buy", label: "Strompreis jetzt", value: 24.5, unit: "ct/kWh", quality: "ok" }];
  await route.fulfill({ response: r, json: st });
});

test("the price chart's last time label lies inside the chart", async () => {
  // 12:20 in Vienna: the day's prices run to 12:15 the next day, whose 12:00 mark is the chart's last.
  const now = new Date("2026-06-01T12:20:00+02:00").getTime();
  await withPage(browser, box, { clock: { time: now } }, async (page) => {
    await withPrice(page);
    await page.route("**/api/plan", (route) => route.fulfill({ json: { prices: slotsFrom(now, 96) } }));
    await page.goto(pageUrl(box, { query: "kunde" }));
    await page.waitForSelector("#cuPrice svg.pricechart text");
    const labels = await page.$$eval("#cuPrice svg.pricechart text", (ts) => ts.map((t) => { const b = t.getBBox(); return [t.textContent, b.x, b.x + b.width]; }));
    assert.equal(labels.at(-1)[0], "12:00");
    for (const [text, left, right] of labels) assert.ok(left >= 0 && right <= 300, `${text}: ${left}–${right} in 0–300`);
  });
});

test("?embed&h=300 in a wide frame: the plan chart fits the height", () => withPage(browser, box, { viewport: { width: 1280, height: 300 } }, async (page) => {
  await page.route("**/api/plan", (route) => route.fulfill({ json: { plan: { slots: slotsFrom(Date.now(), 144) } } }));
  await page.goto(pageUrl(box, { query: "embed&text=1&tabs=1&h=300&tab=plan" }));
  await page.waitForSelector("#cuPlChart svg");
  const [chart, root] = await Promise.all(["#cuPlChart svg", "#embRoot"].map((s) => page.$eval(s, (e) => e.getBoundingClientRect().toJSON())));
  assert.ok(chart.height >= 100 && chart.bottom <= root.bottom + 0.5 && root.bottom <= 300.5, JSON.stringify({ chart, root }));
}));
