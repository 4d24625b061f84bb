// The energy-flow picture: one SVG element that moves between the customer screen, the
// overview and the embedded view. It is rebuilt only when an edge changes its direction or
// strength, a wallbox comes or goes or the theme changes; otherwise the numbers change in place
// and the particles keep moving.

const FLOW_NODES = {
  wb: { house: [240, 172], sun: [96, 62], grid: [384, 62], bat: [96, 282], car: [384, 282] },
  tri: { house: [240, 190], sun: [240, 58], grid: [88, 284], bat: [392, 284] },
};
const FLOW_COLOUR = { sun: "--pv", grid: "--grid", bat: "--bat", car: "--car", house: "--house" };
const FLOW_ACTIVE = 50;

// Strength class of an active edge.
const flowClass = (w) => (w < 300 ? 1 : w < 1500 ? 2 : w < 4000 ? 3 : 4);

// Nodes with their place, radius and label position; edges with power, direction and class.
const flowModel = (v, bal) => {
  const wb = !!v.wb;
  const at = FLOW_NODES[wb ? "wb" : "tri"];
  const nodes = {};
  for (const [name, [x, y]] of Object.entries(at)) {
    const r = name === "house" ? 56 : 36;
    const above = name === "sun" && !wb;
    nodes[name] = { x, y, r, labelY: above ? y - r - 10 : y + r + (name === "bat" ? 24 : 19) };
  }
  const g = isNum(v.grid) ? v.grid : 0, b = isNum(v.bat) ? v.bat : 0;
  const edges = [
    { name: "sun", w: pos(v.pv), into: true },
    { name: "grid", w: Math.abs(g), into: g > 0 },
    { name: "bat", w: Math.abs(b), into: b > 0 },
  ];
  if (wb) edges.push({ name: "car", w: pos(v.car), into: false });
  for (const e of edges) {
    e.active = e.w > FLOW_ACTIVE;
    e.cls = e.active ? flowClass(e.w) : 0;
  }
  const key = edges.map((e) => e.name + ":" + (e.active ? (e.into ? "in" : "out") + e.cls : "0")).join(",") + (wb ? "|wb" : "|-");
  return { wb, nodes, edges, bal, v, key };
};

const fkW = (w) => (Math.abs(w) >= 10000 ? de(w / 1000, 0) : de(w / 1000, 1)) + "\u00a0kW";

// Texts of the picture: values and labels of the nodes.
const flowTexts = (m) => {
  const v = m.v, g = isNum(v.grid) ? v.grid : 0, b = isNum(v.bat) ? v.bat : 0, car = pos(v.car);
  const soc = toView(v.soc);
  return {
    values: {
      house: fkW(m.bal.shownHouse),
      sun: fkW(pos(v.pv)),
      grid: fkW(Math.abs(g)),
      bat: isNum(soc) ? de(soc, 0) + "\u00a0%" : "–",
      car: car > FLOW_ACTIVE ? fkW(car) : "–",
    },
    labels: {
      house: _("Haus"),
      sun: _("Sonne"),
      grid: g > FLOW_ACTIVE ? _("Netzbezug") : g < -FLOW_ACTIVE ? _("Einspeisung") : _("Netz"),
      bat: b < -FLOW_ACTIVE ? _("Speicher lädt") : b > FLOW_ACTIVE ? _("Speicher entlädt") : _("Speicher"),
      car: car > FLOW_ACTIVE ? _("Auto lädt") : _("Auto"),
    },
    soc,
  };
};

const FLOW_ICONS = {
  sun: '<circle cx="12" cy="12" r="4"/><path d="M12 2.5v2.5M12 19v2.5M2.5 12H5M19 12h2.5M5.3 5.3l1.8 1.8M16.9 16.9l1.8 1.8M5.3 18.7l1.8-1.8M16.9 7.1l1.8-1.8"/>',
  grid: '<path d="M8 21 12 3l4 18"/><path d="M6.5 9h11M5 14h14M9.5 3h5"/>',
  bat: '<rect x="4" y="7" width="15" height="10" rx="2"/><path d="M21 10.5v3"/><path d="M7.5 12h6"/>',
  car: ICONS.fleet,
  house: ICONS.home,
};
const flowIcon = (name, x, y, size) =>
  `<svg x="${x - size / 2}" y="${y - size / 2}" width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="var(${FLOW_COLOUR[name]})" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">${FLOW_ICONS[name]}</svg>`;

