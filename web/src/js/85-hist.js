// The power chart of the history screen, also in the customer view's and the embedded view's
// "Verlauf" tab: the range (6 h, 24 h, 7 days, the same in every view and kept in the browser),
// the series of the inverter and the wallboxes, the box's totals in place of the inverter's PV
// and house from their first point on, and the chart as an SVG image with its legend. The
// functions up to the page's part touch no page element, so node's tests can run them.

const HOURS = [6, 24, 168];
const hoursOf = (v) => (HOURS.includes(Number(v)) ? Number(v) : 24);
let hours = hoursOf(LS.get("hours", "24"));

// The inverter's series in the order drawn; every wallbox adds its charging power.
const SERIES = [
  { key: "pv_power", name: _("PV"), colour: "pv" },
  { key: "house_power", name: _("Haus"), colour: "house" },
  { key: "grid_power", name: _("Netz (+ Bezug)"), colour: "grid" },
  { key: "battery_power", name: _("Speicher (+ Entladen)"), colour: "bat" },
];
const WB_SERIES = { key: "charge_power", name: _("Wallbox"), colour: "car" };
const TOTALS = { pv_power: "quillmere.pv_power", house_power: "quillmere.house_power" };

// The series to draw ({id, key, name, colour}) and every id to read; no inverter and no
// wallbox: no series.
const chartIds = (st, en) => {
  const inv = inverterOf(st, en);
  const series = [];
  if (inv) for (const s of SERIES) series.push({ ...s, id: inv.id + "." + s.key });
  for (const wb of wallboxesOf(st, en)) series.push({ ...WB_SERIES, id: wb.id + "." + WB_SERIES.key });
  const ids = series.map((s) => s.id);
  if (inv && virtualDp(st, TOTALS.pv_power)) ids.push(TOTALS.pv_power, TOTALS.house_power);
  return { series, ids };
};

// The [time, value] pairs of a reply's list that are two numbers.
const histPoints = (list) => (Array.isArray(list) ? list.filter((p) => Array.isArray(p) && isNum(p[0]) && isNum(p[1])) : []);

// The inverter's points before the total's first point, then the total's points.
const mergeTotal = (own, total) => (total.length ? [...own.filter((p) => p[0] < total[0][0]), ...total] : own);

// The drawn lines ({name, colour, points}) of a reply: PV and house continued by the box's
// totals, series without points left out.
const chartLines = (series, reply) => {
  const data = reply && typeof reply === "object" ? reply : {};
  const out = [];
  for (const s of series) {
    let points = histPoints(data[s.id]);
    if (Object.hasOwn(TOTALS, s.key)) points = mergeTotal(points, histPoints(data[TOTALS[s.key]]));
    if (points.length) out.push({ name: s.name, colour: s.colour, points });
  }
  return out;
};

// The value axis in W: low and high on whole steps, with zero inside.
const AXIS_STEPS = [100, 200, 500, 1000, 2000, 5000, 10000, 20000];
const chartAxis = (lines) => {
  let low = 0;
  let high = 0;
  for (const l of lines) {
    for (const [, v] of l.points) {
      if (v < low) low = v;
      if (v > high) high = v;
    }
  }
  const span = high - low || 1000;
  const step = AXIS_STEPS.find((s) => span / s <= 5) || 50000;
  return { low: Math.floor(low / step) * step, high: Math.max(step, Math.ceil(high / step) * step), step };
};

// Sub-paths of one series: a new one after a gap of more than 3 minutes (45 beyond 48 hours).
const chartRuns = (points, range) => {
  const gap = (range > 48 ? 45 : 3) * 60000;
  const runs = [];
  let prev = null;
  for (const p of points) {
    if (prev === null || p[0] - prev > gap) runs.push([]);
    runs[runs.length - 1].push(p);
    prev = p[0];
  }
  return runs;
};

// Time labels at whole multiples of the interval since the epoch, after the start up to now; on
// a narrow chart (plot width in px) the interval doubles until the labels are 44 px apart.
const chartTicks = (t0, t1, range, plotW = 1000) => {
  let every = (range <= 6 ? 1 : range <= 24 ? 3 : 24) * 3600000;
  while ((every / (t1 - t0)) * plotW < 44) every *= 2;
  const out = [];
  for (let t = Math.floor(t0 / every) * every + every; t <= t1; t += every) {
    out.push([t, range <= 24 ? hm(t) : new Date(t).toLocaleDateString(LOC, { weekday: "short" })]);
  }
  return out;
};

