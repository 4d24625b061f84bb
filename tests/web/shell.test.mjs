// The page shell against the running box: rights and views per login state, login, navigation,
// the language selector, the periodic reads, the desktop-app hooks and the site line.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { authFile, pageUrl, startBox, startBrowser, untilDrawn, withPage } from "../support/web/harness.mjs";

const PW = "geheim-123";
const CPW = "kunde-4567";
let browser;
const boxes = [];
before(async () => { browser = await startBrowser(); });
after(async () => {
  await browser?.close();
  await Promise.all(boxes.map((b) => b.close()));
});
const box = async (files = {}) => {
  const b = await startBox({ files });
  boxes.push(b);
  return b;
};

// What the shell shows: dialogs, the view, the top bar's controls, the navigation, the
// integrator-only elements (one injected by the test) and the row "Angemeldet als Kunde".
const look = (page) => page.evaluate(() => {
  const shown = (el) => !!el && el.getClientRects().length > 0;
  const io = document.createElement("div");
  io.dataset.intonly = "";
  io.textContent = "nur Integrator";
  document.querySelector(".content").appendChild(io);
  const login = document.getElementById("loginBtn");
  const out = {
    setup: !!document.querySelector("#layer #suGo"),
    login: !!document.querySelector("#layer #lgGo"),
    view: document.getElementById("app").classList.contains("cust") ? "cust" : "int",
    loginBtn: shown(login) ? login.textContent : null,
    viewSw: shown(document.getElementById("viewSw")),
    nav: shown(document.getElementById("nav")),
    intonly: shown(io),
    customerRow: !document.getElementById("rowCustomer").hidden,
  };
  io.remove();
  return out;
});

const signIn = async (page, b, password) => {
  const r = await page.request.post(`${b.origin}/api/login`, { data: { password } });
  assert.equal(r.status(), 200, await r.text());
};

test("rights and views, one row per login state", async () => {
  const fresh = await box();
  const guarded = await box({ "auth.json": authFile({ password: PW }) });
  // The access mode as the integrator sets it.
  const managed = async (customerEdit) => {
    const b = await box({ "auth.json": authFile({ password: PW }) });
    await b.login(PW);
    const r = await b.api("api/access", { method: "PUT", body: { managed: true, customer_edit: customerEdit, customer_password: CPW } });
    assert.equal(r.status, 200, r.text);
    return b;
  };
  const custEdit = await managed(true);
  const custView = await managed(false);
  const rows = [
    ["a fresh box", fresh, null, "", { setup: true, view: "int", loginBtn: null, viewSw: true, nav: true, intonly: true, customerRow: false }],
    ["password set, guest", guarded, null, "", { setup: false, view: "cust", loginBtn: "Integrator-Anmeldung", viewSw: false, nav: false, intonly: false, customerRow: false }],
    ["customer with edit right", custEdit, CPW, "", { setup: false, view: "int", loginBtn: null, viewSw: true, nav: true, intonly: false, customerRow: true }],
    ["customer without it", custView, CPW, "", { setup: false, view: "cust", loginBtn: "Anmelden", viewSw: false, nav: false, intonly: false, customerRow: false }],
    ["the integrator", guarded, PW, "", { setup: false, view: "int", loginBtn: null, viewSw: true, nav: true, intonly: true, customerRow: false }],
    ["?kunde on a fresh box", fresh, null, "kunde", { setup: false, view: "cust", loginBtn: null, viewSw: false, nav: false, intonly: true, customerRow: false }],
    ["?embed as guest", guarded, null, "embed", { setup: false, view: "cust", loginBtn: null, viewSw: false, nav: false, intonly: false, customerRow: false }],
  ];
  for (const [name, b, password, query, want] of rows) {
    await withPage(browser, b, {}, async (page) => {
      if (password) await signIn(page, b, password);
      await page.goto(pageUrl(b, { query }));
      await untilDrawn(page);
      const got = await look(page);
      delete got.login;
      assert.deepEqual(got, want, name);
    });
  }
});

