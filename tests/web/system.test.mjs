// The system screen against the running box: the operating mode and the customer's rights and
// password, the desktop app's service row, the integrator password, the site's name and
// country, the customer address and the embedding settings in the KNX screen.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { test } from "node:test";

import { authFile, fileFixture, holdClock, pageUrl, untilDrawn, withPage } from "../support/web/harness.mjs";

const PW = "geheim-123";
const t = fileFixture();
const box = (opts) => t.box(opts);
const REFUSED = { expectConsole: [/status of 40[013]/] };
const SYS_H1 = 'section[data-page="system"] h1';
const signIn = async (page, b, password = PW) => {
  const r = await page.request.post(`${b.origin}/api/login`, { data: { password } });
  assert.equal(r.status(), 200, await r.text());
};
// The next message of a line: waits until its text differs from `before`.
const nextMsg = async (page, id, before = null) => {
  await page.waitForFunction(([i, b]) => { const e = document.getElementById(i); return !e.hidden && e.textContent && e.textContent !== b; }, [id, before]);
  return page.textContent(`#${id}`);
};
const bodies = (page, method, path) => {
  const seen = [];
  page.on("request", (r) => { if (r.method() === method && new URL(r.url()).pathname === path) seen.push(r.postDataJSON()); });
  return seen;
};
const openSystem = async (page, b, opts = {}) => {
  await page.goto(pageUrl(b, { hash: "system", ...opts }));
  await untilDrawn(page);
};

test("operating mode: what each switch sends and says", async () => {
  const rows = [
    ["self-run → managed, edit right off", { managed: false, customerEdit: false }, "managed", true,
      { managed: true, customer_edit: false }, "Umgestellt: vom Integrator betreut."],
    ["self-run → managed, edit right on", { managed: false, customerEdit: true }, "managed", true,
      { managed: true, customer_edit: true }, "Umgestellt: vom Integrator betreut."],
    ["managed → self-run", { managed: true, customerEdit: true }, "self", true,
      { managed: false, customer_edit: false }, "Umgestellt: selbst betrieben."],
    ["managed → self-run, cancelled", { managed: true, customerEdit: true }, "self", false, null, null],
  ];
  for (const [name, mode, click, confirm, sent, message] of rows) {
    const b = await box({ files: { "auth.json": authFile({ password: PW, ...mode }) } });
    await withPage(t.browser, b, {}, async (page) => {
      const puts = bodies(page, "PUT", "/api/access");
      await signIn(page, b);
      await openSystem(page, b);
      await page.click(`[data-mode="${click}"]`);
      await page.waitForSelector("#accConfirm:not([hidden]) #accYes");
      await page.click(confirm ? "#accYes" : "#accNo");
      if (confirm) {
        assert.equal(await nextMsg(page, "accMsg"), message, name);
        assert.equal(await page.getAttribute(`[data-mode="${click}"]`, "aria-checked"), "true", name);
        assert.equal((await b.api("api/auth")).json.managed, sent.managed, name);
      } else {
        await page.waitForSelector("#accConfirm", { state: "hidden" });
        assert.equal(await page.getAttribute(`[data-mode="${click}"]`, "aria-checked"), "false", name);
      }
      assert.deepEqual(puts, sent ? [sent] : [], name);
      assert.ok(await page.isHidden("#accConfirm"), name);
    });
  }
});

test("operating mode: the app on this computer that loses its edit right lands in the customer view", async () => {
  const token = randomBytes(32).toString("hex");
  const b = await box({ files: { "auth.json": authFile({ password: PW }) }, env: { QLM_APP_TOKEN: token } });
  // A periodic read of the integrator's data that is under way as the right goes is refused.
  await withPage(t.browser, b, { expectConsole: [/status of 401/] }, async (page, { context }) => {
    await context.addCookies([{ name: "qlm_session", value: token, url: b.origin }]);
    await openSystem(page, b);
    assert.ok(!(await page.evaluate(() => document.getElementById("app").classList.contains("cust"))));
    await page.click('[data-mode="managed"]');
    await page.click("#accYes");
    await page.waitForFunction(() => document.getElementById("app").classList.contains("cust"));
    assert.ok(await page.isVisible("#loginBtn"));
  });
});

