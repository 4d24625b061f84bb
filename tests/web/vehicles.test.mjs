// The cars against the running box and the stand-in of the car makers' identity service and data
// portal (tests/support/portal_fake.py on 127.0.0.2 and 127.0.0.3, port 443: this file runs in a
// network namespace of its own): the integrator's list and editor with a car by hand and portal
// cars polled by the box, the customer's car cards with the state of charge by hand, and the
// embedded view's cards.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { authFile, holdClock, pageUrl, ROOT, startBox, startBrowser, withPage } from "../support/web/harness.mjs";

const PW = "Kennwort-Autos-1";
const XSS = '<img src=x onerror="window.__xss=1">';
const CLIENT = "6c2b7e8f-0d1a-4e5b-9c3d-2f4a6b8c0e1f@apps_example";
const VIN = "VSSZZZK1ZPP000001";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The portal stand-in; scenario() replaces its script, logins() counts the password forms sent
// with the right password.
const startPortal = async () => {
  const dir = mkdtempSync(join(tmpdir(), "qlm-web-portal-"));
  const proc = spawn("/usr/bin/python3", [join(ROOT, "tests", "support", "portal_fake.py"), "--dir", dir], { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("portal_fake.py did not start within 30 s")), 30000);
    proc.stdout.on("data", (d) => {
      out += d;
      if (out.includes("READY")) {
        clearTimeout(timer);
        resolve();
      }
    });
    proc.once("exit", (code) => reject(new Error(`portal_fake.py ended with ${code}`)));
  });
  proc.stdout.resume();
  return {
    ca: join(dir, "ca.pem"),
    scenario(s) {
      writeFileSync(join(dir, "scenario.json.tmp"), JSON.stringify(s));
      spawnSync("mv", [join(dir, "scenario.json.tmp"), join(dir, "scenario.json")]);
    },
    // A package with this state of charge and range, measured now.
    package(name, soc, range) {
      const doc = JSON.stringify({ Data: [
        { dataFieldName: "state_of_charge", value: String(soc), timestampUtc: new Date().toISOString() },
        { dataFieldName: "cruising_range_electric_km", value: String(range), timestampUtc: new Date().toISOString() },
      ] });
      const file = join(dir, name);
      const r = spawnSync("/usr/bin/python3", ["-c", "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('data.json', sys.argv[2])", file, doc]);
      assert.equal(r.status, 0, String(r.stderr));
      return file;
    },
    logins() {
      return readFileSync(join(dir, "requests.jsonl"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
        .filter((q) => q.path === "/u/login/password" && q.method === "POST" && q.form.some(([k, v]) => k === "password" && v === "geheim")).length;
    },
    async stop() {
      if (proc.exitCode === null) {
        const ended = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGTERM");
        await ended;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
};

let browser, portal;
const boxes = [];
before(async () => {
  [browser, portal] = await Promise.all([startBrowser(), startPortal()]);
});
after(async () => {
  await browser?.close();
  await Promise.all(boxes.map((b) => b.close()));
  await portal?.stop();
});

const newBox = async () => {
  const b = await startBox({
    files: { "auth.json": authFile({ password: PW }) },
    env: {
      QLM_CAR_IDENTITY_BASE: "https://127.0.0.2", QLM_CAR_PORTAL_CUPRA: "https://127.0.0.3", QLM_CAR_PORTAL_AUDI: "https://127.0.0.3",
      QLM_CAR_CLIENT_CUPRA: CLIENT, QLM_CAR_CLIENT_AUDI: CLIENT, QLM_CA_FILE: portal.ca,
    },
  });
  boxes.push(b);
  await b.login(PW);
  return b;
};
const cars = async (b) => (await b.api("api/vehicles")).json;
const car = async (b, name) => (await cars(b)).find((c) => c.name === name);
const until = async (what, fn, seconds = 150) => {
  for (let i = 0; i < seconds * 4; i++) {
    const v = await fn();
    if (v) return v;
    await sleep(250);
  }
  throw new Error(`waited in vain for ${what}`);
};

const signIn = async (page, b) => {
  const r = await page.request.post(`${b.origin}/api/login`, { data: { password: PW } });
  assert.equal(r.status(), 200);
};
const row = (page, name) => page.locator("#vehList .vrow", { has: page.locator("b", { hasText: name }) });
const rowText = (page, name) => row(page, name).locator("small").textContent();
const waitText = (page, selector, text) => page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text]);
// Fills the open editor and saves; resolves with the request's body.
const saveForm = async (page, fields) => {
  for (const [id, value] of Object.entries(fields)) {
    if (id === "vfSource" || id === "vfBrand") await page.selectOption("#" + id, value);
    else await page.fill("#" + id, value);
  }
  const [req] = await Promise.all([page.waitForRequest((r) => r.url().endsWith("/api/vehicles") && r.method() === "POST"), page.click("#vfSave")]);
  return req.postDataJSON();
};

test("the integrator's list and editor: a car by hand, portal cars polled by the box, a refusal, a poll and the removal", async () => {
  const b = await newBox();
  await withPage(browser, b, { clock: true, expectConsole: [/status of 400/] }, async (page) => {
    await signIn(page, b);
    await page.goto(pageUrl(b, { hash: "fleet" }));
    await page.waitForSelector("#vehList .note");
    assert.equal(await page.textContent("#vehList"), "Noch kein Fahrzeug.");

    // A car by hand: the empty form, the name refused first, then saved.
    await page.click("#vehAdd");
    assert.equal(await page.evaluate(() => document.activeElement.id), "vfName");
    assert.deepEqual(await page.evaluate(() => ["vfSource", "vfTarget", "vfReady", "vfCap"].map((id) => document.getElementById(id).value)), ["manual", "", "07:00", ""]);
    assert.equal(await page.isVisible("#vfPortal"), false);
    await saveForm(page, { vfName: "" });
    await waitText(page, "#vehMsg", "Bitte einen Namen angeben (höchstens 40 Zeichen).");
    assert.equal(await page.getAttribute("#vehMsg", "class"), "msg err");
    assert.equal(await page.textContent("#vfSave"), "Speichern");
    const manual = await saveForm(page, { vfName: "Zoe", vfCap: "77", vfTarget: "80" });
    assert.deepEqual(manual, { id: null, name: "Zoe", source: "manual", capacity_kwh: 77, target_soc: 80, ready_by: "07:00" });
    await waitText(page, "#vehMsg", "Gespeichert: Zoe.");
    assert.equal(await page.isVisible("#vehForm"), false);
    await row(page, "Zoe").waitFor();
    assert.equal(await rowText(page, "Zoe"), "Von Hand · noch kein Wert");
    assert.equal(await row(page, "Zoe").locator(".vsoc").textContent(), "–");
    assert.equal(await row(page, "Zoe").locator("[data-vpoll]").count(), 0);
    // The message goes after 8 s.
    await page.clock.runFor(8000);
    assert.equal(await page.isVisible("#vehMsg"), false);

    // A portal car: the portal fields and the guide show with the source; the brand redraws the guide.
    await page.click("#vehAdd");
    await page.selectOption("#vfSource", "vw_data_act");
    assert.equal(await page.isVisible("#vfPortal"), true);
    assert.match(await page.textContent("#vfGuide"), /EU-Data-Act-Portal von CUPRA öffnen: https:\/\/cupra\.example\.com.*My CUPRA-Konto/);
    await page.selectOption("#vfBrand", "audi");
    assert.match(await page.textContent("#vfGuide"), /von Audi öffnen: https:\/\/audi\.example\.com.*myAudi-Konto/);
    assert.equal(await page.locator("#vfGuide a").count(), 0);
    assert.equal(await page.getAttribute("#vfPassword", "placeholder"), null);
    // The package is measured just before the box asks for it: its age is still "gerade eben"
    // when the list shows it, however slow the steps before were.
    portal.scenario({
      vin: VIN,
      deliveries: [{ name: "a.zip", createdOn: new Date().toISOString() }],
      packages: { "a.zip": { file: portal.package("a.zip", 64, 301) } },
    });
    const born = await saveForm(page, { vfName: "Born", vfBrand: "cupra", vfVin: VIN, vfAccount: "ana@example.org", vfPassword: "geheim" });
    assert.equal(born.password, "geheim");
    await waitText(page, "#vehMsg", "Gespeichert: Born. Die Box fragt jetzt beim Hersteller ab, das dauert bis zu einer Minute.");
    // A second portal car whose login the stand-in refuses.
    await page.click("#vehAdd");
    await saveForm(page, { vfName: XSS, vfSource: "vw_data_act", vfBrand: "audi", vfVin: VIN, vfAccount: "ana@example.org", vfPassword: "falsch" });
    await waitText(page, "#vehMsg", `Gespeichert: ${XSS}. Die Box fragt jetzt beim Hersteller ab, das dauert bis zu einer Minute.`);

    // The box's pass: the reading; the page reads the list 45 s after saving.
    await until("the reading", async () => (await car(b, "Born")).reading);
    await page.clock.runFor(45000);
    await page.waitForFunction(() => /gerade eben/.test(document.querySelector("#vehList").textContent));
    assert.equal(await rowText(page, "Born"), "CUPRA · EU Data Act · 301 km · gerade eben");
    assert.equal(await row(page, "Born").locator(".vsoc").textContent(), "64 %");
    assert.equal(await row(page, XSS).locator("b").textContent(), XSS);
    // The refused login, shown in red at the next read.
    await until("the refusal", async () => (await car(b, XSS)).error);
    await page.clock.runFor(30000);
    await row(page, XSS).locator(".t-err").waitFor();
    assert.equal(await row(page, XSS).locator(".t-err").textContent(), "Anmeldung abgelehnt: E-Mail oder Kennwort prüfen.");
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    // Editing with the password field empty keeps the stored password.
    const logins = portal.logins();
    const { id: bornId, checked_at: checked } = await car(b, "Born");
    await row(page, "Born").locator("[data-vedit]").click();
    assert.equal(await page.inputValue("#vfVin"), VIN);
    assert.equal(await page.inputValue("#vfAccount"), "ana@example.org");
    assert.equal(await page.getAttribute("#vfPassword", "placeholder"), "gespeichert – leer lassen");
    const edited = await saveForm(page, { vfTarget: "90" });
    assert.deepEqual(edited, { id: bornId, name: "Born", source: "vw_data_act", capacity_kwh: 0, target_soc: 90, ready_by: "07:00",
      brand: "cupra", vin: VIN, account: "ana@example.org", password: null });
    await waitText(page, "#vehMsg", "Gespeichert: Born. Die Box fragt jetzt beim Hersteller ab, das dauert bis zu einer Minute.");

    // "Jetzt abfragen": the button while the box is asked, the list again after 15 s.
    const poll = row(page, "Born").locator("[data-vpoll]");
    await poll.click();
    await page.waitForFunction(() => [...document.querySelectorAll("#vehList [data-vpoll]")].some((b) => b.disabled && b.textContent === "Wird abgefragt …"));
    await Promise.all([page.waitForResponse((r) => r.url().endsWith("/api/vehicles")), page.clock.runFor(15000)]);
    await page.waitForFunction(() => ![...document.querySelectorAll("#vehList [data-vpoll]")].some((b) => b.disabled));

    // The next pass logs in with the stored password.
    const after = await until("the next pass with the kept password", async () => {
      const c = await car(b, "Born");
      return c.checked_at > checked && portal.logins() > logins && c;
    });
    assert.equal(after.error, null);
    assert.equal(after.has_password, true);

    // Removing needs a second click within 4 s.
    const del = row(page, "Zoe").locator("[data-vdel]");
    await del.click();
    assert.equal(await del.textContent(), "Wirklich entfernen?");
    await page.clock.runFor(4100);
    assert.equal(await del.textContent(), "Entfernen");
    assert.equal((await cars(b)).length, 3);
    // The second click 2 s later on the page clock, held meanwhile however slow the machine.
    await holdClock(page);
    await del.click();
    await page.clock.runFor(2000);
    await Promise.all([page.waitForRequest((r) => r.method() === "DELETE"), del.click()]);
    await row(page, "Zoe").waitFor({ state: "detached" });
    assert.deepEqual((await cars(b)).map((c) => c.name).sort(), [XSS, "Born"].sort());
  });

  // The English page translates the car's error.
  await withPage(browser, b, {}, async (page) => {
    await signIn(page, b);
    await page.goto(pageUrl(b, { lang: "en", hash: "fleet" }));
    await row(page, XSS).locator(".t-err").waitFor();
    assert.equal(await row(page, XSS).locator(".t-err").textContent(), "Login refused: check e-mail or password.");
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector("#vehList .t-err")).color), await page.evaluate(() => {
      const probe = document.createElement("span");
      probe.style.color = "var(--crit)";
      document.body.append(probe);
      return getComputedStyle(probe).color;
    }));
  });
});

