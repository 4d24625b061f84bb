// The installer's branding against the running box: the logo choice (SVG size limit, images
// scaled down to fit 600 × 200 px and stored as PNG with their transparency), saving, and what
// the customer view shows, outside texts as text.
import assert from "node:assert/strict";
import { before, test } from "node:test";

import { authFile, fileFixture, pageUrl, withPage } from "../support/web/harness.mjs";

const PW = "geheim-123";
const XSS = '<img src=x onerror="window.__xss=1">';
const REFUSED = { expectConsole: [/status of 400/] };
// An address whose quote would end the link's attribute if it were not escaped.
const MAIL = 'service"onclick="window.__xss=1"@elektro-test.at';
const t = fileFixture();
let b;
before(async () => { b = await t.box({ files: { "auth.json": authFile({ password: PW }) } }); });

const openSystem = async (page) => {
  const r = await page.request.post(`${b.origin}/api/login`, { data: { password: PW } });
  assert.equal(r.status(), 200);
  await page.goto(pageUrl(b, { hash: "system" }));
  await page.waitForSelector("#brPrev .note");
};
// A PNG made by the page's canvas: the left half opaque red, the right half transparent.
const png = (page, w, h) => page.evaluate(([w, h]) => {
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  const g = c.getContext("2d");
  g.fillStyle = "#d00";
  g.fillRect(0, 0, w / 2, h);
  return c.toDataURL("image/png").split(",")[1];
}, [w, h]).then((b64) => Buffer.from(b64, "base64"));
// The stored logo decoded: its type, size and the alpha of two pixels (left and right half).
const storedLogo = (page) => page.evaluate(async () => {
  const { logo } = await (await fetch("api/branding")).json();
  const img = await createImageBitmap(await (await fetch(logo)).blob());
  const c = document.createElement("canvas");
  c.width = img.width;
  c.height = img.height;
  const g = c.getContext("2d");
  g.drawImage(img, 0, 0);
  const alpha = (x) => g.getImageData(x, Math.floor(img.height / 2), 1, 1).data[3];
  return { type: logo.slice(0, logo.indexOf(";")), w: img.width, h: img.height, left: alpha(1), right: alpha(img.width - 2) };
});
const save = async (page) => {
  await page.evaluate(() => { document.getElementById("brMsg").hidden = true; });
  await page.click("#brSave");
  await page.waitForFunction(() => !document.getElementById("brMsg").hidden);
  return page.textContent("#brMsg");
};

test("logo choice: SVG limit, scaled down never up, PNG with transparency", async () => {
  await withPage(t.browser, b, {}, async (page) => {
    await openSystem(page);
    const svg = (n) => Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><!--${"x".repeat(n)}--></svg>`);
    const overhead = svg(0).length;
    await page.setInputFiles("#brFile", { name: "gross.svg", mimeType: "image/svg+xml", buffer: svg(290001 - overhead) });
    await page.waitForFunction(() => !document.getElementById("brMsg").hidden);
    assert.equal(await page.textContent("#brMsg"), "SVG ist zu groß.");
    assert.equal(await page.locator("#brPrev img").count(), 0);
    await page.setInputFiles("#brFile", { name: "kaputt.png", mimeType: "image/png", buffer: Buffer.from("kein Bild") });
    await page.waitForFunction(() => document.getElementById("brMsg").textContent === "Bild nicht lesbar.");

    const rows = [
      ["1200 × 300", 1200, 300, { type: "data:image/png", w: 600, h: 150, left: 255, right: 0 }],
      ["100 × 50", 100, 50, { type: "data:image/png", w: 100, h: 50, left: 255, right: 0 }],
    ];
    for (const [name, w, h, want] of rows) {
      await page.setInputFiles("#brFile", { name: "logo.png", mimeType: "image/png", buffer: await png(page, w, h) });
      await page.waitForSelector("#brPrev img");
      assert.equal(await save(page), "Gespeichert. So sieht es der Kunde.", name);
      assert.deepEqual(await storedLogo(page), want, name);
    }
    // An SVG under the limit is stored as it is.
    await page.setInputFiles("#brFile", { name: "klein.svg", mimeType: "", buffer: svg(1000) });
    await save(page);
    const { logo } = (await b.api("api/branding")).json;
    assert.equal(logo, "data:image/svg+xml;base64," + svg(1000).toString("base64"));
    await page.click("#brDel");
    assert.equal(await save(page), "Gespeichert. So sieht es der Kunde.");
    assert.equal((await b.api("api/branding")).json.logo, "");
  });
});

test("saved branding in the customer view: the top bar, outside texts as text", async () => {
  await withPage(t.browser, b, REFUSED, async (page) => {
    await openSystem(page);
    // The company alone: the top bar shows it as text.
    await page.fill("#br_company", XSS);
    await page.fill("#br_phone", "+43 (7612) 45-678");
    await page.fill("#br_web", "www.elektro-test.at");
    await page.fill("#br_contact", "Anna Test");
    await page.fill("#br_email", MAIL);
    assert.equal(await save(page), "Gespeichert. So sieht es der Kunde.");
    const stored = (await b.api("api/branding")).json;
    assert.equal(stored.web, "https://www.elektro-test.at");
    // A refusal shows the box's message and changes nothing.
    await page.evaluate(() => document.getElementById("br_phone").removeAttribute("maxlength"));
    await page.fill("#br_phone", "1".repeat(41));
    assert.equal(await save(page), "Telefon: höchstens 40 Zeichen.");
    assert.deepEqual((await b.api("api/branding")).json, stored);
  });
  await withPage(t.browser, b, {}, async (page) => {
    await page.goto(pageUrl(b, { query: "kunde" }));
    await page.waitForSelector("#custBrand:not([hidden])");
    assert.equal(await page.textContent("#custBrand"), XSS);
    assert.equal(await page.locator("#custBrand img").count(), 0);
    // The contact card: the label, the company as text, the contact person and three links
    // (dialling with "+" and digits only, mail, the web address in a new tab without scheme).
    await page.waitForSelector("#cuContact:not([hidden]) a");
    assert.equal(await page.textContent("#cuContact small"), "Ihr Fachbetrieb");
    assert.equal(await page.textContent("#cuContact b"), XSS);
    assert.ok((await page.textContent("#cuContact")).includes("Anna Test"));
    assert.deepEqual(await page.$$eval("#cuContact a", (as) => as.map((a) => [a.getAttribute("href"), a.textContent, a.target, a.rel])), [
      ["tel:+43761245678", "+43 (7612) 45-678", "", ""],
      ["mailto:" + MAIL, MAIL, "", ""],
      ["https://www.elektro-test.at", "www.elektro-test.at", "_blank", "noopener noreferrer"],
    ]);
    assert.equal(await page.locator("#cuContact img").count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
  });
  // With a logo the top bar shows the image, its alternative text the company.
  await withPage(t.browser, b, {}, async (page) => {
    await openSystem(page);
    await page.setInputFiles("#brFile", { name: "logo.png", mimeType: "image/png", buffer: await png(page, 100, 50) });
    await page.waitForSelector("#brPrev img");
    await save(page);
    await page.goto(pageUrl(b, { query: "kunde" }));
    await page.waitForSelector("#custBrand img");
    const logo = (await b.api("api/branding")).json.logo;
    assert.equal(await page.getAttribute("#custBrand img", "src"), logo);
    assert.equal(await page.getAttribute("#custBrand img", "alt"), XSS);
    assert.equal(await page.getAttribute("#cuContact img", "src"), logo);
  });
});
