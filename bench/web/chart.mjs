// The history chart's drawing in headless Chromium against the box: the customer view of a box
// with the inverter and two wallboxes (six series), its history read answered in the browser with
// 7 days of quarter-hour points and 24 hours of minute points of every series. Per range, 20
// reads after the first drawing: from the reply's end to the chart's markup set (the JSON read,
// the merge, the SVG text and its parsing) and to the next frame after it; median, min and max.
//   node bench/web/chart.mjs   (run by bench/web/web.sh)
import { pageUrl, startBox, startBrowser, withPage } from "../../tests/support/web/harness.mjs";

const RUNS = 20;
// Nothing answers on these hosts: the state lists the devices, their values stay unread.
const CONFIG = {
  devices: [
    { id: "wr", template: "fronius-gen24", host: "127.0.152.2", allow_control: false },
    { id: "wb1", template: "mennekes-amtron-4you", host: "127.0.152.3", allow_control: false },
    { id: "wb2", template: "mennekes-amtron-4you", host: "127.0.152.4", allow_control: false },
  ],
  check_updates: false,
};
const IDS = ["wr.pv_power", "wr.house_power", "wr.grid_power", "wr.battery_power", "wb1.charge_power", "wb2.charge_power"];

// Points over the range with the step, a daily curve with noise per series; n shifts the values
// so that every reply draws another chart.
const reply = (hours, step, n) => {
  const now = Date.now();
  const from = Math.ceil((now - hours * 3600e3) / step) * step;
  const out = {};
  IDS.forEach((id, k) => {
    const pts = [];
    for (let t = from; t < now; t += step) {
      const day = Math.sin(((t % 86400e3) / 86400e3) * 2 * Math.PI - Math.PI / 2);
      pts.push([t, Math.round((1000 + k * 400) * day + ((t / step + k * 7) % 13) * 40 + n) + 0.25]);
    }
    out[id] = pts;
  });
  return JSON.stringify(out);
};

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const f = (x) => x.toFixed(1);
  return `median ${f(s[Math.floor(s.length / 2)])} ms (min ${f(s[0])}, max ${f(s.at(-1))})`;
};

const box = await startBox({ files: { "config.json": CONFIG } });
const browser = await startBrowser();
try {
  await withPage(browser, box, {}, async (page) => {
    let n = 0;
    await page.route("**/api/history?*", (route) => {
      const hours = Number(new URL(route.request().url()).searchParams.get("hours"));
      const body = hours > 48 ? reply(hours, 900e3, n++) : reply(hours, 60e3, n++);
      return route.fulfill({ status: 200, contentType: "application/json", body });
    });
    await page.goto(pageUrl(box, { query: "kunde" }));
    await page.click('[data-cu="hist"]');
    await page.waitForSelector("#cuHistChart svg", { timeout: 120000 });
    const draw = (hours) => page.evaluate(async (h) => {
      const el = document.getElementById("cuHistChart");
      const done = new Promise((res) => {
        const mo = new MutationObserver(() => {
          mo.disconnect();
          const set = performance.now();
          requestAnimationFrame(() => requestAnimationFrame(() => res([set, performance.now()])));
        });
        mo.observe(el, { childList: true });
      });
      performance.clearResourceTimings();
      document.querySelector(`#cuHours [data-hours="${h}"]`).click();
      const [set, frame] = await done;
      const read = performance.getEntriesByType("resource").filter((e) => e.name.includes("/api/history?")).at(-1);
      return [set - read.responseEnd, frame - read.responseEnd, el.querySelectorAll("path").length, (el.innerHTML.length / 1024).toFixed(0)];
    }, hours);
    for (const [hours, name] of [[168, "7 days, quarter-hour points"], [24, "24 hours, minute points"]]) {
      await draw(hours);
      const set = [];
      const frame = [];
      let info;
      for (let i = 0; i < RUNS; i++) {
        const [a, b, paths, kb] = await draw(hours);
        set.push(a);
        frame.push(b);
        info = `${paths} series, ${kb} KB of SVG`;
      }
      console.log(`history chart, ${name} (${info}), ${RUNS} reads:`);
      console.log(`  reply end to chart set: ${stats(set)}`);
      console.log(`  reply end to next frame: ${stats(frame)}${hours === 168 ? " (goal: under 50 ms)" : ""}`);
    }
  });
} finally {
  await browser.close();
  await box.close();
}
