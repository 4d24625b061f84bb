// The energy function's data and what the energy screen, the plan views and the other screens
// draw from it: the function's state, the state-of-charge view, the tiles, the peak bar, the
// command table, the plan chips, block table and chart, the decision log and the function
// catalogue. Nothing here touches the page while it loads.

// The last good replies of GET api/energy, api/plan and api/decisions.
let EN = null;
let PL = null;
let DEC = null;

// ---- texts ----

// The first sentence: up to the first ".", "!" or "?" followed by white space or the end; the
// whole text when there is none.
const firstSentence = (text) => {
  if (text === null || text === undefined) return "";
  const t = String(text);
  const m = /^[\s\S]*?[.!?](?=\s|$)/.exec(t);
  return m ? m[0] : t;
};
const restText = (text) => {
  if (text === null || text === undefined) return "";
  const t = String(text);
  return t.slice(firstSentence(t).length).trim();
};

// ---- the function's state ----

const enCfg = () => (EN && EN.config && typeof EN.config === "object" ? EN.config : {});
const chosen = (list, id) => (Array.isArray(list) && id ? list.find((d) => d && d.id === id) : undefined) || null;
const chosenWallbox = () => (EN ? chosen(EN.wallboxes, enCfg().wallbox) : null);
const chosenInverter = () => (EN ? chosen(EN.inverters, enCfg().inverter) : null);

// [chip class, text]; class "none" stands for a plain chip.
const enState = () => {
  if (!EN) return ["none", "–"];
  const c = enCfg();
  const mode = c.params ? c.params.mode : undefined;
  if (mode === "off" && !(c.plan && c.plan.enabled === true)) return ["none", _("Aus")];
  const wb = chosenWallbox();
  const inv = chosenInverter();
  if ((wb && wb.allow_control === true) || (inv && inv.allow_control === true)) return ["ok", _("Aktiv")];
  return ["warn", _("Vorschau")];
};
const chipCls = (cls) => (cls === "none" ? "" : cls);
const stateChip = () => {
  const [cls, text] = enState();
  return `<span class="chip ${chipCls(cls)}">${cls === "none" ? "" : `<i class="dot ${cls === "ok" ? "ok" : "warn"}"></i> `}${esc(text)}</span>`;
};

// ---- the state-of-charge view ----

const socMin = () => (EN && isNum(EN.soc_min) && EN.soc_min > 0 ? EN.soc_min : 0);
const socView = () => {
  if (UI.view === "cust") {
    const own = LS.get("cusoc", "");
    if (own === "usable" || own === "real") return own;
  }
  const v = enCfg().soc_view;
  return v === "usable" || v === "real" ? v : "real";
};
const toView = (real, view = socView()) => {
  if (!isNum(real)) return null;
  if (view === "real") return real;
  const m = socMin();
  if (m >= 100) return 0;
  return Math.min(100, Math.max(0, ((real - m) / (100 - m)) * 100));
};
const fromView = (shown, view = socView()) => {
  if (!isNum(shown)) return null;
  if (view === "real") return shown;
  const m = socMin();
  return m + (shown * (100 - m)) / 100;
};
const socLabel = (view = socView()) => (view === "real" ? _("real") : _("nutzbar"));

// The live state of charge of the chosen inverter (real, %), or null.
const liveSoc = () => {
  if (!ST || !Array.isArray(ST.devices)) return null;
  const inv = ST.devices.find((d) => d.id === enCfg().inverter) || ST.devices.find((d) => d.template === "fronius-gen24");
  if (!inv) return null;
  const p = (inv.datapoints || []).find((x) => x.id === inv.id + ".battery_soc");
  return p && p.quality === "ok" && isNum(p.value) ? p.value : null;
};

// ---- the energy screen's parts ----

const MODE_WORD = { off: _("Aus"), pv: _("PV-Überschuss"), fast: _("Sofortladen") };

const enNowText = () => {
  if (!enCfg().wallbox) return _("Noch keine Wallbox gewählt (Einstellungen › Wallbox).");
  const d = EN.decision;
  if (d && typeof d.text === "string" && d.text) return firstSentence(d.text);
  return _("Wartet auf die ersten Messwerte …");
};

