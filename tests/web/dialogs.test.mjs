// The dialogs and the keyboard against the running box: Tab and Shift+Tab stay inside every
// dialog, Escape closes the login, the reset and the group-address tree and gives the focus back
// to what opened them, and the first-password dialog stays on Escape; each dialog is named by
// its heading, and on a phone of 320 px nothing of the login and reset dialogs sticks out, in
// all six languages.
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

// The dialog's accessible name, as Chromium's tree has it, is its heading.
const namedByHeading = async (page, where) => {
  const heading = await page.textContent("#layer [role=dialog] h2");
  assert.ok(heading.trim(), `${where}: a heading`);
  assert.equal(await page.getByRole("dialog", { name: heading, exact: true }).count(), 1, `${where}: a dialog named "${heading}"`);
};

// Opens a dialog with `open`, walks it with Tab, closes it with Escape: the layer is empty and
// the focus is back on the opener.
const escapeCloses = async (page, where, opener, open) => {
  await page.focus(opener);
  await open();
  await page.waitForSelector("#layer [role=dialog]");
  await namedByHeading(page, where);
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

test("at 320 px in six languages: the login and reset dialogs are named and nothing sticks out of them", async () => {
  const box = await t.box({ files: { "auth.json": authFile({ password: PW }) } });
  await withPage(t.browser, box, { viewport: { width: 320, height: 640 } }, async (page) => {
    // What lies outside the dialog's box, or makes it scroll sideways.
    const outside = () => page.$eval("#layer [role=dialog]", (d) => {
      const r = d.getBoundingClientRect();
      const out = [...d.querySelectorAll("*")].filter((e) => e.getClientRects().length).map((e) => [e.outerHTML.slice(0, 60), e.getBoundingClientRect()])
        .filter(([, b]) => b.left < r.left - 0.5 || b.right > r.right + 0.5).map(([h, b]) => `${h} ${Math.round(b.left)}–${Math.round(b.right)}`);
      if (d.scrollWidth > d.clientWidth) out.push(`scrolls: ${d.scrollWidth} in ${d.clientWidth}`);
      return out;
    });
    for (const lang of ["de", "en", "nl", "fr", "it", "es"]) {
      await page.goto(pageUrl(box, { lang }));
      await page.waitForSelector("#loginBtn", { state: "visible" });
      await page.click("#loginBtn");
      await page.waitForSelector("#lgForgot");
      await namedByHeading(page, `${lang} login`);
      assert.deepEqual(await outside(), [], `${lang} login`);
      await page.click("#lgForgot");
      await page.waitForSelector("#rsCode");
      await namedByHeading(page, `${lang} reset`);
      assert.deepEqual(await outside(), [], `${lang} reset`);
    }
  });
});