test("login: wrong password, too many attempts, success with the after-login reads", async () => {
  const b = await box({ "auth.json": authFile({ password: PW }) });
  const refused = { expectConsole: [/status of 40[01]/, /status of 429/] };
  for (const [lang, wrong] of [["de", "Kennwort falsch."], ["en", "Wrong password."]]) {
    await withPage(browser, b, refused, async (page) => {
      await page.goto(pageUrl(b, { lang }));
      await page.click("#loginBtn");
      await page.fill("#lgPw", "falsch-1");
      await page.click("#lgGo");
      await page.waitForFunction(() => !document.getElementById("lgMsg").hidden);
      assert.equal(await page.textContent("#lgMsg"), wrong);
      assert.deepEqual(await page.evaluate(() => {
        const f = document.activeElement;
        return [f.id, f.selectionStart, f.selectionEnd];
      }), ["lgPw", 0, "falsch-1".length]);
    });
  }
  // Ten failures in all: the next attempt gets the too-many-attempts text. The box holds each
  // wrong guess 1 s and counts it when it begins: the eight go at once.
  const guesses = await Promise.all(Array.from({ length: 8 }, () => b.api("api/login", { method: "POST", body: { password: "falsch" } })));
  assert.deepEqual(guesses.map((g) => g.status), Array(8).fill(401));
  await withPage(browser, b, refused, async (page) => {
    await page.goto(pageUrl(b));
    await page.click("#loginBtn");
    await page.fill("#lgPw", PW);
    await page.press("#lgPw", "Enter");
    await page.waitForFunction(() => !document.getElementById("lgMsg").hidden);
    assert.equal(await page.textContent("#lgMsg"), "Zu viele Fehlversuche. Bitte in ein paar Minuten nochmal.");
  });

  const ok = await box({ "auth.json": authFile({ password: PW }) });
  await withPage(browser, ok, { clock: true }, async (page) => {
    const reads = [];
    page.on("request", (r) => { if (r.url().includes("/api/")) reads.push(new URL(r.url()).pathname); });
    await page.goto(pageUrl(ok));
    await untilDrawn(page);
    await page.clock.pauseAt(Date.now() + 60000);
    await page.waitForTimeout(200);
    reads.length = 0;
    await page.click("#loginBtn");
    await page.fill("#lgPw", PW);
    await page.click("#lgGo");
    await page.waitForFunction(() => !document.querySelector("#layer .dlg") && !document.getElementById("app").classList.contains("cust"));
    await page.waitForFunction(() => document.getElementById("site").textContent.includes("Geräte"));
    assert.deepEqual(reads.sort(), ["/api/auth", "/api/bridge", "/api/decisions", "/api/energy", "/api/fleet", "/api/knx", "/api/knx/gas", "/api/login", "/api/plan", "/api/scan_ranges", "/api/state", "/api/suchen/letzte", "/api/templates", "/api/update", "/api/vehicles"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("qlm-view")), "int");
  });
});

