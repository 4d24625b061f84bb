// The dialogs and the keyboard against the running box: Tab and Shift+Tab stay inside every
// dialog, Escape closes the login, the reset and the group-address tree and gives the focus back
// to what opened them, and the first-password dialog stays on Escape.
import assert from "node:assert/strict";
import { test } from "node:test";

import { authFile, fileFixture, pageUrl, untilDrawn, withPage } from "../support/web/harness.mjs";

const PW = "geheim-123";
const t = fileFixture();

const inDialog = (page) => page.evaluate(() => !!document.activeElement?.closest("#layer [role=dialog]"));
const focused = (page) => page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80));

// Tab and Shift+Tab, more often than the dialog has controls: the focus never leaves it.
const tabsStayInside = async (page, where) => {
  for (const key of ["Tab", "Shift+Tab"]) {
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(key);
      assert.ok(await inDialog(page), `${where}: ${key} ${i + 1} put the focus on ${await focused(page)}`);
    }
  }
};

// Opens a dialog with `open`, walks it with Tab, closes it with Escape: the layer is empty and
// the focus is back on the opener.
const escapeCloses = async (page, where, opener, open) => {
  await page.focus(opener);
  await open();
  await page.waitForSelector("#layer [role=dialog]");
  await tabsStayInside(page, where);
  await page.keyboard.press("Escape");
  assert.equal(await page.$eval("#layer", (l) => l.childElementCount), 0, `${where}: Escape`);
  assert.equal(await page.evaluate((s) => document.activeElement === document.querySelector(s), opener), true, `${where}: focus on ${await focused(page)}`);
};

test("login, reset and group-address tree: Tab stays inside, Escape closes, the focus returns", async () => {
  const box = await t.box({ files: { "auth.json": authFile({ password: PW }) } });
  await box.login(PW);
  const gas = await box.api("api/knx/gas", { method: "PUT", body: [{ a: "1/1/1", name: "PV-Leistung", dpt: "14.056", path: "Energie › PV" }] });
  assert.equal(gas.status, 200, gas.text);
  await withPage(t.browser, box, {}, async (page) => {
    await page.goto(pageUrl(box));
    await untilDrawn(page);
    await escapeCloses(page, "login", "#loginBtn", () => page.keyboard.press("Enter"));
    await escapeCloses(page, "reset", "#loginBtn", async () => {
      await page.keyboard.press("Enter");
      await page.click("#lgForgot");
      await page.waitForSelector("#rsCode");
    });

    await page.request.post(`${box.origin}/api/login`, { data: { password: PW } });
    await page.goto(pageUrl(box, { hash: "knx" }));
    await page.reload();
    await untilDrawn(page);
    await page.click('[data-tabs="ktab"] [data-tab="map"]');
    await page.waitForSelector("#keyTable [data-ktree]");
    await escapeCloses(page, "group-address tree", "#keyTable [data-ktree]", () => page.keyboard.press("Enter"));
  });
});

test("the first-password dialog stays on Escape and keeps the focus inside", async () => {
  const box = await t.box();
  await withPage(t.browser, box, {}, async (page) => {
    await page.goto(pageUrl(box));
    await page.waitForSelector("#layer #suGo");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#layer #suGo").count(), 1);
    await tabsStayInside(page, "first password");
  });
});
