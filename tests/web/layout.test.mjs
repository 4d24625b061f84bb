// Layout against the running box with an inverter's and a wallbox's peer on 127.0.133.2 and .3:
// the embedded flow picture in a low frame draws no text under 10 px, and the customer address
// on the system screen, a LAN address as the box gives it, does not widen a phone's page, in all
// six languages.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { authFile, pageUrl, startBox, startBrowser, startDevicePeers, untilDrawn, withPage } from "../support/web/harness.mjs";

const PW = "geheim-123";
const INVERTER = "127.0.133.2";
const WALLBOX = "127.0.133.3";
const LANGS = ["de", "en", "nl", "fr", "it", "es"];

let box, browser, peers;
before(async () => {
  peers = await startDevicePeers({ inverter: INVERTER, wallboxes: [WALLBOX] });
  [box, browser] = await Promise.all([startBox({
    files: {
      "auth.json": authFile({ password: PW }),
      "config.json": {
        devices: [
          { id: "wr", template: "fronius-gen24", host: INVERTER, allow_control: false },
          { id: "wb", template: "mennekes-amtron-4you", host: WALLBOX, allow_control: false },
        ],
        energy: { inverter: "wr", wallbox: "wb" },
        check_updates: false,
      },
    },
  }), startBrowser()]);
  await box.login(PW);
});
after(async () => {
  await browser?.close();
  await box?.close();
  await peers?.stop();
});

test("?embed&h=300 at 1280, 480 and 320 px: the flow picture draws its values and no text under 10 px", async () => {
  for (const width of [1280, 480, 320]) {
    await withPage(browser, box, { viewport: { width, height: 300 } }, async (page) => {
      await page.goto(pageUrl(box, { query: "embed&h=300" }));
      await page.waitForFunction(() => /\d/.test(document.querySelector('#embFlow [data-v="house"]')?.textContent || ""), null, { timeout: 30000 });
      // Each text as drawn: its font size times the picture's scale.
      const texts = await page.$eval("#embFlow svg.flowsvg", (svg) => {
        const r = svg.getBoundingClientRect();
        const k = Math.min(r.width / 480, r.height / 348);
        return [...svg.querySelectorAll("text")].filter((t) => t.getClientRects().length && getComputedStyle(t).display !== "none")
          .map((t) => [t.dataset.v || t.dataset.l, t.textContent, Math.round(parseFloat(getComputedStyle(t).fontSize) * k * 10) / 10]);
      });
      assert.ok(texts.filter(([name]) => ["house", "sun", "grid", "bat", "car"].includes(name)).length >= 5, `${width}: ${JSON.stringify(texts)}`);
      const small = texts.filter(([, text, px]) => text && px < 10);
      assert.deepEqual(small, [], `${width} px`);
    });
  }
});

test("the customer address on the system screen at 320 and 360 px in six languages: the page is not wider than the window", async () => {
  await withPage(browser, box, { viewport: { width: 320, height: 700 } }, async (page) => {
    // The box's address in a home network, as a box on a LAN reports it.
    await page.route("**/api/state", async (route) => {
      const r = await route.fetch();
      const st = await r.json();
      await route.fulfill({ response: r, json: { ...st, lan: "192.168.178.23:8790" } });
    });
    assert.equal((await page.request.post(`${box.origin}/api/login`, { data: { password: PW } })).status(), 200);
    const wide = [];
    for (const width of [320, 360]) {
      await page.setViewportSize({ width, height: 700 });
      for (const lang of LANGS) {
        await page.goto(pageUrl(box, { lang, hash: "system" }));
        await untilDrawn(page);
        await page.waitForFunction(() => document.getElementById("custLink")?.textContent === "http://192.168.178.23:8790/?kunde");
        // The page's width, and the innermost elements that reach past the window.
        const [doc, win, past] = await page.evaluate(() => {
          const w = window.innerWidth;
          const out = [...document.querySelectorAll("body *")].filter((e) => e.getBoundingClientRect().right > w + 0.5
            && ![...e.children].some((c) => c.getBoundingClientRect().right > w + 0.5)).map((e) => e.outerHTML.slice(0, 80));
          return [document.documentElement.scrollWidth, w, out];
        });
        if (doc > win) wide.push(`${lang} at ${width}: ${doc} px: ${past.join(" | ")}`);
      }
    }
    assert.deepEqual(wide, []);
  });
});