test("the customer's car cards as a guest and the embedded view's", async () => {
  const b = await newBox();
  const add = async (car) => {
    const r = await b.api("api/vehicles", { method: "POST", body: { source: "manual", ...car } });
    assert.equal(r.status, 200, r.text);
    return r.json.result.id;
  };
  const soc = (id, value) => b.api(`api/vehicles/${id}/soc`, { method: "POST", body: { soc: value } });
  const low = await add({ name: "Zoe", capacity_kwh: 77, target_soc: 80 });
  const full = await add({ name: "Enyaq", capacity_kwh: 77, target_soc: 80, ready_by: "06:30" });
  const free = await add({ name: XSS, capacity_kwh: 50 });
  await soc(low, 60);
  await soc(full, 90);
  await soc(free, 40);

  await withPage(browser, b, {}, async (page) => {
    await page.goto(pageUrl(b, { query: "kunde" }));
    const card = (id) => page.locator(`#cuCars [data-vcard="${id}"]`);
    await card(low).waitFor();
    assert.equal(await card(low).locator(".vtarget").textContent(), "Bis 07:00 auf 80 %: noch 15,4 kWh");
    assert.equal(await card(low).locator(".vtarget b").textContent(), "15,4 kWh");
    assert.equal(await card(low).locator(".vhead .v").textContent(), "60 %");
    assert.equal(await card(low).locator(".note").textContent(), "gerade eben");
    assert.equal(await card(full).locator(".vtarget").textContent(), "Ziel von 80 % erreicht");
    assert.equal(await card(free).locator(".vtarget").count(), 0);
    assert.equal(await card(free).locator("b").textContent(), XSS);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    // "55,5" is sent as 55.5 and the list read again.
    await card(low).locator("input").fill("55,5");
    const [req] = await Promise.all([page.waitForRequest((r) => r.url().endsWith(`/api/vehicles/${low}/soc`)), card(low).locator("button").click()]);
    assert.deepEqual(req.postDataJSON(), { soc: 55.5 });
    await page.waitForFunction((id) => document.querySelector(`#cuCars [data-vcard="${id}"] .vhead .v`)?.textContent === "56 %", low);
    assert.equal(await card(low).locator("input").inputValue(), "");
    // No number sends nothing.
    let sent = 0;
    page.on("request", (r) => { if (r.url().includes("/soc")) sent++; });
    await card(low).locator("input").fill("viel");
    await card(low).locator("button").click();
    await page.waitForTimeout(300);
    assert.equal(sent, 0);
  });

  await withPage(browser, b, {}, async (page) => {
    await page.goto(pageUrl(b, { query: "embed" }));
    await page.locator("#embCards [data-vcard]").first().waitFor();
    assert.equal(await page.locator("#embCards [data-vcard]").count(), 3);
    assert.equal(await page.locator("#embCards [data-vcard] input").count(), 0);
    assert.equal(await page.isVisible(`#embCards [data-vcard="${low}"]`), true);
  });
});
