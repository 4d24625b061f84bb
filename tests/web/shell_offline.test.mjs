// The box gone: ended (SIGTERM) and back, and silent (SIGSTOP), where every read is aborted
// after 10 s and at most one state read is ever pending.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { pageUrl, startBox, startBrowser, withPage } from "../support/web/harness.mjs";

let box, browser;
before(async () => { [box, browser] = await Promise.all([startBox(), startBrowser()]); });
after(async () => { await browser?.close(); await box?.close(); });

const GONE = { expectConsole: [/ERR_CONNECTION_REFUSED/, /Failed to load resource/, /ERR_EMPTY_RESPONSE/, /ERR_CONNECTION_RESET/] };
const line = (page) => page.evaluate(() => [document.getElementById("navState").textContent, document.getElementById("site").textContent, document.getElementById("navVer").textContent]);
const within = async (page, ms, text) => {
  const t0 = Date.now();
  await page.waitForFunction((t) => document.getElementById("navState").textContent === t, text, { timeout: ms });
  return Date.now() - t0;
};

test("the box ended and started again", () => withPage(browser, box, GONE, async (page) => {
  await page.goto(pageUrl(box));
  await within(page, 5000, "Box läuft");
  // The version line may be filled by a read after the state's.
  await page.waitForFunction(() => document.getElementById("navVer").textContent !== "", null, { timeout: 5000 });
  const [, , version] = await line(page);
  await box.stop();
  await within(page, 3500, "Box nicht erreichbar");
  assert.deepEqual(await line(page), ["Box nicht erreichbar", "KNX QuillmereBox nicht erreichbar", version]);
  await box.start();
  await within(page, 5000, "Box läuft");
}));

test("the box silent: the read aborted after 10 s, one state read pending at most", () => withPage(browser, box, GONE, async (page) => {
  let pending = 0;
  let most = 0;
  const api = (r) => new URL(r.url()).pathname === "/api/state";
  page.on("request", (r) => { if (api(r)) most = Math.max(most, ++pending); });
  page.on("requestfinished", (r) => { if (api(r)) pending--; });
  page.on("requestfailed", (r) => { if (api(r)) pending--; });
  await page.goto(pageUrl(box));
  await within(page, 5000, "Box läuft");
  box.proc.kill("SIGSTOP");
  try {
    await within(page, 13500, "Box nicht erreichbar");
  } finally {
    box.proc.kill("SIGCONT");
  }
  await within(page, 6000, "Box läuft");
  assert.equal(most, 1);
}));
