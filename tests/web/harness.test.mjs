// The page tests' own support: a request the test's route holds when the test removes that
// route (as the page polls, a request may be in a route's hands at any time).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { pageUrl, startBox, startBrowser, untilDrawn, withPage } from "../support/web/harness.mjs";

let box, browser;
before(async () => { [box, browser] = await Promise.all([startBox(), startBrowser()]); });
after(async () => { await browser?.close(); await box?.close(); });

test("a page route removed while it holds a request: the request goes on to the box, and nothing fails", () => withPage(browser, box, {}, async (page) => {
  await page.goto(pageUrl(box));
  await untilDrawn(page);
  // The later route runs first and holds the request; the earlier one would abort it.
  let release, seen, done;
  const held = new Promise((r) => { release = r; });
  const inHand = new Promise((r) => { seen = r; });
  const letGo = new Promise((r) => { done = r; });
  await page.route("**/api/health?held", (r) => r.abort());
  await page.route("**/api/health?held", async (r) => {
    seen();
    await held;
    await r.fallback();
    done();
  });
  const status = page.evaluate(() => fetch("/api/health?held").then((r) => r.status));
  await inHand;
  // The browser's side passes the request on as soon as its routes are gone; the route that
  // held it lets go afterwards.
  await page.unroute("**/api/health?held");
  assert.equal(await status, 200);
  release();
  await letGo;
  // What the test's process sends after that, the browser's side answers after the hand-over:
  // a failed hand-over has failed the test by then.
  await new Promise((r) => setImmediate(r));
  await page.evaluate(() => 0);
  await new Promise((r) => setImmediate(r));
}));

test("a box killed under a waiting page fails the page at once, with the end of the box's log", async () => {
  const doomed = await startBox();
  try {
    const waiting = withPage(browser, doomed, { expectConsole: [/ERR_CONNECTION_REFUSED/] }, async (page) => {
      await page.goto(pageUrl(doomed));
      await untilDrawn(page);
      doomed.proc.kill("SIGKILL");
      // A wait without a limit of its own, as for reads that never come from a box that is gone.
      await new Promise(() => {});
    });
    await assert.rejects(waiting, /qlm-box \(port \d+\) ended by SIGKILL; the end of its log:\n.*läuft auf http/s);
  } finally {
    await doomed.close();
  }
});