test("customer password: set, replaced, removed, refused", async () => {
  const b = await box({ files: { "auth.json": authFile({ password: PW, managed: true, customerEdit: true }) } });
  await withPage(t.browser, b, REFUSED, async (page) => {
    await signIn(page, b);
    await openSystem(page, b);
    assert.equal(await page.textContent("#accPwState"), "keines – Kunde kann nur in der App an diesem Rechner einstellen");
    assert.ok(await page.isHidden("#accPwClear"));
    const rows = [
      ["#accPwSet", "kunde-123", "Kunden-Kennwort festgelegt.", "festgelegt", true],
      ["#accPwSet", "kunde-456", "Neues Kunden-Kennwort gilt. Kunden-Geräte müssen sich neu anmelden.", "festgelegt", true],
      ["#accPwSet", PW, "Das Kunden-Kennwort muss sich vom Integrator-Kennwort unterscheiden.", "festgelegt", true],
      ["#accPwClear", "", "Kunden-Kennwort entfernt. Angemeldete Kunden-Geräte sind abgemeldet.", "keines – Kunde kann nur in der App an diesem Rechner einstellen", false],
    ];
    for (const [button, value, message, state, stored] of rows) {
      const before = await page.textContent("#accMsg");
      if (value) await page.fill("#accPw", value);
      await page.click(button);
      assert.equal(await nextMsg(page, "accMsg", before), message, message);
      assert.equal(await page.textContent("#accPwState"), state, message);
      assert.equal((await b.api("api/auth")).json.customer_password, stored, message);
    }
    // Refused, the field keeps what was typed; accepted, it is emptied.
    assert.equal(await page.inputValue("#accPw"), PW);
    // The edit-right switch takes the rows away.
    // (The line's text is read before the click: the reply may change it before a read after.)
    const lastMsg = await page.textContent("#accMsg");
    await page.click("#accEdit");
    assert.equal(await nextMsg(page, "accMsg", lastMsg), "Freigabe zurückgenommen. Der Kunde sieht nur noch die Kundenansicht.");
    assert.ok(await page.isHidden("#accPwRow"));
  });
});

test("desktop app: the service row, the tip after switching to managed, the request", async () => {
  const app = await box({ files: { "auth.json": authFile({ password: PW }) }, env: { QLM_PLATFORM: "Mac-App" } });
  await withPage(t.browser, app, { clock: true }, async (page) => {
    await signIn(page, app);
    await openSystem(page, app);
    await page.waitForSelector("#rowService:not([hidden])");
    assert.equal(await page.textContent("#svcChip"), "Läuft nur, solange die App offen ist");
    // The tip follows the message after 1.2 s: the page's clock stands still until it is run on.
    await holdClock(page);
    await page.click('[data-mode="managed"]');
    await page.click("#accYes");
    assert.equal(await nextMsg(page, "accMsg"), "Umgestellt: vom Integrator betreut.");
    await page.clock.runFor(1250);
    await page.waitForSelector("#accMsg [data-svc]");
    assert.match(await page.textContent("#accMsg"), /^Tipp: Box als Dienst betreiben\. Sonst stoppt die Energiesteuerung, wenn der Kunde die App schließt\./);
    // The state is read again 1.5 s after the box has answered the request. The answer comes in
    // real time while the page's clock stands still, so once it is there the clock runs on in
    // small steps until the page asks for the state (within 3 s of page time).
    const answered = page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === "/api/mac/service");
    await page.click("#accMsg [data-svc]");
    await page.waitForFunction(() => document.getElementById("accMsg").querySelector("[data-svc]").disabled);
    await answered;
    let reread = false;
    page.on("request", (r) => { if (r.method() === "GET" && new URL(r.url()).pathname === "/api/state") reread = true; });
    for (let ms = 0; !reread && ms < 3000; ms += 100) await page.clock.runFor(100);
    assert.ok(reread);
    await page.waitForFunction(() => document.getElementById("svcChip").textContent === "Wird umgestellt …");
    assert.ok(await page.isHidden("#svcBtn"));
    assert.equal((await app.api("api/state")).json.mac.service_requested, true);
  });
  const plain = await box({ files: { "auth.json": authFile({ password: PW }) } });
  await withPage(t.browser, plain, {}, async (page) => {
    await signIn(page, plain);
    await openSystem(page, plain);
    await page.waitForFunction(() => document.getElementById("sysPlatform").textContent !== "");
    assert.ok(await page.isHidden("#rowService"));
  });
});