const motionOk = () => !window.matchMedia("(prefers-reduced-motion: reduce)").matches;

// The picture's markup. Particles travel along each active edge, drawn with CSS animations of
// transform and opacity only; their glow is a faint wide outline (a filter would cost a paint
// of its own every frame).
const flowSvg = (m, motion = true) => {
  const h = m.nodes.house;
  let defs = "", lines = "", dots = "", nodes = "";
  for (const e of m.edges) {
    const n = m.nodes[e.name];
    const dx = h.x - n.x, dy = h.y - n.y, len = Math.hypot(dx, dy), ux = dx / len, uy = dy / len;
    const x1 = n.x + ux * (n.r + 8), y1 = n.y + uy * (n.r + 8), x2 = h.x - ux * (h.r + 8), y2 = h.y - uy * (h.r + 8);
    const f = (x) => x.toFixed(1);
    if (e.active) {
      defs += `<linearGradient id="fg-${e.name}" gradientUnits="userSpaceOnUse" x1="${f(x1)}" y1="${f(y1)}" x2="${f(x2)}" y2="${f(y2)}"><stop offset="0" stop-color="var(${FLOW_COLOUR[e.name]})"/><stop offset="1" stop-color="var(--house)"/></linearGradient>`;
      lines += `<line class="edge on" data-edge="${e.name}" data-cls="${e.cls}" x1="${f(x1)}" y1="${f(y1)}" x2="${f(x2)}" y2="${f(y2)}" stroke="url(#fg-${e.name})" stroke-width="2" opacity=".45"/>`;
      if (motion) {
        const [sx, sy, ex, ey] = e.into ? [x1, y1, x2, y2] : [x2, y2, x1, y1];
        const angle = (Math.atan2(ey - sy, ex - sx) * 180) / Math.PI;
        const count = 2 + e.cls, dur = 3.2 - 0.5 * e.cls, r = 2 + 0.4 * e.cls;
        const colour = e.into ? `var(${FLOW_COLOUR[e.name]})` : "var(--house)";
        dots += `<g class="parts" data-edge="${e.name}" transform="translate(${f(sx)} ${f(sy)}) rotate(${angle.toFixed(2)})">`;
        for (let i = 0; i < count; i++) {
          dots += `<circle class="pt" r="${r.toFixed(1)}" fill="${colour}" stroke="${colour}" style="--len:${f(Math.hypot(ex - sx, ey - sy))}px;animation-duration:${dur.toFixed(2)}s;animation-delay:${(-(i / count) * dur).toFixed(3)}s"/>`;
        }
        dots += "</g>";
      }
    } else {
      lines += `<line class="edge" data-edge="${e.name}" x1="${f(x1)}" y1="${f(y1)}" x2="${f(x2)}" y2="${f(y2)}" stroke="var(--line-strong)" stroke-width="1.2" opacity=".55"/>`;
    }
  }
  const active = Object.fromEntries(m.edges.map((e) => [e.name, e.active]));
  for (const [name, n] of Object.entries(m.nodes)) {
    const c = FLOW_COLOUR[name];
    if (name === "house") {
      nodes += `<circle class="halo" cx="${n.x}" cy="${n.y}" r="${n.r + 8}" style="fill:color-mix(in srgb,var(--house) 10%,transparent)"/>`;
      nodes += `<circle cx="${n.x}" cy="${n.y}" r="${n.r}" style="fill:color-mix(in srgb,var(--house) 13%,var(--surface));stroke:color-mix(in srgb,var(--house) 55%,transparent)" stroke-width="1.5"/>`;
      nodes += flowIcon(name, n.x, n.y - 22, 22);
      nodes += `<text class="fv big" data-v="house" x="${n.x}" y="${n.y + 10}" text-anchor="middle"></text>`;
      nodes += `<text class="fl" data-l="house" x="${n.x}" y="${n.y + 30}" text-anchor="middle"></text>`;
      continue;
    }
    const on = active[name];
    const style = on
      ? `fill:color-mix(in srgb,var(${c}) 13%,var(--surface));stroke:color-mix(in srgb,var(${c}) 55%,transparent)`
      : "fill:var(--surface-2);stroke:var(--line-strong)";
    if (name === "bat") {
      const rr = n.r + 6, circ = 2 * Math.PI * rr;
      nodes += `<circle cx="${n.x}" cy="${n.y}" r="${rr}" fill="none" stroke="var(--surface-3)" stroke-width="3"/>`;
      nodes += `<circle class="ring" data-ring cx="${n.x}" cy="${n.y}" r="${rr}" fill="none" stroke="var(--bat)" stroke-width="3" stroke-linecap="round" stroke-dasharray="0 ${circ.toFixed(1)}" data-circ="${circ.toFixed(1)}" transform="rotate(-90 ${n.x} ${n.y})"/>`;
    }
    nodes += `<circle data-node="${name}" cx="${n.x}" cy="${n.y}" r="${n.r}" style="${style}" stroke-width="1.5"/>`;
    nodes += flowIcon(name, n.x, n.y - 10, 18);
    nodes += `<text class="fv" data-v="${name}" x="${n.x}" y="${n.y + 15}" text-anchor="middle"></text>`;
    nodes += `<text class="fl" data-l="${name}" x="${n.x}" y="${n.labelY}" text-anchor="middle"></text>`;
  }
  return `<svg class="flowsvg" viewBox="0 0 480 348" role="img"><defs>${defs}</defs>${lines}${dots}${nodes}</svg>`;
};

