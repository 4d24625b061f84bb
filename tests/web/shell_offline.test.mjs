// The box gone: ended (SIGTERM) and back, and silent (SIGSTOP), where every read is aborted
// after 10 s and at most one state read is ever pending.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { pageUrl, startBox, startBrowser, untilDrawn, withPage } from "../support/web/harness.mjs";

let box, browser;
before(async () => { [box, browser] = await Promise.all([startBox(), startBrowser()]); });
after(async () => { await browser?.close(); await box?.close(); });

// The page clock is installed: the tests run the page's timers on themselves (the state read
// every 3 s, a read's limit of 10 s), so a slow machine cannot make them late.
const GONE = { clock: true, expectConsole: [/ERR_CONNECTION_REFUSED/, /Failed to load resource/, /ERR_EMPTY_RESPONSE/, /ERR_CONNECTION_RESET/] };
const line = (page) => page.evaluate(() => [document.getElementById("navState").textContent, document.getElementById("site").textContent, document.getElementById("navVer").textContent]);
const shows = (page, text) => page.waitForFunction((t) => document.getElementById("navState").textContent === t, text, { timeout: 30000 });
// The state read due next, run on the page clock.
const nextRead = (page) => page.clock.runFor(3000);

test("the box ended and started again", () => withPage(browser, box, GONE, async (page) => {
  await page.goto(pageUrl(box));
  await untilDrawn(page);
  const [, , version] = await line(page);
  await box.stop();
  await nextRead(page);
  await shows(page, "Box nicht erreichbar");
  assert.deepEqual(await line(page), ["Box nicht erreichbar", "KNX QuillmereBox nicht erreichbar", version]);
  await box.start();
  await nextRead(page);
  await shows(page, "Box läuft");
}));

test("the box silent: the read aborted after 10 s, one state read pending at most", () => withPage(browser, box, GONE, async (page) => {
  let pending = 0;
  let most = 0;
  const api = (r) => new URL(r.url()).pathname === "/api/state";
  page.on("request", (r) => { if (api(r)) most = Math.max(most, ++pending); });
  page.on("requestfinished", (r) => { if (api(r)) pending--; });
  page.on("requestfailed", (r) => { if (api(r)) pending--; });
  await page.goto(pageUrl(box));
  await untilDrawn(page);
  box.proc.kill("SIGSTOP");
  try {
    // A read started from now on starts within 3 s and is aborted 10 s later.
    await page.clock.runFor(13000);
    await shows(page, "Box nicht erreichbar");
  } finally {
    box.proc.kill("SIGCONT");
  }
  await nextRead(page);
  await shows(page, "Box läuft");
  assert.equal(most, 1);
}));