// The three tiles as [label, value].
const enTiles = (soc) => {
  const d = EN && EN.decision && typeof EN.decision === "object" ? EN.decision : null;
  const surplus = d && isNum(d.surplus_w) ? kW(d.surplus_w) : "–";
  let limit = "–";
  if (d && isNum(d.limit_w)) {
    if (d.limit_w <= 0) limit = _("Pause");
    else limit = kW(d.limit_w) + (d.phases === 1 ? " · " + _("1-ph.") : d.phases === 3 ? " · " + _("3-ph.") : "");
  }
  const shown = toView(soc);
  return [
    [_("Überschuss fürs Auto"), surplus],
    [_("Vorgabe Wallbox"), limit],
    [_("Speicher {view}", { view: socLabel() }), shown === null ? "–" : de(shown, 0) + " %"],
  ];
};

const pct = (x) => String(Math.round(x * 100) / 100);

// The quarter-hour panel: the bar and its lines, or one message.
const peakHtml = () => {
  const c = enCfg();
  const pk = EN && EN.peak && typeof EN.peak === "object" ? EN.peak : null;
  const on = !!(c.params && c.params.peak_enabled === true);
  if (!pk || !isNum(pk.allowed_w) || pk.allowed_w === 0 || !on || !c.wallbox) {
    return `<p class="note">${esc(on ? _("Wartet auf Messwerte und Wallbox.") : _("Begrenzung ausgeschaltet."))}</p>`;
  }
  const proj = isNum(pk.projected_w) ? pk.projected_w : 0;
  const allowed = pk.allowed_w;
  const top = Math.max(1.25 * allowed, proj);
  const fill = Math.min(100, Math.max(0, (proj / top) * 100));
  const mark = Math.min(100, Math.max(0, (allowed / top) * 100));
  const over = proj > allowed;
  const start = pk.window_start_ms;
  const label = _("Hochrechnung {p} von {a}", { p: kW(proj), a: kW(allowed) });
  let small = _("Erlaubt {a} · Monatsspitze {m}", { a: kW(allowed), m: kW(pk.month_peak_w) });
  if (isNum(pk.last_window_w)) small += _(" · zuletzt {w}", { w: kW(pk.last_window_w) });
  return `<div class="pk-line"><span>${esc(hm(start))}–${esc(hm(isNum(start) ? start + 900000 : null))} ${esc(_("hochgerechnet"))}</span><b>${esc(kW(proj))}</b></div>
<div class="pk-bar" role="img" aria-label="${esc(label)}" data-top="${pct(top)}"><i style="width:${pct(fill)}%;background:var(${over ? "--crit" : "--accent"})"></i><b style="left:${pct(mark)}%"></b></div>
<div class="note">${esc(small)}</div>`;
};

const cmdsHtml = () => {
  const list = EN && Array.isArray(EN.commands) ? EN.commands : [];
  if (!list.length) return `<tr><td colspan="4" class="note">${esc(_("Noch keine Befehle."))}</td></tr>`;
  return list.map((c) => {
    const value = c.label ? esc(srv(c.label)) : isNum(c.value) && c.value > 0 ? esc(kW(c.value)) : esc(_("0 (Pause)"));
    const result = c.error ? `<span class="t-err">${esc(srvText(c.error))}</span>` : `<span class="t-ok">${esc(_("geschrieben"))}</span>`;
    return `<tr><td>${esc(hm(c.ts))}</td><td>${esc(c.device)} · ${esc(srv(c.control))}</td><td>${value}</td><td>${result}</td></tr>`;
  }).join("");
};

// ---- plan ----

const ACT = {
  normal: [_("Normal"), "--normal"],
  hold: [_("Halten"), "--hold"],
  charge: [_("Netzladen"), "--charge"],
};
const act = (key) => ACT[key] || ACT.normal;

const MOD = {
  system: _("System"),
  knx: "KNX",
  bridge: _("Brücke"),
  energy: _("Energie"),
  "energy (Vorschau)": _("Energie · Vorschau"),
  plan: _("Fahrplan"),
  "plan (Vorschau)": _("Fahrplan · Vorschau"),
  vehicle: _("Fahrzeuge"),
  fleet: _("Dienstwagen"),
};
const modName = (key) => (Object.hasOwn(MOD, key) ? MOD[key] : String(key ?? ""));

