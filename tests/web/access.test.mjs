// The page for the keyboard, screen readers and the eye, against the running box: the three
// file choosers open from the keyboard; a live region tells that the box is unreachable and
// back, and the messages of a save, also inside a dialog; every screen's headings go down one
// level at a time from one h1; text of the faint colour, primary buttons and links stand out
// from their background by at least 4.5:1 in both themes.
import assert from "node:assert/strict";
import { test } from "node:test";

import { authFile, fileFixture, pageUrl, untilDrawn, withPage } from "../support/web/harness.mjs";

const PW = "geheim-123";
const t = fileFixture();
let shared = null;
const box = async () => {
  if (!shared) {
    shared = await t.box({ files: { "auth.json": authFile({ password: PW }) } });
    assert.equal((await shared.api("api/login", { method: "POST", body: { password: PW } })).status, 200);
    // A saved configuration: the backup panel offers its download and restore then.
    assert.equal((await shared.api("api/name", { method: "POST", body: { name: "Familie Test" } })).status, 200);
  }
  return shared;
};
const signedIn = async (page, b, query = {}) => {
  assert.equal((await page.request.post(`${b.origin}/api/login`, { data: { password: PW } })).status(), 200);
  await page.goto(pageUrl(b, query));
  await untilDrawn(page);
};
const SCREENS = ["overview", "functions", "energy", "fleet", "devices", "knx", "bridge", "history", "system"];
const open = async (page, screen) => {
  await page.evaluate((s) => { location.hash = s; }, screen);
  await page.waitForFunction((s) => !document.querySelector(`section[data-page="${s}"]`).hidden, screen);
};

test("the ETS import, the backup restore and the logo: each chooser opens from the keyboard with Enter and with Space", async () => {
  const b = await box();
  await withPage(t.browser, b, {}, async (page) => {
    await signedIn(page, b);
    // The browser's choosers go to the test from here on (the switch takes a round trip to the
    // browser, which a waitForEvent next to the key press might lose).
    page.on("filechooser", () => {});
    await page.evaluate(() => 0);
    for (const [screen, input] of [["knx", "etsFile"], ["system", "bkFile"], ["system", "brFile"]]) {
      await open(page, screen);
      const opener = `[data-file="${input}"]`;
      for (const key of ["Enter", "Space"]) {
        // Tab reaches it: from the control before it, the next Tab lands on it.
        await page.$eval(opener, (o) => {
          const stops = [...document.querySelectorAll("button, input, select, textarea, a[href]")].filter((c) => !c.disabled && c.tabIndex >= 0 && c.getClientRects().length);
          stops[stops.indexOf(o) - 1].focus();
        });
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => document.activeElement?.dataset.file), input, `${input}: Tab`);
        const [chooser] = await Promise.all([page.waitForEvent("filechooser", { timeout: 5000 }).catch(() => assert.fail(`${input}: ${key} opened no chooser`)), page.keyboard.press(key)]);
        assert.equal(await chooser.element().evaluate((e) => e.id), input, `${input}: ${key}`);
        // Closed without a file: the browser opens one chooser at a time.
        await chooser.setFiles([]);
      }
    }
  });
});

test("a live region tells that the box is unreachable and back, a save's message, and a dialog's refusal", async () => {
  const b = await box();
  await withPage(t.browser, b, { expectConsole: [/Failed to load resource/, /ERR_FAILED/, /status of 401/] }, async (page) => {
    await signedIn(page, b, { hash: "system" });
    const live = (text) => page.waitForFunction((x) => document.querySelector("#live[role=status][aria-live=polite]")?.textContent === x, text, { timeout: 15000 });
    await page.route("**/api/state", (r) => r.abort());
    await live("Box nicht erreichbar");
    await page.unroute("**/api/state");
    await live("Box läuft");
    await page.fill("#sysName", "Familie Huber");
    await page.click("#nameSave");
    await live("Gespeichert");
    // Inside a modal dialog the page's region is hidden from a screen reader: the dialog's own speaks.
    await page.request.post(`${b.origin}/api/logout`);
    await page.reload();
    await untilDrawn(page);
    await page.click("#loginBtn");
    await page.fill("#lgPw", "falsch-falsch");
    await page.click("#lgGo");
    await page.waitForSelector("#lgMsg:not([hidden])");
    const refusal = await page.textContent("#lgMsg");
    assert.ok(refusal);
    assert.equal(await page.$eval("#layer [role=dialog] [role=status]", (e) => e.textContent), refusal);
  });
});

