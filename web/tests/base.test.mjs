// The page's shared functions in de-AT and en-GB, loaded as the build translates them.
import assert from "node:assert/strict";
import { test } from "node:test";

import { load } from "./load.mjs";

process.env.TZ = "Europe/Vienna";
const NB = "\u00a0"; // de-AT groups thousands with a no-break space

const pages = { de: load("de", ["10-base.js"]), en: load("en", ["10-base.js"]) };
const table = (name, rows) => {
  for (const [lang, args, want] of rows) assert.equal(pages[lang](name)(...args), want, `${name}(${args.map((a) => JSON.stringify(a)).join(", ")}) in ${lang}`);
};

test("esc replaces the four characters and keeps single quotes", () => {
  table("esc", [
    ["de", ['<img src=x onerror="a&b">'], "&lt;img src=x onerror=&quot;a&amp;b&quot;&gt;"],
    ["de", ["it's"], "it's"],
    ["de", [null], ""],
    ["de", [undefined], ""],
    ["de", [0], "0"],
  ]);
});

test("de: decimals, halves away from zero, grouping, negatives, no minus zero", () => {
  table("de", [
    ["de", [1234.5], `1${NB}234,5`],
    ["en", [1234.5], "1,234.5"],
    ["de", [3, 0], "3"],
    ["de", [2.5, 0], "3"],
    ["de", [-2.5, 0], "-3"],
    ["de", [0.25, 1], "0,3"],
    ["en", [0.125, 2], "0.13"],
    ["de", [1.5, 3], "1,500"],
    ["en", [-1234567.8912, 3], "-1,234,567.891"],
    ["de", [-0.04, 1], "0,0"],
    ["en", [-0.4, 0], "0"],
  ]);
});

test("fmtW switches to kW at 1000 W", () => {
  table("fmtW", [
    ["de", [null], "–"],
    ["de", [999.4], "999 W"],
    ["de", [999.6], `1${NB}000 W`],
    ["en", [999.6], "1,000 W"],
    ["de", [1000], "1,0 kW"],
    ["en", [-1500], "-1.5 kW"],
    ["de", [-0.3], "0 W"],
  ]);
});

test("kW and fmt", () => {
  table("kW", [
    ["de", [-40], "0,0 kW"],
    ["de", [12345], "12,3 kW"],
    ["en", [undefined], "–"],
  ]);
  table("fmt", [
    ["de", [null, "°C"], "–"],
    ["de", [21.46, "°C"], "21,5 °C"],
    ["en", [21, "%"], "21 %"],
    ["de", [-0.04, "kW"], "0 kW"],
    ["de", [1500, "W"], "1,5 kW"],
    ["en", [640, "W"], "640 W"],
    ["de", [7, ""], "7"],
    ["de", ["<b>an</b>", "x<y"], "&lt;b&gt;an&lt;/b&gt; x&lt;y"],
  ]);
});

test("n2 gives at most two decimals with a comma", () => {
  table("n2", [
    ["de", [3.14159], "3,14"],
    ["en", [2], "2"],
    ["de", [null], ""],
    ["de", [-0.001], "0"],
    ["de", [-1.125], "-1,13"],
  ]);
});

test("hm around the end of summer time in Vienna", () => {
  const utc = (h, m) => Date.UTC(2026, 9, 25, h, m);
  table("hm", [
    ["de", [utc(0, 30)], "02:30"], // still summer time
    ["de", [utc(1, 30)], "02:30"], // the same hour again, winter time
    ["en", [utc(2, 5)], "03:05"],
    ["en", [Date.UTC(2026, 9, 24, 22, 0)], "00:00"],
    ["de", [null], "–"],
  ]);
});

test("QUAL carries the page's words", () => {
  assert.deepEqual({ ...pages.de("QUAL") }, { ok: "aktuell", stale: "veraltet", error: "Fehler" });
  assert.deepEqual({ ...pages.en("QUAL") }, { ok: "current", stale: "stale", error: "Error" });
});

test("LS uses the qlm- prefix and never fails", () => {
  const store = new Map();
  const good = load("de", ["10-base.js"], { localStorage: { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, v) } })("LS");
  good.set("view", "cust");
  assert.equal(store.get("qlm-view"), "cust");
  assert.equal(good.get("view", "int"), "cust");
  assert.equal(good.get("etab", "over"), "over");

  const boom = () => { throw new Error("SecurityError"); };
  for (const globals of [{ localStorage: { getItem: boom, setItem: boom } }, {}]) {
    const ls = load("de", ["10-base.js"], globals)("LS");
    assert.equal(ls.get("view", "int"), "int");
    assert.doesNotThrow(() => ls.set("view", "cust"));
  }
});