// Made at its first use: a currency format costs the page's first load a good part of its time.
let eurFormat = null;
const EUR = { format: (x) => (eurFormat ??= new Intl.NumberFormat(LOC, { style: "currency", currency: "EUR" })).format(x) };

// The plan's chips, in order: the running quarter, the battery control, the saving, the error.
const planChips = () => {
  if (!PL) return "";
  const out = [];
  const cur = PL.current && typeof PL.current === "object" ? PL.current : null;
  if (cur && cur.cmd) {
    const k = cur.cmd.kind;
    if (k === "auto") out.push(`<span class="chip">${esc(_("Normalbetrieb"))}</span>`);
    else if (k === "hold") out.push(`<span class="chip acc">${esc(_("Halten"))}</span>`);
    else out.push(`<span class="chip acc">${esc(_("Netzladen {p}", { p: kW(cur.cmd.w) }))}</span>`);
  }
  if (chosenInverter()) {
    out.push(PL.preview === true
      ? `<span class="chip warn"><i class="dot warn"></i> ${esc(_("Vorschau"))}</span>`
      : `<span class="chip ok"><i class="dot ok"></i> ${esc(_("steuert"))}</span>`);
  }
  const plan = PL.plan;
  if (plan && isNum(plan.baseline_eur) && isNum(plan.cost_eur)) {
    const s = plan.baseline_eur - plan.cost_eur;
    out.push(s >= 0.005 - 1e-9
      ? `<span class="chip ok">${esc(_("spart ≈ {eur}", { eur: EUR.format(s) }))}</span>`
      : `<span class="chip ok">${esc(_("kein Vorteil"))}</span>`);
  }
  if (PL.error) out.push(`<span class="chip crit">${esc(PL.error)}</span>`);
  return out.join("");
};

const noPlanText = (P) => (P && P.problem ? String(P.problem) : _("Noch kein Fahrplan."));
const planNow = () => {
  if (PL && PL.current && typeof PL.current === "object") return firstSentence(PL.current.text);
  return noPlanText(PL);
};
const planNotes = () => {
  if (!PL) return "";
  const notes = PL.plan && Array.isArray(PL.plan.notes) ? [...PL.plan.notes] : [];
  if (PL.forecast_note) notes.push(PL.forecast_note);
  return notes.map((n) => `<li>${esc(n)}</li>`).join("");
};

// The block row open for details (one for every block table).
let openRow = null;
const swatch = (key) => `<i class="sw" style="background:var(${act(key)[1]})"></i>`;
const dayText = (ms) => new Date(ms).toLocaleDateString(LOC, { weekday: "long", day: "numeric", month: "long" });

// The rows of a block table; row ids are the prefix and the block's position.
const blocksHtml = (P, prefix) => {
  const plan = P && P.plan;
  if (!plan || !Array.isArray(plan.blocks)) return `<tr><td colspan="3" class="note">${esc(noPlanText(P))}</td></tr>`;
  let h = "";
  let day = null;
  plan.blocks.forEach((b, i) => {
    const d = dayText(b.from);
    if (d !== day) {
      day = d;
      h += `<tr class="grp"><td colspan="3">${esc(d)}</td></tr>`;
    }
    const id = prefix + i;
    const open = openRow === id;
    const first = firstSentence(b.text);
    h += `<tr id="${esc(id)}" class="blk" data-row="${esc(id)}" tabindex="0" aria-expanded="${open}"><td>${esc(hm(b.from))}–${esc(hm(b.to))}</td><td>${swatch(b.action)} ${esc(act(b.action)[0])}</td><td class="hide-s">${esc(first)}</td></tr>`;
    if (open) {
      const rest = restText(b.text);
      h += `<tr class="blkd"><td colspan="3">${esc(first)}${rest ? " " + esc(rest) : ""}</td></tr>`;
    } else {
      h += `<tr class="show-s"><td colspan="3" class="note">${esc(first)}</td></tr>`;
    }
  });
  return h;
};