test("integrator password: a wrong old one, then the right one", async () => {
  const b = await box({ files: { "auth.json": authFile({ password: PW }) } });
  await withPage(t.browser, b, REFUSED, async (page) => {
    await signIn(page, b);
    await openSystem(page, b);
    await page.fill("#pwOld", "falsch-123");
    await page.fill("#pwNew", "neu-geheim-1");
    await page.click("#pwChange");
    assert.equal(await nextMsg(page, "pwMsg"), "Bisheriges Kennwort falsch.");
    assert.equal(await page.getAttribute("#pwMsg", "class"), "msg err");
    await page.fill("#pwOld", PW);
    await page.click("#pwChange");
    assert.equal(await nextMsg(page, "pwMsg", "Bisheriges Kennwort falsch."), "Kennwort geändert. Andere Geräte müssen sich neu anmelden.");
    assert.deepEqual([await page.inputValue("#pwOld"), await page.inputValue("#pwNew")], ["", ""]);
    assert.equal((await b.api("api/login", { method: "POST", body: { password: "neu-geheim-1" } })).status, 200);
  });
});

test("site name and country", async () => {
  const b = await box({ files: { "auth.json": authFile({ password: PW }) } });
  await b.login(PW);
  const id = (await b.api("api/state")).json.box_id;
  assert.equal((await b.api("api/name", { method: "POST", body: { name: id } })).status, 200);
  assert.equal((await b.api("api/state")).json.name, id);
  await withPage(t.browser, b, REFUSED, async (page) => {
    const states = [];
    page.on("requestfinished", (r) => { if (new URL(r.url()).pathname === "/api/state") states.push(1); });
    await signIn(page, b);
    await openSystem(page, b);
    await page.waitForFunction(() => document.getElementById("sysPlatform").textContent !== "");
    // The name equal to the box id shows an empty field.
    assert.equal(await page.inputValue("#sysName"), "");

    // Unsaved input survives three state reads, also without the focus.
    await page.fill("#sysName", "Familie Test");
    await page.click(SYS_H1);
    const seen = states.length;
    while (states.length < seen + 3) await page.waitForTimeout(200);
    assert.equal(await page.inputValue("#sysName"), "Familie Test");

    // 61 characters: the box's message on the button; 60 are saved.
    await page.fill("#sysName", "ä".repeat(61));
    await page.click("#nameSave");
    await page.waitForFunction(() => document.getElementById("nameSave").textContent !== "Speichern");
    assert.equal(await page.textContent("#nameSave"), "Der Name darf höchstens 60 Zeichen haben.");
    await page.fill("#sysName", "ä".repeat(60));
    await page.click("#nameSave");
    await page.waitForFunction(() => document.getElementById("nameSave").textContent === "Gespeichert");
    assert.equal((await b.api("api/state")).json.name, "ä".repeat(60));

    // A country is sent at once; the selector shows what the box kept.
    const sent = bodies(page, "POST", "/api/country");
    await page.selectOption("#sysCountry", "DE");
    await page.click(SYS_H1);
    while (!sent.length) await page.waitForTimeout(50);
    assert.deepEqual(sent, [{ name: "DE" }]);
    // The request is seen as it leaves; the box keeps the country once it has answered it.
    let country = "";
    for (let i = 0; i < 100 && country !== "DE"; ++i) {
      if (i) await page.waitForTimeout(50);
      country = (await b.api("api/state")).json.country;
    }
    assert.equal(country, "DE");
    await b.api("api/country", { method: "POST", body: { name: "CH" } });
    await page.waitForFunction(() => document.getElementById("sysCountry").value === "CH");
  });
});

