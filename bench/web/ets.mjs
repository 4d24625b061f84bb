// The ETS import in headless Chromium against the box: 5,000 group addresses in nested ranges,
// from the file choice to the count in the import line, for a protected schema-21 project (the
// password typed, the derived one opens it), the same project unprotected and the same list as
// CSV; 5 runs each, min/median/max.
//   node bench/web/ets.mjs   (run by bench/web/web.sh)
import { authFile, pageUrl, startBox, startBrowser, withPage } from "../../tests/support/web/harness.mjs";
import { many } from "../../tests/web/ets_fixtures.mjs";

const N = 5000;
const RUNS = 5;
const PW = "geheim-123";

const box = await startBox({ files: { "auth.json": authFile({ password: PW }) } });
const browser = await startBrowser();
try {
  const files = await many(N);
  const count = N.toLocaleString("de-AT");
  await withPage(browser, box, { expectConsole: [/CSP violation: script-src wasm-eval/] }, async (page) => {
    await page.goto(pageUrl(box));
    await page.evaluate((password) => fetch("api/login", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ password }) }), PW);
    await page.goto(pageUrl(box, { hash: "knx" }));
    await page.reload();
    await page.waitForSelector("#etsFile", { state: "attached" });
    for (const [label, file, password] of [["protected schema 21", files.protected, "geheim"], ["unprotected", files.open, ""], ["CSV", files.csv, ""]]) {
      const times = [];
      for (let i = 0; i < RUNS; i++) {
        // the password as typed after a first try, without that try
        await page.evaluate((pw) => { document.getElementById("gaInfo").textContent = ""; document.getElementById("etsPw").value = pw; }, password);
        const t0 = Date.now();
        // a project name of each run's own, so that no earlier import's line counts
        const name = file.name.replace(".", `-${i}.`);
        await page.setInputFiles("#etsFile", { name, mimeType: "application/octet-stream", buffer: file.buffer });
        const want = `${name.replace(/\.(knxproj|csv)$/, "")}${count} Gruppenadressen`;
        await page.waitForFunction((w) => document.getElementById("gaInfo").textContent.includes(w), want, { timeout: 60000, polling: 20 });
        times.push(Date.now() - t0);
      }
      times.sort((a, b) => a - b);
      console.log(`ETS import, ${N} addresses, ${label}: min ${times[0]} ms, median ${times[RUNS >> 1]} ms, max ${times[RUNS - 1]} ms (goal: under 5000 ms)`);
    }
  });
} finally {
  await browser.close();
  await box.close();
}