// Chart labels at the local 3-hour multiples from t0 to before t1, found by walking local time
// (so that days with 23 or 25 hours stay right); the short weekday at local midnight. On a
// narrow chart (plot width in px) the step grows to 6, 12 or 24 hours until the labels are
// 44 px apart.
const planTicks = (t0, t1, plotW = 900) => {
  const out = [];
  let every = 3;
  while (every < 24 && ((every * 3600000) / (t1 - t0)) * plotW < 44) every *= 2;
  const a = new Date(t0);
  let d = new Date(a.getFullYear(), a.getMonth(), a.getDate(), Math.floor(a.getHours() / every) * every);
  let step = 0;
  while (d.getTime() < t0) d = new Date(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours() + every);
  while (d.getTime() < t1 && step++ < 1000) {
    const label = d.getHours() === 0 ? d.toLocaleDateString(LOC, { weekday: "short" }) : hm(d.getTime());
    out.push([d.getTime(), label]);
    d = new Date(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours() + every);
  }
  return out;
};

const r1 = (v) => String(Math.round(v * 10) / 10);
const maxOf = (slots, key) => slots.reduce((m, s) => (isNum(s[key]) && s[key] > m ? s[key] : m), -Infinity);
const minOf = (slots, key) => slots.reduce((m, s) => (isNum(s[key]) && s[key] < m ? s[key] : m), Infinity);

// The plan as an SVG image w units wide: prices as bars coloured by action, PV, consumption and
// state of charge as lines, and the present time as a dashed mark.
const planSvg = (plan, now = Date.now(), w = CHART_W) => {
  const slots = plan && Array.isArray(plan.slots) ? plan.slots.filter((s) => s && isNum(s.ts)) : [];
  const name = _("Fahrplan der nächsten 36 Stunden");
  if (!slots.length) return "";
  const n = slots.length;
  const t0 = slots[0].ts;
  const t1 = slots[n - 1].ts + 900000;
  const x1 = w - 52;
  const x = (t) => 48 + ((t - t0) / (t1 - t0)) * (x1 - 48);
  const P = Math.max(10, maxOf(slots, "buy_ct"));
  const p = Math.min(0, minOf(slots, "sell_ct"));
  const M = Math.max(2000, maxOf(slots, "pv_w"), maxOf(slots, "load_w"));
  const py = (v) => 254 - ((v - p) / (P - p)) * 242 * 0.5;
  const wy = (v) => 254 - (v / M) * 242;
  const sy = (v) => 254 - (v / 100) * 242;
  const b = (x1 - 48) / n;
  let h = `<svg class="plchart" viewBox="0 0 ${w} 280" role="img" aria-label="${esc(name)}" preserveAspectRatio="none">`;
  for (const v of [0, 50, 100]) {
    h += `<line x1="48" x2="${x1}" y1="${r1(sy(v))}" y2="${r1(sy(v))}" class="gl"/><text x="${x1 + 6}" y="${r1(sy(v) + 4)}" class="ax">${v} %</text>`;
  }
  for (const v of [0, M / 2, M]) {
    h += `<text x="42" y="${r1(wy(v) + 4)}" text-anchor="end" class="ax">${esc(de(v / 1000, 0))} kW</text>`;
  }
  const zero = py(0);
  for (const s of slots) {
    if (!isNum(s.buy_ct)) continue;
    const yv = py(s.buy_ct);
    const [label, colour] = act(s.action);
    const tip = `${hm(s.ts)}: ${de(s.buy_ct, 1)} ct · ${label}`;
    h += `<rect x="${r1(x(s.ts) + 0.5)}" y="${r1(Math.min(zero, yv))}" width="${r1(Math.max(1, b - 1))}" height="${r1(Math.abs(yv - zero))}" fill="var(${colour})" opacity="0.8"><title>${esc(tip)}</title></rect>`;
  }
  const line = (key, map, attrs) => {
    const pts = [];
    for (const s of slots) {
      const v = map(s[key]);
      if (isNum(v)) pts.push(`${r1(x(s.ts) + b / 2)},${r1(v)}`);
    }
    return pts.length ? `<polyline points="${pts.join(" ")}" fill="none" stroke-linejoin="round" stroke-linecap="round" ${attrs}/>` : "";
  };
  h += line("pv_w", (v) => (isNum(v) ? wy(v) : null), 'stroke="var(--pv)" stroke-width="1.8" class="l-pv"');
  h += line("load_w", (v) => (isNum(v) ? wy(v) : null), 'stroke="var(--house)" stroke-width="1.4" stroke-dasharray="4 3" class="l-load"');
  h += line("soc", (v) => { const s = toView(v); return s === null ? null : sy(s); }, 'stroke="var(--bat)" stroke-width="2.6" class="l-soc"');
  for (const [t, label] of planTicks(t0, t1, x1 - 48)) {
    h += `<text x="${r1(x(t))}" y="274" text-anchor="middle" class="ax tk">${esc(label)}</text>`;
  }
  if (now > t0 && now < t1) {
    h += `<line x1="${r1(x(now))}" x2="${r1(x(now))}" y1="12" y2="254" stroke="var(--fg)" stroke-width="1.2" stroke-dasharray="3 3" class="now"/>`;
  }
  return h + "</svg>";
};