test("navigation: fragments, the back button, a guest's data-go, a tab across a reload", async () => {
  const guarded = await box({ "auth.json": authFile({ password: PW }) });
  const fresh = guarded;
  await withPage(browser, fresh, {}, async (page) => {
    await signIn(page, guarded, PW);
    const visible = () => page.evaluate(() => [...document.querySelectorAll("section[data-page]")].filter((s) => !s.hidden).map((s) => s.dataset.page));
    const drawn = () => untilDrawn(page);
    await page.goto(pageUrl(fresh, { hash: "history" }));
    await drawn();
    assert.deepEqual(await visible(), ["history"]);
    await page.goto(pageUrl(fresh, { hash: "nichts" }));
    await drawn();
    assert.deepEqual(await visible(), ["overview"]);
    assert.equal(new URL(page.url()).hash, "#overview");
    await page.evaluate(() => { location.hash = "energy"; });
    await page.waitForFunction(() => !document.querySelector('section[data-page="energy"]').hidden);
    await page.evaluate(() => { location.hash = "knx"; });
    await page.waitForFunction(() => !document.querySelector('section[data-page="knx"]').hidden);
    await page.goBack();
    await page.waitForFunction(() => !document.querySelector('section[data-page="energy"]').hidden);
    assert.deepEqual(await visible(), ["energy"]);

    // The history screen's tab bar: the chosen tab is stored and shown after a reload.
    await page.evaluate(() => { location.hash = "history"; });
    await page.click('[data-tab="vals"]');
    const tabs = () => page.evaluate(() => [document.querySelector('[data-tab="vals"]').getAttribute("aria-pressed"), document.querySelector('[data-pane="htab:vals"]').hidden]);
    assert.deepEqual(await tabs(), ["true", false]);
    await page.reload();
    await drawn();
    assert.deepEqual(await tabs(), ["true", false]);
  });

  await withPage(browser, guarded, {}, async (page) => {
    await page.goto(pageUrl(guarded, { query: "kunde" }));
    await page.evaluate(() => document.querySelector('section[data-page="cust"]').insertAdjacentHTML("beforeend", '<button data-go="energy" id="toEnergy">x</button>'));
    await page.click("#toEnergy");
    assert.ok(await page.isVisible("#layer #lgGo"));
  });
});

test("language selector", async () => {
  const fresh = await box();
  await withPage(browser, fresh, {}, async (page, { context }) => {
    let loads = 0;
    page.on("load", () => loads++);
    await page.goto(pageUrl(fresh, { lang: "", hash: "system" }));
    await page.keyboard.press("Escape");
    assert.equal(await page.inputValue("#langSel"), "auto");
    await Promise.all([page.waitForEvent("load"), page.selectOption("#langSel", "fr")]);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "fr");
    const c = (await context.cookies()).find((k) => k.name === "qlm_lang");
    assert.equal(c.value, "fr");
    assert.equal(c.path, "/");
    assert.equal(c.sameSite, "Lax");
    assert.ok(Math.abs(c.expires - (Date.now() / 1000 + 31536000)) < 120, `expires ${c.expires}`);
    await untilDrawn(page);
    assert.equal(await page.inputValue("#langSel"), "fr");

    // "auto" on an address without lang or sl: the cookie deleted and exactly one reload.
    loads = 0;
    await Promise.all([page.waitForEvent("load"), page.selectOption("#langSel", "auto")]);
    await page.waitForTimeout(500);
    assert.equal(loads, 1);
    assert.equal((await context.cookies()).find((k) => k.name === "qlm_lang"), undefined);

    // "auto" on ?lang=it&sl=de#system: both keys gone, the fragment kept.
    await page.goto(`${fresh.origin}/?lang=it&sl=de#system`);
    await page.selectOption("#langSel", "auto");
    await page.waitForURL((u) => !u.search.includes("lang"));
    const u = new URL(page.url());
    assert.equal(u.search, "");
    assert.equal(u.hash, "#system");
  });
});