test("customer address and embed link: the LAN address on loop-back, else the page's origin", async () => {
  const b = await box();
  const lan = (await b.api("api/state")).json.lan;
  assert.ok(lan, "the box reports no LAN address (run the test in its network namespace)");
  const local = `http://localhost:${b.port}`;
  const rows = [
    ["localhost", local, `http://${lan}`],
    ["box.local", `http://box.local:${b.port}`, `http://box.local:${b.port}`],
  ];
  for (const [name, origin, want] of rows) {
    await withPage(t.browser, b, { origins: [local] }, async (page) => {
      await page.goto(pageUrl(b, { origin, hash: "system" }));
      await page.waitForFunction(() => document.getElementById("custLink").textContent !== "");
      assert.equal(await page.textContent("#custLink"), `${want}/?kunde`, name);
      assert.equal(await page.getAttribute("#custLink", "href"), `${want}/?kunde`, name);
      assert.equal(await page.inputValue("#embLink"), `${want}/?embed&text=1`, name);
    });
  }
});

test("embedding settings: each change sends all five, sizes keep digits, refusals, copying", async () => {
  const b = await box({ files: { "auth.json": authFile({ password: PW }) } });
  await withPage(t.browser, b, REFUSED, async (page, { context }) => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: b.origin });
    await context.addInitScript(() => localStorage.setItem("qlm-ktab", "visu"));
    const puts = bodies(page, "PUT", "/api/embed");
    const previews = [];
    page.on("request", (r) => { if (r.resourceType() === "document" && new URL(r.url()).search === "?embed&text=1") previews.push(1); });
    await signIn(page, b);
    await page.goto(pageUrl(b, { hash: "knx" }));
    await page.waitForSelector("#embPrev[src]");
    assert.equal(previews.length, 1);

    const rows = [
      ['[data-emb="tabs"]', { tabs: true, w: 0, h: 0, theme: "", bg: false }],
      ['[data-embtheme="dark"]', { tabs: true, w: 0, h: 0, theme: "dark", bg: false }],
      ['[data-emb="bg"]', { tabs: true, w: 0, h: 0, theme: "dark", bg: true }],
    ];
    for (const [control, want] of rows) {
      await page.evaluate(() => { document.getElementById("embMsg").hidden = true; });
      await page.click(control);
      assert.equal(await nextMsg(page, "embMsg"), "Gespeichert. Die Visu zeigt es beim nächsten Neuladen.", control);
      assert.deepEqual(puts.at(-1), want, control);
      assert.deepEqual((await b.api("api/embed")).json, want, control);
    }
    while (previews.length < 1 + rows.length) await page.waitForTimeout(50);

    // Digits only, at most four; sent on change.
    await page.click("#embW");
    await page.keyboard.type("12a");
    assert.equal(await page.inputValue("#embW"), "12");
    await page.fill("#embW", "79");
    await page.press("#embW", "Tab");
    assert.equal(await nextMsg(page, "embMsg", "Gespeichert. Die Visu zeigt es beim nächsten Neuladen."), "Größe: 80 bis 4000 Pixel (oder leer).");
    assert.equal(puts.at(-1).w, 79);
    await page.fill("#embH", "300");
    await page.press("#embH", "Tab");
    await page.waitForFunction(() => document.getElementById("embMsg").className === "msg");
    assert.deepEqual((await b.api("api/embed")).json, { tabs: true, w: 0, h: 300, theme: "dark", bg: true });
    assert.equal(await page.evaluate(() => document.getElementById("embPrev").style.height), "300px");

    await page.click("#embCopy");
    await page.waitForFunction(() => document.getElementById("embCopy").textContent === "Kopiert");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await page.inputValue("#embLink"));
  });
});