// The heading levels of what is shown: one h1 first, then never more than one level deeper.
const headingJumps = (page, where) => page.evaluate((w) => {
  const hs = [...document.querySelectorAll("h1, h2, h3, h4, h5, h6")].filter((h) => h.getClientRects().length && !h.closest("#layer, #nav"));
  const levels = hs.map((h) => Number(h.tagName[1]));
  const bad = [];
  if (levels[0] !== 1 || levels.filter((l) => l === 1).length !== 1) bad.push(`${w}: ${levels.join(" ")}`);
  for (let i = 1; i < levels.length; i++) if (levels[i] > levels[i - 1] + 1) bad.push(`${w}: h${levels[i - 1]} "${hs[i - 1].textContent}" → h${levels[i]} "${hs[i].textContent}"`);
  return bad;
}, where);

// What check(page, where) finds on every screen and every group of the energy settings.
const everyScreen = async (page, check) => {
  const found = [];
  for (const s of SCREENS) {
    await open(page, s);
    found.push(...await check(page, s));
  }
  await open(page, "energy");
  await page.click('[data-tabs="etab"] [data-tab="cfg"]');
  await page.waitForSelector("#cfgNav [data-cfg]");
  for (const group of await page.$$eval("#cfgNav [data-cfg]", (bs) => bs.map((x) => x.dataset.cfg))) {
    await page.click(`#cfgNav [data-cfg="${group}"]`);
    await page.waitForSelector(`#cfgNav [data-cfg="${group}"][aria-pressed="true"]`);
    found.push(...await check(page, `energy › settings › ${group}`));
  }
  return found;
};

test("every screen, the energy settings' groups and the customer view: one h1, then one level at a time", async () => {
  const b = await box();
  await withPage(t.browser, b, {}, async (page) => {
    await signedIn(page, b);
    const bad = await everyScreen(page, headingJumps);
    await page.goto(pageUrl(b, { query: "kunde" }));
    await untilDrawn(page);
    bad.push(...await headingJumps(page, "customer view"));
    assert.deepEqual(bad, []);
  });
});

// The contrast of every shown element of the selectors against what lies behind it.
const CONTRAST = ["#nav .grp", "#nav .ver", ".cfh", ".btn.pri", "a[href]", ".btn.link", ".chip.acc"];
const lowContrast = (page, where) => page.evaluate(([sels, w]) => {
  const rgba = (c) => {
    const m = /rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)(?:,? \/? ?([\d.]+))?\)/.exec(c);
    return m ? [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])] : [0, 0, 0, 0];
  };
  const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
  // The backgrounds from the element up to the root, laid one over the other.
  const behind = (e) => {
    const layers = [];
    for (let n = e; n; n = n.parentElement) layers.push(rgba(getComputedStyle(n).backgroundColor));
    layers.push(rgba(getComputedStyle(document.body).backgroundColor), [255, 255, 255, 1]);
    return layers.reverse().reduce((acc, l) => over(l, acc));
  };
  const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
    .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
  const bad = [];
  for (const sel of sels) {
    for (const e of document.querySelectorAll(sel)) {
      if (!e.getClientRects().length || !e.textContent.trim() || e.closest("[hidden]")) continue;
      const bg = behind(e);
      const fg = over(rgba(getComputedStyle(e).color), bg);
      const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < 4.5) bad.push(`${w}: ${sel} "${e.textContent.trim().slice(0, 30)}" ${ratio.toFixed(2)}:1`);
    }
  }
  return bad;
}, [CONTRAST, where]);

for (const scheme of ["light", "dark"]) {
  test(`${scheme} theme: faint text, primary buttons and links at 4.5:1 at least`, async () => {
    const b = await box();
    await withPage(t.browser, b, { colorScheme: scheme }, async (page) => {
      await signedIn(page, b);
      assert.deepEqual([...new Set(await everyScreen(page, lowContrast))], []);
    });
  });
}
