// The shell's password dialogs against the running box: the first-password dialog and the
// reset dialog as far as the page decides alone.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { authFile, pageUrl, startBox, startBrowser, untilDrawn, withPage } from "../support/web/harness.mjs";

const PW = "geheim-123";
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
const REFUSED = { expectConsole: [/status of 40[013]/] };
const msgOf = async (page, id) => {
  await page.waitForFunction((i) => !document.getElementById(i).hidden, id);
  return page.textContent(`#${id}`);
};
// Requests to one route, counted.
const counter = (page, path) => {
  const c = { n: 0 };
  page.on("request", (r) => { if (new URL(r.url()).pathname === path) c.n++; });
  return c;
};

test("first-password dialog: no way out, different entries send nothing", async () => {
  const b = await box();
  await withPage(browser, b, REFUSED, async (page) => {
    const sent = counter(page, "/api/password");
    await page.goto(pageUrl(b));
    await page.waitForSelector("#layer #suGo");
    // Escape, a click on the scrim and a reload leave it open; it has no cancel.
    await page.keyboard.press("Escape");
    await page.mouse.click(3, 3);
    assert.ok(await page.isVisible("#layer #suGo"));
    assert.equal(await page.locator("#layer [data-cancel]").count(), 0);
    await page.reload();
    await page.waitForSelector("#layer #suGo");

    await page.fill("#suNew", "abcdefgh");
    await page.fill("#suNew2", "abcdefgx");
    await page.click("#suGo");
    assert.equal(await msgOf(page, "suMsg"), "Die beiden Eingaben sind verschieden.");
    assert.equal(sent.n, 0);

    // Seven characters: the box refuses with its message and the dialog stays.
    await page.fill("#suNew", "abcdefg");
    await page.fill("#suNew2", "abcdefg");
    await page.click("#suGo");
    await page.waitForFunction(() => document.getElementById("suMsg").textContent !== "Die beiden Eingaben sind verschieden.");
    assert.equal(await msgOf(page, "suMsg"), "Das Kennwort braucht mindestens 8 Zeichen.");
    assert.equal(sent.n, 1);
    assert.equal((await b.api("api/auth")).json.configured, false);

    // A valid one: the page's own request passes the box's checks; the dialog closes on the
    // integrator view.
    await page.fill("#suNew", PW);
    await page.fill("#suNew2", PW);
    await page.click("#suGo");
    // The dialog closes before the rights are read again and the view is stored.
    await page.waitForFunction(() => localStorage.getItem("qlm-view") === "int");
    assert.equal(await page.locator("#layer .dlg").count(), 0);
    assert.ok(!(await page.evaluate(() => document.getElementById("app").classList.contains("cust"))));
    assert.equal((await b.api("api/auth")).json.configured, true);
    assert.equal((await (await page.request.get(`${b.origin}/api/auth`)).json()).integrator, true);
  });
});

test("reset dialog: the box id, copying, different entries", async () => {
  const b = await box({ "auth.json": authFile({ password: PW }) });
  const boxId = (await b.api("api/state")).json.box_id;
  const openReset = async (page) => {
    await page.goto(pageUrl(b));
    await untilDrawn(page);
    await page.click("#loginBtn");
    await page.click("#lgForgot");
    await page.waitForSelector("#layer #rsGo");
  };
  await withPage(browser, b, REFUSED, async (page, { context }) => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: b.origin });
    await openReset(page);
    assert.equal(await page.inputValue("#rsId"), boxId);
    await page.click("#rsCopy");
    await page.waitForFunction(() => document.getElementById("rsCopy").textContent === "Kopiert");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), boxId);

    const sent = counter(page, "/api/password/reset");
    await page.fill("#rsCode", "QLR1-abc.def");
    await page.fill("#rsNew", "abcdefgh");
    await page.fill("#rsNew2", "abcdefgX");
    await page.click("#rsGo");
    assert.equal(await msgOf(page, "rsMsg"), "Die beiden Eingaben sind verschieden.");
    assert.equal(sent.n, 0);

    // Malformed codes: the box's message, the dialog stays and the password is unchanged.
    const rows = [
      ["ABC-123", "Das ist kein Rücksetz-Code (er beginnt mit „QLR1-“)."],
      ["  QLR1-abcdef  ", "Der Rücksetz-Code ist unvollständig."],
      ["QLR1-abc.def", "Der Rücksetz-Code ist beschädigt."],
    ];
    for (const [code, want] of rows) {
      await page.evaluate(() => { document.getElementById("rsMsg").hidden = true; });
      await page.fill("#rsCode", code);
      await page.fill("#rsNew2", "abcdefgh");
      await page.click("#rsGo");
      assert.equal(await msgOf(page, "rsMsg"), want, code);
    }
    assert.equal(sent.n, rows.length);
    assert.ok(await page.isVisible("#layer #rsGo"));
    assert.equal((await b.api("api/login", { method: "POST", body: { password: PW } })).status, 200);
  });
  // Copying refused: the id is selected instead.
  await withPage(browser, b, REFUSED, async (page) => {
    await openReset(page);
    await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error("refused")); });
    await page.click("#rsCopy");
    assert.deepEqual(await page.evaluate(() => {
      const f = document.activeElement;
      return [f.id, f.selectionStart, f.selectionEnd, document.getElementById("rsCopy").textContent];
    }), ["rsId", 0, boxId.length, "Kopieren"]);
  });
});