test("periodic reads by view over one minute of the page clock", async () => {
  const guarded = await box({ "auth.json": authFile({ password: PW }) });
  const rows = [
    ["integrator", PW, "", { "/api/auth": 1, "/api/state": 21, "/api/energy": 21, "/api/plan": 13, "/api/decisions": 7, "/api/fleet": 7, "/api/savings": 2, "/api/knx": 21, "/api/knx/gas": 1, "/api/bridge": 16, "/api/templates": 1, "/api/scan_ranges": 1, "/api/suchen/letzte": 1,
      "/api/update": 3, "/api/branding": 2, "/api/embed": 1, "/api/vehicles": 3 }],
    ["embedded", null, "embed", { "/api/auth": 1, "/api/embed": 1, "/api/state": 21, "/api/energy": 21, "/api/plan": 13, "/api/branding": 2, "/api/vehicles": 3 }],
  ];
  for (const [name, password, query, want] of rows) {
    await withPage(browser, guarded, { clock: true }, async (page, { context }) => {
      if (password) await signIn(page, guarded, password);
      // Every read with the page clock's time, as the page starts it.
      await context.addInitScript(() => {
        window.__reads = [];
        const f = window.fetch;
        window.fetch = (url, o) => {
          window.__reads.push([new URL(url, location.href).pathname, Date.now()]);
          return f(url, o);
        };
      });
      await page.clock.pauseAt(Date.now() + 1000);
      await page.goto(pageUrl(guarded, { query }));
      await untilDrawn(page);
      for (let second = 1; second <= 60; second++) {
        await page.clock.runFor(1000);
        await page.waitForTimeout(40);
      }
      const seen = {};
      for (const [path, at] of await page.evaluate(() => window.__reads)) (seen[path] ||= []).push(at);
      // A read still pending when its next one falls due is skipped: on a loaded machine a
      // state read or two can be.
      assert.deepEqual(Object.keys(seen).sort(), Object.keys(want).sort(), name);
      for (const [route, n] of Object.entries(want)) assert.ok(seen[route].length <= n && seen[route].length >= n - 3, `${name}: ${route} read ${seen[route].length} times`);
      for (const [route, at] of Object.entries(seen)) {
        for (let i = 1; i < at.length; i++) assert.ok(at[i] - at[i - 1] >= 3000, `${name}: ${route} read ${at[i] - at[i - 1]} ms after the last`);
      }
    });
  }
});

test("desktop-app hooks", async () => {
  const fresh = await box();
  const rows = [
    ["app with its handler", () => { window.QLM_APP = true; window.__sent = []; window.webkit = { messageHandlers: { qlm: { postMessage: (m) => window.__sent.push(m) } } }; }, true, ["menu"]],
    ["app without a handler", () => { window.QLM_APP = true; }, true, undefined],
    ["a browser", () => {}, false, undefined],
  ];
  for (const [name, init, shown, sent] of rows) {
    await withPage(browser, fresh, {}, async (page, { context }) => {
      await context.addInitScript(init);
      await page.goto(pageUrl(fresh));
      await page.keyboard.press("Escape");
      assert.equal(await page.isVisible("#appMenuBtn"), shown, name);
      if (shown) {
        await page.waitForSelector("#layer #suGo");
        await page.evaluate(() => document.getElementById("layer").replaceChildren());
        await page.click("#appMenuBtn");
        assert.deepEqual(await page.evaluate(() => window.__sent), sent, name);
      }
    });
  }
});

test("site line: device count, KNX and a site name shown as text", async () => {
  const dev = (i) => ({ id: `wr${i}`, template: "fronius-gen24", host: `127.0.122.${10 + i}`, allow_control: false });
  for (const [n, want] of [[0, "0 Geräte · KNX nicht eingerichtet"], [1, "1 Gerät · KNX nicht eingerichtet"], [2, "2 Geräte · KNX nicht eingerichtet"]]) {
    const b = await box({ "config.json": { devices: Array.from({ length: n }, (_, i) => dev(i)) } });
    const r = await b.api("api/name", { method: "POST", body: { name: '<img src=x onerror="window.__xss=1">' } });
    assert.equal(r.status, 200, r.text);
    await withPage(browser, b, {}, async (page) => {
      await page.goto(pageUrl(b));
      await page.waitForFunction(() => document.querySelector("#site small").textContent.includes("KNX"));
      assert.equal(await page.textContent("#site small"), want);
      assert.equal(await page.textContent("#site b"), '<img src=x onerror="window.__xss=1">');
      assert.equal(await page.evaluate(() => window.__xss), undefined);
    });
  }
});
