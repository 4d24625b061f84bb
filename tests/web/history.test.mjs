// The history chart against the running box: 24 hours of the inverter's series and of the box's
// totals written into "verlauf.db" before the start, the inverter's peer on loopback serving the
// same powers; the range buttons of the history screen, the customer view and the embedded view.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { after, before, test } from "node:test";

import { authFile, pageUrl, startBox, startBrowser, startDevicePeers, untilDrawn, withPage } from "../support/web/harness.mjs";

const PW = "geheim-123";
const INVERTER = "127.0.151.2";
// The extra PV plant's power is the inverter's house value: PV and house totals are the
// inverter's values plus 500 W.
const CONFIG = {
  devices: [{ id: "wr", template: "fronius-gen24", host: INVERTER, allow_control: false }],
  energy: { inverter: "wr", extra_pv: { name: "Carport", source: "wr.house_power" } },
};
const FLOW = { pv: 1000, load: 500, bat: -800 };
const GRID = 300;

const MIN = 60000;
const H = 3600000;
// Minute rows from 24 hours ago to half an hour ahead (the box merges its own samples into
// them, so that no gap opens before the present minute); the battery lacks ten minutes six
// hours ago, the totals begin twelve hours ago. The 7-day range reads quarter rows: every
// quarter of the same span gets one too, so that range never depends on whether the box has
// yet written a minute of its own.
const historySql = (now) => {
  const start = Math.floor(now / MIN) * MIN - 24 * H - 10 * MIN;
  const mid = Math.floor(now / MIN) * MIN - 12 * H;
  const gap = [Math.floor(now / MIN) * MIN - 6 * H, Math.floor(now / MIN) * MIN - 6 * H + 10 * MIN];
  const rows = [];
  for (let t = start; t < now + 30 * MIN; t += MIN) {
    rows.push(["wr.pv_power", t, FLOW.pv], ["wr.house_power", t, FLOW.load], ["wr.grid_power", t, GRID]);
    if (t < gap[0] || t >= gap[1]) rows.push(["wr.battery_power", t, FLOW.bat]);
    if (t >= mid) rows.push(["quillmere.pv_power", t, FLOW.pv + FLOW.load], ["quillmere.house_power", t, 2 * FLOW.load]);
  }
  return "CREATE TABLE IF NOT EXISTS minute(id TEXT NOT NULL, ts INTEGER NOT NULL, avg REAL, min REAL, max REAL, n INTEGER, PRIMARY KEY(id, ts)) WITHOUT ROWID;" +
    "CREATE TABLE IF NOT EXISTS quarter(id TEXT NOT NULL, ts INTEGER NOT NULL, sum REAL, min REAL, max REAL, n INTEGER, PRIMARY KEY(id, ts)) WITHOUT ROWID;BEGIN;" +
    rows.map(([id, t, v]) => `INSERT OR REPLACE INTO minute VALUES('${id}',${t},${v},${v},${v},12);`).join("") +
    rows.filter(([, t]) => t % (15 * MIN) === 0).map(([id, t, v]) => `INSERT OR REPLACE INTO quarter VALUES('${id}',${t},${180 * v},${v},${v},180);`).join("") +
    "COMMIT;";
};