// The numbers, labels, the battery ring and the accessible label, changed in place.
const flowValues = (svg, m, sentence) => {
  const t = flowTexts(m);
  for (const [name, text] of Object.entries(t.values)) {
    const el = svg.querySelector(`[data-v="${name}"]`);
    if (el && el.textContent !== text) el.textContent = text;
  }
  for (const [name, text] of Object.entries(t.labels)) {
    const el = svg.querySelector(`[data-l="${name}"]`);
    if (el && el.textContent !== text) el.textContent = text;
  }
  const ring = svg.querySelector("[data-ring]");
  if (ring) {
    const circ = Number(ring.dataset.circ);
    ring.style.display = isNum(t.soc) ? "" : "none";
    if (isNum(t.soc)) ring.setAttribute("stroke-dasharray", `${((Math.max(1, t.soc) / 100) * circ).toFixed(1)} ${circ.toFixed(1)}`);
  }
  svg.setAttribute("aria-label", _("Energiefluss: {text}", { text: sentence }));
};

// The one picture element and the key it was built for.
const FLOW = document.createElement("div");
FLOW.className = "flow";
let flowKey = null;
const themeNow = () => document.documentElement.dataset.theme || (window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light");

// Moves the picture into slot (when given) and draws the live values.
const drawFlow = (slot) => {
  if (slot && FLOW.parentNode !== slot) slot.appendChild(FLOW);
  const v = live();
  // The picture has no controls: it is drawn anew rather than changed element by element.
  const draw = (html) => {
    if (FLOW.__html === html) return;
    FLOW.innerHTML = html;
    FLOW.__html = html;
  };
  if (!v) {
    flowKey = null;
    draw(`<p class="note flowempty">${esc(_("Noch keine Messwerte."))}</p>`);
    return;
  }
  const m = flowModel(v, balance(v));
  const key = m.key + "|" + themeNow();
  if (key !== flowKey) {
    flowKey = key;
    draw(flowSvg(m, motionOk()));
    flowFit();
  }
  flowValues(FLOW.firstElementChild, m, nowText());
};
// Texts under 10 px are not drawn: a picture shown that small (a low embedded frame) leaves out
// its labels and icons and draws its values at 10 px.
const FLOW_TEXT_MIN = 10;
const flowFit = () => {
  const svg = FLOW.querySelector("svg.flowsvg");
  const label = svg && svg.querySelector(".fl");
  const r = svg && svg.getBoundingClientRect();
  if (!label || !r.width || !r.height) return;
  const k = Math.min(r.width / 480, r.height / 348);
  const tiny = parseFloat(getComputedStyle(label).fontSize) * k < FLOW_TEXT_MIN;
  FLOW.classList.toggle("tiny", tiny);
  if (tiny) FLOW.style.setProperty("--fk", (FLOW_TEXT_MIN / k).toFixed(1) + "px");
  else FLOW.style.removeProperty("--fk");
};

// The next draw builds the picture anew.
const forgetFlow = () => {
  flowKey = null;
  FLOW.__html = null;
};
