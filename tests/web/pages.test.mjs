// The six pages in headless Chromium: what loads, the skeleton, themes, narrow screens, reduced
// motion and the dialog. One browser for the file, a fresh context per test.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { ROOT, pageParts, pageUrl, startBox, startBrowser, untilDrawn, withPage } from "../support/web/harness.mjs";

let box, browser;
before(async () => { [box, browser] = await Promise.all([startBox(), startBrowser()]); });
after(async () => { await browser?.close(); await box?.close(); });

const IDS = ["app", "nav", "site", "appMenuBtn", "custBrand", "loginBtn", "viewSw", "extBanner", "layer"];
const SECTIONS = ["overview", "functions", "energy", "devices", "knx", "bridge", "fleet", "history", "system", "cust"];
const NAV = ["Übersicht", "Funktionen", "Quillmere Energy", "Quillmere Fleet", "Geräte", "KNX", "Modbus Gateway", "Verlauf", "System"];

for (const lang of ["de", "en", "nl", "fr", "it", "es"]) {
  test(`the ${lang} page loads from the box alone`, () => withPage(browser, box, {}, async (page) => {
    const cat = lang === "de" ? {} : JSON.parse(readFileSync(join(ROOT, "web", "i18n", `${lang}.json`), "utf8"));
    const requested = [];
    page.on("request", (r) => requested.push(new URL(r.url()).pathname));
    await page.goto(pageUrl(box, { lang }));
    const got = await page.evaluate(async () => {
      await document.fonts.load('16px "Geist"');
      await document.fonts.load('16px "Geist Mono"');
      return {
        lang: document.documentElement.lang,
        fonts: [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, "")).sort(),
        zip: typeof zip,
        icon: document.querySelector('link[rel="icon"]')?.href.slice(0, 19),
        ids: [...document.querySelectorAll("[id]")].map((e) => e.id),
        sections: [...document.querySelectorAll("section[data-page]")].map((s) => s.dataset.page),
        nav: [...document.querySelectorAll("#nav [data-go]")].map((b) => b.textContent.trim()),
      };
    });
    assert.equal(got.lang, lang);
    assert.deepEqual(got.fonts, ["Geist", "Geist Mono"]);
    // zip.js only when an ETS project is read; the icon is the page's own, not /favicon.ico.
    assert.equal(got.zip, "undefined");
    assert.equal(got.icon, "data:image/svg+xml,");
    for (const id of IDS) assert.ok(got.ids.includes(id), `#${id} is missing`);
    assert.deepEqual(got.sections, SECTIONS);
    assert.deepEqual(got.nav, NAV.map((w) => cat[w] || w));
    // The site line as served, before the first read of the box replaces it.
    const served = await (await page.request.get(pageUrl(box, { lang }))).text();
    assert.ok(served.includes(`<small>${cat["Verbinde …"] || "Verbinde …"}</small>`));
    assert.deepEqual([...new Set(requested)].filter((p) => !p.startsWith("/api/")).sort(), ["/", "/vendor/Geist.woff2", "/vendor/GeistMono.woff2"]);
  }));
}

test("the accent colour follows the system's scheme and the theme in the address", async () => {
  const rows = [
    ["light", "", "#0b8f84"], ["light", "light", "#0b8f84"], ["light", "dark", "#2cc8b6"],
    ["dark", "", "#2cc8b6"], ["dark", "light", "#0b8f84"], ["dark", "dark", "#2cc8b6"],
  ];
  for (const [colorScheme, theme, want] of rows) {
    await withPage(browser, box, { colorScheme }, async (page) => {
      await page.goto(pageUrl(box, { query: theme && `theme=${theme}` }));
      const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--accent").trim());
      assert.equal(accent, want, `${colorScheme} scheme, theme=${theme}`);
    });
  }
});

test("narrow screens: the navigation above the content, hide-s cells gone", () => withPage(browser, box, {}, async (page) => {
  await page.goto(pageUrl(box));
  // The navigation shows once the rights are read; until then it has no size.
  await page.waitForSelector("#nav", { state: "visible" });
  await page.evaluate(() => {
    document.querySelector('section[data-page="overview"]').innerHTML =
      '<table class="tbl"><tr><td>a</td><td class="hide-s" id="cell">b</td></tr></table>';
  });
  const layout = async (width) => {
    await page.setViewportSize({ width, height: 700 });
    return page.evaluate(() => {
      const nav = document.getElementById("nav").getBoundingClientRect();
      const main = document.querySelector(".main").getBoundingClientRect();
      return { nav: [nav.left, nav.top, nav.width, nav.bottom], main: [main.left, main.top],
        cell: getComputedStyle(document.getElementById("cell")).display };
    });
  };
  const wide = await layout(901);
  assert.deepEqual(wide.nav.slice(0, 3), [0, 0, 232]);
  assert.deepEqual(wide.main, [232, 0]);
  const strip = await layout(900);
  assert.deepEqual(strip.nav.slice(0, 3), [0, 0, 900]);
  assert.deepEqual(strip.main, [0, strip.nav[3]]);
  assert.equal(strip.cell, "table-cell");
  assert.equal((await layout(561)).cell, "table-cell");
  assert.equal((await layout(560)).cell, "none");
}));

