// The help pop-up in a window 360 px wide and 640 px high: placement, toggling, moving,
// closing by a click elsewhere, by scrolling and by Escape, and aria-expanded.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { authFile, pageUrl, startBox, startBrowser, withPage } from "../support/web/harness.mjs";

let box, browser;
before(async () => { [box, browser] = await Promise.all([startBox({ files: { "auth.json": authFile({ password: "geheim-123" }) } }), startBrowser()]); });
after(async () => { await browser?.close(); await box?.close(); });

const VIEW = "#viewSw .help[data-help=view]";
const LOW = "#lowHelp";

// The open pop-up's box, the window's size and which buttons say they are expanded.
const look = (page) => page.evaluate(() => {
  const pops = [...document.querySelectorAll(".pop")];
  const r = pops[0]?.getBoundingClientRect();
  return {
    count: pops.length,
    text: pops[0]?.textContent,
    box: r && { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width },
    vw: document.documentElement.clientWidth,
    expanded: [...document.querySelectorAll(".help")].filter((b) => b.getAttribute("aria-expanded") === "true").map((b) => b.id || "view"),
  };
});

test("help pop-up: placement, toggle, move, close", () => withPage(browser, box, { viewport: { width: 360, height: 640 } }, async (page) => {
  // The integrator, so that the view switch shows.
  await page.request.post(`${box.origin}/api/login`, { data: { password: "geheim-123" } });
  await page.goto(pageUrl(box));
  await page.waitForFunction(() => !document.getElementById("viewSw").hidden && !!document.getElementById("navVer")?.textContent);
  await page.evaluate(() => {
    document.querySelector('section[data-page="overview"]').style.height = "3000px";
    const low = document.createElement("button");
    Object.assign(low, { id: "lowHelp", className: "help", textContent: "?" });
    low.dataset.help = "view";
    low.setAttribute("aria-expanded", "false");
    low.style.cssText = "position:fixed;left:40px;bottom:30px";
    document.body.appendChild(low);
    const target = document.createElement("button");
    Object.assign(target, { id: "elsewhere", textContent: "x" });
    target.style.cssText = "position:fixed;left:200px;top:300px";
    target.addEventListener("click", () => { window.__clicked = (window.__clicked || 0) + 1; });
    document.body.appendChild(target);
  });

  // The "view" button at the top right: the pop-up ends 12 px before the window's right edge.
  await page.click(VIEW);
  let s = await look(page);
  const viewBox = await page.locator(VIEW).boundingBox();
  assert.equal(s.count, 1);
  assert.match(s.text, /^Integrator: alles inklusive Einstellungen/);
  assert.ok(s.box.width <= 320);
  assert.equal(Math.round(s.box.right), s.vw - 12);
  assert.equal(Math.round(s.box.top), Math.round(viewBox.y + viewBox.height + 8));
  assert.deepEqual(s.expanded, ["view"]);

  // A second click on the same button closes it.
  await page.click(VIEW);
  s = await look(page);
  assert.equal(s.count, 0);
  assert.deepEqual(s.expanded, []);

  // Near the bottom it opens 8 px above its button; a click on the other button moves it there.
  await page.click(VIEW);
  await page.click(LOW);
  s = await look(page);
  const lowBox = await page.locator(LOW).boundingBox();
  assert.equal(s.count, 1);
  assert.equal(Math.round(s.box.bottom), Math.round(lowBox.y - 8));
  assert.ok(s.box.left >= 12);
  assert.deepEqual(s.expanded, ["lowHelp"]);

  // A click elsewhere closes it and still reaches its target.
  await page.click("#elsewhere");
  s = await look(page);
  assert.equal(s.count, 0);
  assert.deepEqual(s.expanded, []);
  assert.equal(await page.evaluate(() => window.__clicked), 1);

  // Scrolling and Escape close it.
  await page.click(LOW);
  assert.equal((await look(page)).count, 1);
  await page.mouse.move(180, 200);
  await page.mouse.wheel(0, 300);
  await page.waitForFunction(() => !document.querySelector(".pop"));
  assert.deepEqual((await look(page)).expanded, []);
  await page.click(LOW);
  assert.equal((await look(page)).count, 1);
  await page.keyboard.press("Escape");
  s = await look(page);
  assert.equal(s.count, 0);
  assert.deepEqual(s.expanded, []);
}));