let browser, peers, box;
before(async () => {
  [browser, peers] = await Promise.all([startBrowser(), startDevicePeers({ inverter: INVERTER })]);
  peers.setFlow(FLOW);
  await peers.setGrid(GRID);
  box = await startBox({ files: { "config.json": CONFIG, "auth.json": authFile({ password: PW }) } });
  await box.stop();
  const made = spawnSync("/usr/bin/sqlite3", [`${box.data}/verlauf.db`], { input: historySql(Date.now()), encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr || String(made.error));
  await box.start();
  // The totals are published once the inverter's values are read.
  for (let i = 0; i < 300; i++) {
    const st = (await box.api("api/state")).json;
    if (st.virtual?.some((d) => d.id === "quillmere.pv_power" && d.value === FLOW.pv + FLOW.load)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("the box published no PV total");
});
after(async () => {
  await browser?.close();
  await box?.close();
  await peers?.stop();
});

const signIn = async (page) => {
  const r = await page.request.post(`${box.origin}/api/login`, { data: { password: PW } });
  assert.equal(r.status(), 200, await r.text());
};

// The chart's paths as lists of sub-paths of [x, y], and the y of each value-axis label.
const drawn = (page, sel) => page.evaluate((s) => {
  const svg = document.querySelector(s);
  const paths = [...svg.querySelectorAll("path")].map((p) => p.getAttribute("d").split("M").slice(1)
    .map((run) => run.split("L").map((xy) => xy.split(",").map(Number))));
  const axis = Object.fromEntries([...svg.querySelectorAll("text.ax[text-anchor=end]")].map((t) => [t.textContent, Number(t.getAttribute("y")) - 4]));
  // The plot runs from 52 to 10 units before the drawing's width, the width of the chart's box.
  return { label: svg.getAttribute("aria-label"), paths, axis, plot: svg.viewBox.baseVal.width - 62 };
}, sel);
// Coordinates are written with one decimal.
const near = (a, b) => Math.abs(a - b) <= 0.15;
const legend = (page, id) => page.evaluate((i) => [...document.querySelectorAll(`#${i} .lg`)].map((l) => l.textContent), id);

// Waits for the chart: first for the read 1.5 s after the start; when that came before the
// state or failed, for the next one, 60 s on the page clock later. The clock is run on only
// after 10 s of waiting, when a read under way has ended one way or the other: running it past
// a pending read's 10-s limit would abort that read.
const untilChart = async (page, sel) => {
  await untilDrawn(page);
  for (let i = 0; i < 5; i++) {
    if (await page.waitForSelector(sel, { timeout: 10000 }).then(() => true, () => false)) return;
    await page.clock.runFor(60000);
  }
  await page.waitForSelector(sel);
};

test("24 hours: four series, the battery's gap as a break, PV and house continued by the totals", async () => {
  await withPage(browser, box, { clock: true }, async (page) => {
    await signIn(page);
    await page.goto(pageUrl(box, { hash: "history" }));
    assert.equal(await page.textContent('section[data-page="history"] h1'), "Verlauf");
    assert.equal(await page.textContent('section[data-page="history"] .sub'), "Minutenmittel aller wichtigen Werte.");
    await untilChart(page, "#histChart svg");
    assert.deepEqual(await legend(page, "histLegend"), ["PV", "Haus", "Netz (+ Bezug)", "Speicher (+ Entladen)"]);
    const { label, paths, axis, plot } = await drawn(page, "#histChart svg");
    assert.equal(label, "Verlauf der letzten 24 Stunden");
    assert.deepEqual(Object.keys(axis), ["-1 kW", "-0,5 kW", "0 kW", "0,5 kW", "1 kW", "1,5 kW"]);
    assert.deepEqual(paths.map((p) => p.length), [1, 1, 1, 2], "sub-paths of PV, house, grid, battery");
    // The battery's break six hours ago, ten minutes wide (the plot's units are 24 hours).
    const [before, after] = paths[3];
    assert.ok(Math.abs(before.at(-1)[0] - (52 + (18 / 24) * plot)) < 8 && after[0][0] - before.at(-1)[0] > 5, JSON.stringify([before.at(-1), after[0]]));
    // Battery at -0.8 kW, grid at 0.3 kW.
    const at = (lo, hi, f) => axis[lo] + (axis[hi] - axis[lo]) * f;
    assert.ok(paths[3].flat().every(([, y]) => near(y, at("-1 kW", "-0,5 kW", 0.4))));
    assert.ok(paths[2][0].every(([, y]) => near(y, at("0 kW", "0,5 kW", 0.6))));
    // PV at 1 kW, then at the total's 1.5 kW; house at 0.5 kW, then 1 kW; the turn twelve hours ago.
    for (const [path, own, total] of [[paths[0], "1 kW", "1,5 kW"], [paths[1], "0,5 kW", "1 kW"]]) {
      const ys = path[0].map(([, y]) => y);
      const turn = ys.findIndex((y) => !near(y, axis[own]));
      assert.ok(turn > 0 && ys.slice(turn).every((y) => near(y, axis[total])), JSON.stringify([own, [...new Set(ys)]]));
      assert.ok(Math.abs(path[0][turn][0] - (52 + plot / 2)) < 8, String(path[0][turn][0]));
    }
  });
});

test("the range buttons: one choice in the history screen, the customer view and the embedded view, kept through a reload", async () => {
  await withPage(browser, box, { clock: true }, async (page) => {
    await signIn(page);
    const asked = [];
    page.on("request", (r) => {
      const u = new URL(r.url());
      if (u.pathname === "/api/history") asked.push(u.searchParams.get("hours"));
    });
    const pressed = () => page.evaluate(() => ["histHours", "cuHours"].map((id) => document.querySelector(`#${id} [aria-pressed=true]`)?.dataset.hours));
    await page.goto(pageUrl(box, { hash: "history" }));
    await untilChart(page, "#histChart svg");
    assert.deepEqual(await pressed(), ["24", "24"]);

    await page.click('#histHours [data-hours="6"]');
    await page.waitForFunction(() => document.querySelector("#histChart svg").getAttribute("aria-label") === "Verlauf der letzten 6 Stunden");
    assert.deepEqual(await pressed(), ["6", "6"]);
    assert.equal(asked.at(-1), "6");
    // The same chart in both places, each drawn at the width of its box.
    const shown = (sel) => page.$eval(sel, (e) => [e.querySelector("svg").getAttribute("aria-label"), e.querySelectorAll("path").length, [...e.querySelectorAll("text")].map((t) => t.textContent)]);
    assert.deepEqual(await shown("#cuHistChart"), await shown("#histChart"));

    // The customer view shows the choice, and its buttons change it for the history screen too.
    await page.goto(pageUrl(box, { query: "kunde" }));
    await page.click('[data-cu="hist"]');
    await untilChart(page, "#cuHistChart svg");
    assert.equal(await page.getAttribute("#cuHistChart svg", "aria-label"), "Verlauf der letzten 6 Stunden");
    assert.deepEqual(await pressed(), ["6", "6"]);
    await page.click('#cuHours [data-hours="168"]');
    await page.waitForFunction(() => document.querySelector("#cuHistChart svg").getAttribute("aria-label") === "Verlauf der letzten 168 Stunden");
    assert.equal(asked.at(-1), "168");
    assert.equal(await page.getAttribute('#cuHours [data-hours="168"]', "aria-pressed"), "true");
    assert.deepEqual(await legend(page, "cuHistLegend"), ["PV", "Haus", "Netz (+ Bezug)", "Speicher (+ Entladen)"]);

    await page.goto(pageUrl(box, { hash: "history" }));
    await untilChart(page, "#histChart svg");
    assert.deepEqual(await pressed(), ["168", "168"]);
    assert.equal(await page.getAttribute("#histChart svg", "aria-label"), "Verlauf der letzten 168 Stunden");
    assert.equal(asked.at(-1), "168");

    // The embedded view shows the same choice and chart; its buttons change it for all.
    await page.goto(pageUrl(box, { query: "embed&tabs=1&tab=hist" }));
    await untilChart(page, "#embHist svg");
    assert.deepEqual(await page.evaluate(() => document.querySelector("#embHist [aria-pressed=true]").dataset.hours), "168");
    await page.click('#embHist [data-hours="24"]');
    await page.waitForFunction(() => document.querySelector("#embHist svg").getAttribute("aria-label") === "Verlauf der letzten 24 Stunden");
    assert.deepEqual(await legend(page, "cuHistLegend"), ["PV", "Haus", "Netz (+ Bezug)", "Speicher (+ Entladen)"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("qlm-hours")), "24");
  });
});