// Contrast as WCAG reckons it, from computed colours "rgb(r, g, b)".
const contrast = (fg, bg) => {
  const lum = (c) => {
    const [r, g, b] = c.match(/[\d.]+/g).slice(0, 3).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
};

test("light theme: the navigation's group headings, the version line and the chips read at 4.5:1 or more", () => withPage(browser, box, {}, async (page) => {
  await page.goto(pageUrl(box));
  await page.waitForSelector("#nav .grp");
  const pairs = await page.evaluate(() => {
    document.querySelector(".content").insertAdjacentHTML("beforeend", '<span class="chip ok">ok</span><span class="chip warn">warn</span><span class="chip crit">crit</span>');
    const bg = (e) => {
      for (let x = e; x; x = x.parentElement) {
        const c = getComputedStyle(x).backgroundColor;
        if (c !== "rgba(0, 0, 0, 0)") return c;
      }
      return "rgb(255, 255, 255)";
    };
    return ["#nav .grp", "#nav .ver", ".chip.ok", ".chip.warn", ".chip.crit"].map((s) => [s, getComputedStyle(document.querySelector(s)).color, bg(document.querySelector(s))]);
  });
  for (const [sel, fg, bg] of pairs) assert.ok(contrast(fg, bg) >= 4.5, `${sel}: ${fg} on ${bg} is ${contrast(fg, bg).toFixed(2)}:1`);
}));

test("reduced motion stops every animation", async () => {
  for (const [reducedMotion, moving] of [["no-preference", true], ["reduce", false]]) {
    await withPage(browser, box, { reducedMotion }, async (page) => {
      await page.goto(pageUrl(box));
      // Counted once the page shows its screens: nothing is shown before the rights are read.
      await untilDrawn(page);
      const n = await page.evaluate(() => document.getAnimations().length);
      assert.equal(n > 0, moving, `${reducedMotion}: ${n} animations`);
    });
  }
});

test("dialog: focus on the first field, the page held still, the scrim keeps it, Abbrechen empties the layer", () =>
  withPage(browser, box, {}, async (page) => {
    await page.goto(pageUrl(box));
    // The fresh box's first-password dialog comes first; the test's own dialog replaces it.
    await page.waitForSelector("#layer #suGo");
    await page.evaluate(await pageParts("de", ["10-base.js", "30-dialog.js"], ["dialog"]));
    await page.evaluate(() => {
      document.querySelector('section[data-page="overview"]').style.height = "4000px";
      window.__qlm.dialog('<h2>Test</h2><label>Eins</label><input id="f1"><input id="f2"><div class="acts"><button type="button" data-cancel>Abbrechen</button></div>');
    });
    assert.equal(await page.evaluate(() => document.activeElement.id), "f1");
    await page.mouse.move(640, 400);
    await page.mouse.wheel(0, 800);
    await page.mouse.click(5, 5);
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    assert.equal(await page.locator("#layer [role=dialog]").count(), 1);
    await page.getByRole("button", { name: "Abbrechen" }).click();
    assert.equal(await page.evaluate(() => document.getElementById("layer").childElementCount), 0);
    await page.mouse.wheel(0, 800);
    await page.waitForFunction(() => window.scrollY > 0);
  }));

test("numbers read as the browser's own number format writes them, in every language", () =>
  withPage(browser, box, {}, async (page) => {
    for (const lang of ["de", "en", "nl", "fr", "it", "es"]) {
      await page.setContent(`<html lang="${lang}"><body></body></html>`);
      await page.evaluate(await pageParts(lang, ["10-base.js"], ["de", "fmt", "LOC"]));
      const wrong = await page.evaluate(() => {
        const { de, fmt, LOC } = window.__qlm;
        // Halves the double holds below or above the tie, carries through nines, grouping from
        // four and five digits, values that round to zero, what needs an exponent.
        const xs = [0, -0, 0.04, -0.04, 0.05, -0.05, 0.15, 1.45, -1.45, 2.675, 1.005, 8.345, 0.5, 2.5, -2.5, 9.96, -9.96, 99.95,
          999.95, 9999.96, 1234, -1234.5, 12345.678, -98765.4321, 1234567.25, 123456789.5, 3.4e-5, -1e-7, 1e21, -1.5e22, NaN, Infinity, -Infinity];
        const out = [];
        const intl = (x, min, max) => new Intl.NumberFormat(LOC, { minimumFractionDigits: min, maximumFractionDigits: max, signDisplay: "negative" }).format(x);
        for (const x of xs) {
          for (const d of [0, 1, 2, 3]) if (de(x, d) !== intl(x, d, d)) out.push(`de(${x}, ${d}) = ${de(x, d)}, Intl: ${intl(x, d, d)}`);
          if (Number.isFinite(x) && fmt(x) !== intl(x, 0, 1)) out.push(`fmt(${x}) = ${fmt(x)}, Intl: ${intl(x, 0, 1)}`);
        }
        return out;
      });
      assert.deepEqual(wrong, [], lang);
    }
  }));