// The plot's edges: the value axis left of x0, 10 units right of x1; w: the drawing's width.
const CH = { x0: 52, right: 10, y0: 10, y1: 254 };
const kWAxis = (w) => (w / 1000).toLocaleString(LOC, { maximumFractionDigits: 1, signDisplay: "negative" }) + " kW";

// The chart of the lines over the range up to now, as SVG markup w units wide.
const chartSvg = (lines, range, now, w = CHART_W) => {
  const t0 = now - range * 3600000;
  const { low, high, step } = chartAxis(lines);
  const x1 = w - CH.right;
  const x = (t) => CH.x0 + ((t - t0) / (now - t0)) * (x1 - CH.x0);
  const y = (v) => CH.y1 - ((v - low) / (high - low)) * (CH.y1 - CH.y0);
  let h = `<svg class="hichart" viewBox="0 0 ${w} 280" role="img" aria-label="${esc(_("Verlauf der letzten {h} Stunden", { h: range }))}" preserveAspectRatio="none">`;
  for (let v = low; v <= high; v += step) {
    const yv = r1(y(v));
    h += v === 0
      ? `<line x1="${CH.x0}" x2="${x1}" y1="${yv}" y2="${yv}" class="zero" stroke="var(--faint)" stroke-dasharray="3 3"/>`
      : `<line x1="${CH.x0}" x2="${x1}" y1="${yv}" y2="${yv}" class="gl"/>`;
    h += `<text x="${CH.x0 - 6}" y="${r1(y(v) + 4)}" text-anchor="end" class="ax">${esc(kWAxis(v))}</text>`;
  }
  for (const [t, label] of chartTicks(t0, now, range, x1 - CH.x0)) {
    h += `<text x="${r1(x(t))}" y="274" text-anchor="middle" class="ax tk">${esc(label)}</text>`;
  }
  for (const l of lines) {
    const d = chartRuns(l.points, range).map((run) => "M" + run.map(([t, v]) => `${r1(x(t))},${r1(y(v))}`).join("L")).join("");
    h += `<path d="${d}" fill="none" stroke="var(--${l.colour})" stroke-width="1.8" stroke-linejoin="round" stroke-linecap="round"/>`;
  }
  return h + "</svg>";
};

const chartLegend = (lines) => lines.map((l) => `<span class="lg"><i class="sw ln" style="background:var(--${l.colour})"></i>${esc(l.name)}</span>`).join("");

// ---- the page ----

// The chart and its legend in the history screen and the customer view, each drawn at its
// box's width (again when that width changes, 90-start.js).
let chartDrawn = null;
const drawChart = () => {
  if (!chartDrawn) return;
  const { lines, range, now } = chartDrawn;
  for (const [c, l] of [["histChart", "histLegend"], ["cuHistChart", "cuHistLegend"]]) {
    setHtml($(c), chartSvg(lines, range, now, chartWidth($(c))));
    setHtml($(l), chartLegend(lines));
  }
};

// The latest read wins: a slower earlier one (another range) is dropped.
let chartSeq = 0;
const refreshChart = async () => {
  const { series, ids } = chartIds(ST, EN);
  if (!series.length) return;
  const seq = ++chartSeq;
  const range = hours;
  const reply = await getJson(`api/history?hours=${range}&ids=${ids.map(encodeURIComponent).join(",")}`);
  if (seq !== chartSeq) return;
  const lines = chartLines(series, reply);
  if (!lines.length) return;
  chartDrawn = { lines, range, now: Date.now() };
  drawChart();
};
addRead("history", 60000, refreshChart, () => true, 1500);
AFTER_LOGIN.add("history");

HOOKS.hoursButtons = () => {
  for (const b of document.querySelectorAll("[data-hours]")) b.setAttribute("aria-pressed", String(Number(b.dataset.hours) === hours));
};

document.addEventListener("click", (e) => {
  const b = e.target instanceof Element ? e.target.closest("[data-hours]") : null;
  if (!b) return;
  hours = hoursOf(b.dataset.hours);
  LS.set("hours", hours);
  hook("hoursButtons");
  refreshChart().catch(() => {});
});