const planLegend = () => {
  const item = (colour, text, cls = "") => `<span class="lg"><i class="sw${cls}" style="background:var(${colour})"></i>${esc(text)}</span>`;
  return item("--bat", _("Speicher {view}", { view: socLabel() }), " ln") + item("--pv", _("PV-Prognose"), " ln") +
    item("--house", _("Verbrauch"), " ln") + item("--normal", _("Strompreis")) + item("--hold", _("Halten")) + item("--charge", _("Netzladen"));
};

// The chart's key: a new plan, another view or another minimum draw it again.
const planKey = () => `${(PL && PL.plan && PL.plan.created_ms) || 0}|${socView()}|${socMin()}`;

// ---- decisions ----

// Made once: a format per row would cost every redraw of the log its time.
let decTime = null;
const decWhen = (ms) => (decTime ??= new Intl.DateTimeFormat(LOC, { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit", hourCycle: "h23" })).format(new Date(ms));
const decisionsHtml = () => {
  const list = Array.isArray(DEC) ? DEC.slice(0, 60) : [];
  if (!list.length) return `<tr><td colspan="4" class="note">${esc(_("Noch keine Einträge."))}</td></tr>`;
  return list.map((d) => `<tr><td>${esc(isNum(d.ts) ? decWhen(d.ts) : "–")}</td><td>${esc(modName(d.module))}</td><td>${esc(d.action)}</td><td class="hide-s">${esc(d.reason)}</td></tr>`).join("");
};

// ---- the function catalogue ----

const CATALOG = [
  ["energy", "Quillmere Energy", _("PV, Speicher, Wallbox, Lastspitze, Fahrplan"), "inst"],
  ["fleet", "Quillmere Fleet", _("Privatauto und Dienstwagen: Ladungen zu Hause, Dienstwagen-Abrechnung"), "inst"],
  ["heat", "Quillmere Heat", _("Wärmepumpe und Heizstab mit PV-Überschuss und günstigem Strom"), "soon"],
  ["water", "Quillmere Water", _("Warmwasser zur richtigen Zeit aufheizen"), "soon"],
  ["shade", "Quillmere Shade", _("Beschattung nach Sonnenstand und Raumtemperatur"), "soon"],
  ["meter", "Quillmere Meter", _("Verbrauch je Wohnung und Stromkreis erfassen und abrechnen"), "soon"],
  ["alert", "Quillmere Alert", _("Meldungen bei Störungen per E-Mail und Push"), "soon"],
];

// The energy card: compact on the overview, full on the functions screen; a button that opens
// the energy screen.
const energyCard = (compact) => {
  const [, name, desc] = CATALOG[0];
  const d = EN && EN.decision && typeof EN.decision === "object" ? EN.decision : null;
  const first = d && d.text ? `<p class="fc-now">${esc(firstSentence(d.text))}</p>` : "";
  if (compact) {
    return `<button type="button" class="fcard flat" data-go="energy"><span class="fc-h">${ic("energy", 22)}<span><b>${esc(name)}</b><small>${esc(desc)}</small></span></span><span class="fc-s">${stateChip()}</span>${first}</button>`;
  }
  return `<button type="button" class="fcard" data-go="energy"><span class="fc-h">${ic("energy", 22)}<span class="spacer"></span>${stateChip()}</span><b>${esc(name)}</b><small>${esc(desc)}</small>${first}</button>`;
};
