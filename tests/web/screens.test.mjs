// Every screen and tab of the page, walked as the integrator against the box with an inverter's
// and a wallbox's peer on 127.0.131.2 and .3, a KNX interface set, values mapped to the bus and a
// Modbus gateway device: every control has an accessible name (as Chromium computes it), at
// phone widths no screen is wider than the window, also with a site name of one long word, and
// on a phone the top bar stays low, every field shows its hint or value whole, no settings row's
// control covers its label and every chart label is at least 10 px tall.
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

test("every control on every screen and tab has an accessible name, every header cell a name", () => withPage(browser, box, {}, async (page, { context }) => {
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
    for (const th of await page.$$eval("th", (ths) => ths.filter((t) => t.getClientRects().length && !t.textContent.trim()).map((t) => t.outerHTML))) unnamed.push(`${where}: header cell ${th}`);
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

test("a site name of one long word is cut short instead of widening the page", async () => {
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

// What is wrong with the view on a phone: a top bar over 120 px, a field narrower than its hint
// or its value needs (a value that no phone could show whole, such as a name of 60 characters,
// scrolls in its field as in any field), a row whose control covers its label, a tab bar whose
// last tab is cut (or a navigation strip whose current screen is), a chart label under 10 px.
const phoneFaults = (page) => page.evaluate(async () => {
  // A frame drawn first: a chart that just became visible is drawn again at its width then.
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const out = [];
  const top = document.querySelector(".top").getBoundingClientRect().height;
  if (top > 120) out.push(`top bar ${Math.round(top)} px`);
  const c = document.createElement("canvas").getContext("2d");
  for (const e of document.querySelectorAll("input, select, textarea")) {
    if (!e.getClientRects().length || ["checkbox", "radio", "file", "range", "color"].includes(e.type)) continue;
    const cs = getComputedStyle(e);
    c.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
    const select = e.tagName === "SELECT";
    const text = select ? e.selectedOptions[0]?.text || "" : e.value || e.placeholder;
    if (e.value && text.length > 24) continue;
    // A list's arrow takes 18 px of its room.
    const need = Math.ceil(c.measureText(text).width);
    const room = Math.floor(e.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - (select ? 18 : 0));
    if (need > room) out.push(`${e.id || e.getAttribute("aria-label") || e.outerHTML.slice(0, 60)}: "${text}" needs ${need} px in ${room}`);
  }
  for (const row of document.querySelectorAll(".row")) {
    const [l, ctl] = [row.firstElementChild, row.lastElementChild];
    if (!l || l === ctl || !row.getClientRects().length) continue;
    const [a, b] = [l.getBoundingClientRect(), ctl.getBoundingClientRect()];
    if (a.right > b.left + 1 && b.right > a.left + 1 && a.bottom > b.top + 1 && b.bottom > a.top + 1) out.push(`"${l.textContent.trim().slice(0, 40)}" covered by its control`);
  }
  for (const bar of document.querySelectorAll("[data-tabs], .cutabs, #nav")) {
    const last = bar.id === "nav" ? bar.querySelector(".cur") : bar.lastElementChild;
    if (!last || !last.getClientRects().length) continue;
    const [b, t] = [bar.getBoundingClientRect(), last.getBoundingClientRect()];
    if (t.right > Math.min(b.right, innerWidth) + 1 || t.left < b.left - 1) out.push(`${bar.id === "nav" ? "the current screen's" : "the last"} tab "${last.textContent.trim()}" not whole`);
  }
  for (const t of document.querySelectorAll("svg text")) {
    if (!t.textContent.trim() || !t.getClientRects().length) continue;
    const m = t.getScreenCTM();
    const px = parseFloat(getComputedStyle(t).fontSize) * Math.hypot(m.b, m.d);
    if (px < 10) out.push(`${t.closest("svg").getAttribute("class")} label "${t.textContent}" ${px.toFixed(1)} px`);
  }
  return [...new Set(out)];
});

// A history of the last week for every series the page asks for, so that the chart is drawn.
const withHistory = (page) => page.route("**/api/history?*", (route) => {
  const ids = new URL(route.request().url()).searchParams.get("ids").split(",");
  const now = Date.now();
  const points = Array.from({ length: 200 }, (_, i) => [now - (200 - i) * 50 * 60000, 1500 + 1000 * Math.sin(i / 9)]);
  return route.fulfill({ json: Object.fromEntries(ids.map((id) => [id, points])) });
});

test("at 360 px in de, en and fr, with a site name and a brand of 60 characters: the top bar, the fields, the rows, the tabs and the chart labels", async () => {
  const name = "Energiemanagement Einfamilienhaus Musterstraße 13, 3500 Krem";
  const company = "Elektro Sonnleitner & Partner Gebäudetechnik GmbH, Krems-Ste";
  assert.equal((await box.api("api/name", { method: "POST", body: { name } })).status, 200);
  assert.equal((await box.api("api/branding", { method: "PUT", body: { company } })).status, 200);
  try {
    const faults = [];
    for (const lang of ["de", "en", "fr"]) {
      await withPage(browser, box, { viewport: { width: 360, height: 740 } }, async (page) => {
        await withHistory(page);
        await signedIn(page, { lang });
        await page.waitForFunction(() => !!document.querySelector("#histChart svg"));
        await everyView(page, async (where) => {
          for (const f of await phoneFaults(page)) faults.push(`${lang} ${where}: ${f}`);
        });
      });
    }
    assert.deepEqual(faults, []);
  } finally {
    await box.api("api/name", { method: "POST", body: { name: "" } });
    await box.api("api/branding", { method: "PUT", body: { company: "" } });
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
  test(`${lang}: at 1280 px the fields keep their hints whole, the key values' address fields too`, () => withPage(browser, box, {}, async (page) => {
    await signedIn(page, { lang, hash: "knx" });
    await page.click('[data-tabs="ktab"] [data-tab="map"]');
    await page.waitForSelector("#keyTable select[data-kunit]");
    // The unit list as wide as its longest choice leaves the address fields room for their hints.
    for (const sel of ["#mapGa", "#mapDpt", "#keyTable input[data-kga]"]) {
      const [hint, room] = await hintAndRoom(page, sel);
      assert.ok(room >= hint, `${sel}: hint ${hint} px in ${room} px`);
    }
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
