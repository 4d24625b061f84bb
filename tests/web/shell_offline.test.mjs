// The box gone: ended (SIGTERM) and back, silent (SIGSTOP), where every read is aborted after
// 10 s and at most one state read is ever pending, and one state read lost; a guest whose state
// is slow.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { authFile, pageUrl, startBox, startBrowser, untilDrawn, withPage } from "../support/web/harness.mjs";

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

test("one lost state read: the site line is the box's again after the next good read", () => withPage(browser, box, { ...GONE, expectConsole: [...GONE.expectConsole, /ERR_FAILED/] }, async (page) => {
  await page.goto(pageUrl(box));
  await untilDrawn(page);
  const site = await page.$eval("#site", (e) => e.textContent);
  await page.route("**/api/state", (r) => r.abort());
  await nextRead(page);
  await shows(page, "Box nicht erreichbar");
  await page.clock.runFor(4000);
  await page.unroute("**/api/state");
  await nextRead(page);
  await shows(page, "Box läuft");
  // Up to 10 s of reads: the site line must be back by then.
  for (let i = 0; i < 4 && (await page.$eval("#site", (e) => e.textContent)) !== site; i++) await nextRead(page);
  assert.equal(await page.$eval("#site", (e) => e.textContent), site);
}));

test("a guest whose state is slow sees the customer view and the login button as soon as the rights are read", async () => {
  const guarded = await startBox({ files: { "auth.json": authFile({ password: "geheim-123" }) } });
  try {
    await withPage(browser, guarded, {}, async (page, { context }) => {
      // The page's own clock: when the login button is first shown.
      await context.addInitScript(() => {
        new MutationObserver(() => {
          const b = document.getElementById("loginBtn");
          if (b && !b.hidden && !window.__loginAt) window.__loginAt = performance.now();
        }).observe(document, { subtree: true, childList: true, attributes: true });
      });
      await page.route("**/api/state", async (r) => {
        await new Promise((res) => setTimeout(res, 4000));
        await r.continue().catch(() => {});
      });
      await page.goto(pageUrl(guarded), { waitUntil: "commit" });
      await page.waitForSelector("#loginBtn", { state: "visible", timeout: 3500 });
      // From the rights' answer, or from the page's script having run when that came later (on
      // a busy machine the script's own first run takes a while, state or no state).
      const [authEnd, ready, shown] = await page.evaluate(() => [performance.getEntriesByName(new URL("api/auth", location.href).href)[0]?.responseEnd,
        performance.getEntriesByType("navigation")[0].domContentLoadedEventStart, window.__loginAt]);
      assert.ok(authEnd > 0 && shown - Math.max(authEnd, ready) <= 1000, `login button ${shown - authEnd} ms after the rights, ${shown - ready} ms after the script ran`);
      assert.equal(await page.$eval("#app", (e) => e.classList.contains("cust")), true);
      assert.equal(await page.$eval("#viewSw", (e) => e.hidden), true);
      await untilDrawn(page);
    });
  } finally {
    await guarded.close();
  }
});

test("a failed read of the energy data, the plan or the history says so where they are shown, until the next good read", () => withPage(browser, box, { ...GONE, expectConsole: [...GONE.expectConsole, /ERR_FAILED/] }, async (page) => {
  const lines = () => page.$$eval("[data-readerr]", (es) => es.map((e) => [e.dataset.readerr, e.hidden]));
  await page.goto(pageUrl(box, { hash: "energy" }));
  await untilDrawn(page);
  assert.deepEqual(await lines(), [["energy plan", true], ["history", true], ["energy plan history", true]]);
  const lost = "**/api/{energy,plan}";
  await page.route(lost, (r) => r.abort());
  await page.clock.runFor(5000);
  await page.waitForFunction(() => !document.querySelector('[data-readerr="energy plan"]').hidden);
  assert.equal(await page.$eval('[data-readerr="energy plan"]', (e) => e.textContent), "Daten konnten nicht gelesen werden.");
  assert.deepEqual(await lines(), [["energy plan", false], ["history", true], ["energy plan history", false]]);
  await page.unroute(lost);
  await page.clock.runFor(5000);
  await page.waitForFunction(() => document.querySelector('[data-readerr="energy plan"]').hidden);
}));

// A link of 20 KiB/s, where the first read of the rights, queued behind the page itself, is
// aborted by the read limit of 10 s (the route holds its answer that long).
test("a guest on a slow link whose first rights read fails: nothing of either layout until the rights are read, then the customer view for good", async () => {
  const guarded = await startBox({ files: { "auth.json": authFile({ password: "geheim-123" }) } });
  try {
    await withPage(browser, guarded, { expectConsole: [/Failed to load resource/, /ERR_FAILED/, /aborted/i] }, async (page, { context }) => {
      // Every frame from the first: which of either layout's controls were seen before the
      // rights were answered.
      await context.addInitScript(() => {
        window.__seen = new Set();
        const f = window.fetch;
        window.fetch = async (...a) => {
          const r = await f(...a);
          if (/api\/auth$/.test(String(a[0]))) window.__rights = true;
          return r;
        };
        const look = () => {
          const shown = (e) => !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility === "visible";
          if (!window.__rights) {
            if (shown(document.getElementById("viewSw"))) window.__seen.add("viewSw");
            if ([...document.querySelectorAll("#nav .nb")].some(shown)) window.__seen.add("nav");
            if (shown(document.getElementById("loginBtn"))) window.__seen.add("loginBtn");
            if ([...document.querySelectorAll("section[data-page]")].some((s) => shown(s) && s.textContent.trim())) window.__seen.add("screen");
          }
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      });
      const refused = [];
      let rightsAsked = 0;
      page.on("response", (r) => {
        if (r.status() === 401) refused.push(new URL(r.url()).pathname);
      });
      await page.route("**/api/auth", async (r) => {
        if (++rightsAsked > 1) return r.continue().catch(() => {});
        await new Promise((res) => setTimeout(res, 10500));
        await r.abort().catch(() => {});
      });
      const cdp = await context.newCDPSession(page);
      await cdp.send("Network.enable");
      await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 40, downloadThroughput: 20 * 1024, uploadThroughput: 20 * 1024 });
      await page.goto(pageUrl(guarded), { waitUntil: "commit" });
      await page.waitForSelector("#loginBtn", { state: "visible", timeout: 90000 });
      assert.deepEqual([...await page.evaluate(() => [...window.__seen])], []);
      assert.equal(await page.$eval("#app", (e) => e.classList.contains("cust")), true);
      assert.equal(await page.$eval("#viewSw", (e) => e.hidden), true);
      assert.ok(rightsAsked >= 2);
      await untilDrawn(page);
      await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
      // Two more state reads: the customer view stays, nothing is refused.
      for (let i = 0; i < 2; i++) await page.waitForResponse((r) => new URL(r.url()).pathname === "/api/state", { timeout: 30000 });
      assert.equal(await page.$eval("#app", (e) => e.classList.contains("cust")), true);
      assert.equal(await page.$eval("#loginBtn", (e) => !e.hidden), true);
      assert.deepEqual(refused, []);
    });
  } finally {
    await guarded.close();
  }
});
