// The customer view: the picture and the sentence, the state of charge, prices, the wallbox,
// the battery reserve, the savings, what the plan does next; the lock of this computer for the
// customer. The embedded view (54-embed.js) shows parts of it.

// ---- prices ----

const Q_MS = 900000;
// The quarter-hour prices of the next 24 hours with their levels, whether they vary and the
// cheapest two-hour window (its first index, the earliest on a tie).
const priceModel = (pl, now) => {
  const src = pl && Array.isArray(pl.prices) && pl.prices.length ? pl.prices : pl && pl.plan && Array.isArray(pl.plan.slots) ? pl.plan.slots : [];
  const slots = src.filter((s) => s && isNum(s.ts) && isNum(s.buy_ct) && s.ts + Q_MS > now && s.ts < now + 24 * 3600e3);
  if (!slots.length) return { slots, vary: false, cheapest: -1 };
  const buys = slots.map((s) => s.buy_ct);
  const low = Math.min(...buys), high = Math.max(...buys);
  const vary = high - low >= 0.5;
  let cheapest = -1;
  if (vary && slots.length >= 8) {
    let best = Infinity;
    for (let i = 0; i + 8 <= slots.length; i++) {
      const sum = buys.slice(i, i + 8).reduce((a, b) => a + b, 0);
      if (sum < best - 1e-9) {
        best = sum;
        cheapest = i;
      }
    }
  }
  return { slots, low, high, vary, cheapest };
};
const LEVELS = [["ok", _("günstig")], ["warn", _("mittel")], ["crit", _("teuer")]];
const priceLevel = (m, v) => {
  const x = m.high > m.low ? (v - m.low) / (m.high - m.low) : 0;
  return LEVELS[x < 0.34 ? 0 : x < 0.67 ? 1 : 2];
};

const priceChart = (m, now) => {
  const W = 300, H = 64, top = 4, base = 52, n = m.slots.length, bw = W / n;
  const lo = Math.min(0, m.low), span = m.high - lo || 1;
  const y = (v) => base - ((v - lo) / span) * (base - top);
  const zero = y(0);
  let h = "";
  if (m.cheapest >= 0) h += `<rect class="win" x="${(m.cheapest * bw).toFixed(1)}" y="${top}" width="${(8 * bw).toFixed(1)}" height="${base - top}" fill="var(--accent-soft)"/>`;
  m.slots.forEach((s, i) => {
    const [cls] = priceLevel(m, s.buy_ct);
    const cur = s.ts <= now && now < s.ts + Q_MS;
    const yv = y(s.buy_ct);
    h += `<rect x="${(i * bw + 0.2).toFixed(1)}" y="${Math.min(yv, zero).toFixed(1)}" width="${Math.max(0.6, bw - 0.4).toFixed(1)}" height="${Math.max(0.5, Math.abs(zero - yv)).toFixed(1)}" fill="var(--${cls})" opacity="${cur ? 1 : 0.55}"/>`;
    const d = new Date(s.ts);
    // A label that would run past the right edge ends at its mark instead of starting there.
    const end = i * bw > W - 28 ? ' text-anchor="end"' : "";
    if (d.getMinutes() === 0 && d.getHours() % 6 === 0) h += `<text x="${(i * bw).toFixed(1)}" y="${H - 1}" class="tick"${end}>${esc(hm(s.ts))}</text>`;
  });
  return `<svg class="pricechart" viewBox="0 0 ${W} ${H}" width="100%" aria-hidden="true">${h}</svg>`;
};

const ctTxt = (v) => de(v, 1) + " ct/kWh";

const drawPriceCard = () => {
  const el = $("cuPrice");
  const buy = okNum(virtualDp(ST, "quillmere.price_buy")), sell = okNum(virtualDp(ST, "quillmere.price_sell"));
  if (buy === null && sell === null) {
    setHtml(el, "");
    return;
  }
  const now = Date.now();
  const m = priceModel(PL, now);
  let chip = "";
  if (m.vary && buy !== null) {
    const [cls, word] = priceLevel(m, buy);
    chip = ` <span class="chip ${cls}">${esc(word)}</span>`;
  }
  let chart = "";
  if (m.vary && m.cheapest >= 0) {
    const w = m.slots.slice(m.cheapest, m.cheapest + 8);
    const mean = w.reduce((a, s) => a + s.buy_ct, 0) / 8;
    chart = priceChart(m, now) + `<p class="note" id="cuCheap">${esc(_("Am günstigsten: {from}–{to} Uhr, im Schnitt {ct} ct", { from: hm(w[0].ts), to: hm(w[7].ts + Q_MS), ct: de(mean, 1) }))}</p>`;
  }
  const cells = [];
  if (buy !== null) cells.push(`<div><div class="k">${esc(_("Strompreis jetzt"))}</div><div class="v">${esc(ctTxt(buy))}${chip}</div></div>`);
  if (sell !== null) cells.push(`<div><div class="k">${esc(_("Einspeisung jetzt"))}</div><div class="v">${esc(ctTxt(sell))}</div></div>`);
  setHtml(el, `<div class="panel"><div class="panel-b"><div class="cells">${cells.join("")}</div>${chart}</div></div>`);
};

// ---- wallbox ----

const enParams = () => (EN && EN.config && EN.config.params) || {};

const drawWbCard = () => {
  const el = $("cuWb");
  const wb = wallboxesOf(ST, EN)[0];
  if (!wb) {
    setHtml(el, "");
    return;
  }
  const p = enParams();
  const fast = p.mode === "fast";
  const power = okNum(dpOf(wb, "charge_power"));
  const vs = dpOf(wb, "vehicle_state"), os = dpOf(wb, "ocpp_status");
  let state = "–";
  if (power !== null && power > 50) state = _("Lädt mit {kw}", { kw: kW(power) });
  else if (vs && vs.quality === "ok" && vs.label) state = srv(vs.label);
  else if (os && os.label) state = srv(os.label);
  // The button only once the energy data tell whether the customer may press it.
  let btn = "";
  if (EN && p.customer_fast !== false) {
    const a = isNum(p.fast_current_a) && p.fast_current_a > 0 ? " (" + Math.round(p.fast_current_a) + " A)" : "";
    btn = `<button type="button" class="btn pri" id="wbFast" data-on="${fast ? "false" : "true"}">${esc(fast ? _("Sofortladen beenden") : _("Sofortladen") + a)}</button>`;
  }
  setHtml(el, `<div class="panel wbcard"><div class="panel-b"><div class="wbrow"><div><b id="wbTitle">${esc(_("Wallbox") + (fast ? _(" · Sofortladen") : ""))}</b><div class="note" id="wbState">${esc(state)}</div></div>${btn}</div></div></div>`);
};

const fastClick = async (btn) => {
  btn.disabled = true;
  try {
    await post("api/wallbox/fast", { on: btn.dataset.on === "true" });
  } catch (e) {
    btn.textContent = e.message;
  }
  try {
    await refreshEnergy();
  } finally {
    btn.disabled = false;
  }
};

// ---- battery reserve ----

const drawReserve = () => {
  const el = $("cuReserve");
  const field = $("resPct");
  if (field && document.activeElement === field) return;
  const cfg = EN && EN.config;
  if (EMBED || !cfg || !cfg.plan || !enParams().customer_reserve || !inverterOf(ST, EN)) {
    setHtml(el, "");
    return;
  }
  const pct = isNum(cfg.plan.reserve_pct) ? de(cfg.plan.reserve_pct, 0) : "–";
  setHtml(el, `<div class="panel"><div class="panel-b"><div class="k">${esc(_("Reserve im Speicher"))}</div><div class="v" id="resNow">${esc(pct)} %</div>
<p class="note">${esc(_("Darunter wird der Speicher nicht entladen, z. B. für einen Stromausfall."))}</p>
<form class="line" id="resForm"><input id="resPct" inputmode="decimal" placeholder="${esc(pct)}" aria-label="${esc(_("Reserve in Prozent"))}"><button type="submit" class="btn">${esc(_("Übernehmen"))}</button></form>
<div class="msg" id="resMsg" hidden></div></div></div>`);
};

const reserveSend = async () => {
  const field = $("resPct");
  const pct = typedNum(field.value);
  if (pct === null) return;
  try {
    await post("api/battery/reserve", { pct });
  } catch (e) {
    say("resMsg", e.message, true);
    return;
  }
  $("resMsg").hidden = true;
  field.value = "";
  field.blur();
  await refreshEnergy();
};

// ---- state of charge, plan figures, what comes next ----

const drawSocPanel = (v) => {
  const el = $("cuSoc");
  if (!v || !isNum(v.soc)) {
    el.hidden = true;
    return;
  }
  el.hidden = false;
  const view = socView();
  const shown = toView(v.soc, view);
  const cap = EN && EN.config && EN.config.plan && isNum(EN.config.plan.capacity_wh) && EN.config.plan.capacity_wh > 0 ? EN.config.plan.capacity_wh : v.cap;
  const stored = isNum(cap) && cap > 0 ? de((cap * (view === "real" ? v.soc : Math.max(0, v.soc - socMin()))) / 100 / 1000, 1) + " kWh" : de(shown, 0) + " %";
  const b = v.bat;
  const what = isNum(b) && b > 20 ? _("entlädt mit {kw}", { kw: kW(b) }) : isNum(b) && b < -20 ? _("lädt mit {kw}", { kw: kW(-b) }) : _("ruht");
  const r = 34, c = 2 * Math.PI * r;
  const ring = `<svg width="88" height="88" viewBox="0 0 88 88" aria-hidden="true"><circle cx="44" cy="44" r="${r}" fill="none" stroke="var(--surface-3)" stroke-width="9"/>` +
    `<circle cx="44" cy="44" r="${r}" fill="none" stroke="var(--bat)" stroke-width="9" stroke-linecap="round" stroke-dasharray="${((shown / 100) * c).toFixed(1)} ${c.toFixed(1)}" transform="rotate(-90 44 44)"/>` +
    `<text x="44" y="49" text-anchor="middle" class="ringv">${esc(de(shown, 0))} %</text></svg>`;
  setHtml(el, `<div class="panel-b socrow">${ring}<div class="socinfo"><div class="k">${esc(_("Speicher ({view})", { view: socLabel(view) }))}</div><div class="v">${esc(stored)}</div><div class="note">${esc(what)}</div></div>
<div class="seg" role="group" aria-label="${esc(_("Ladestand"))}"><button type="button" data-cusoc="usable" aria-pressed="${view === "usable"}">${esc(_("Nutzbar"))}</button><button type="button" data-cusoc="real" aria-pressed="${view === "real"}">${esc(_("Real"))}</button></div></div>`);
};

const planOf = () => (PL && PL.plan && typeof PL.plan === "object" ? PL.plan : null);

// PV still expected today: the slots of today's local date from 15 minutes ago on.
const pvTodayWh = (plan, now) => {
  const today = new Date(now).toDateString();
  return plan.slots.filter((s) => isNum(s.pv_w) && s.ts >= now - Q_MS && new Date(s.ts).toDateString() === today).reduce((a, s) => a + s.pv_w / 4, 0);
};

const ACT_COLOUR = { normal: "--normal", hold: "--hold", charge: "--charge" };
const nextHtml = (now) => {
  const plan = planOf();
  if (!plan) return `<p class="note">${esc(PL && PL.problem ? PL.problem : _("Noch kein Fahrplan."))}</p>`;
  const blocks = (Array.isArray(plan.blocks) ? plan.blocks : []).filter((b) => isNum(b.to) && b.to > now).slice(0, 4);
  if (!blocks.length) return "<p>–</p>";
  return `<ul class="next">${blocks.map((b) => {
    const when = b.from <= now ? _("jetzt") : new Date(b.from).toLocaleDateString(LOC, { weekday: "short" }) + " " + hm(b.from);
    return `<li><i class="mark" style="background:var(${ACT_COLOUR[b.action] || "--normal"})"></i><span class="when">${esc(when)}</span><span>${esc(firstSentence(b.text))}</span></li>`;
  }).join("")}</ul>`;
};

const drawPlanFigures = (now) => {
  const plan = planOf();
  $("cuSave").textContent = plan && isNum(plan.baseline_eur) && isNum(plan.cost_eur) ? de(Math.max(0, plan.baseline_eur - plan.cost_eur), 2) + " €" : "–";
  $("cuPv").textContent = plan && Array.isArray(plan.slots) ? de(pvTodayWh(plan, now) / 1000, 1) : "–";
  setHtml($("cuNext"), nextHtml(now));
};

// ---- savings ----

let SAV = null;
let savPeriod = "month";
const eur = (x) => Number(x).toLocaleString(LOC, { style: "currency", currency: "EUR" });
const kwh0 = (x) => de(isNum(x) ? x : 0, 0);

const savingsHtml = (s, period) => {
  const p = s[period] || {};
  const cfg = EN && EN.config;
  const planOn = !!(cfg && cfg.inverter && cfg.plan && cfg.plan.enabled !== false);
  let h = `<div class="savrow"><div><div class="k">${esc(_("Mit PV und Speicher"))}</div><div class="v" id="savTotal">${esc(eur(Math.max(0, p.total_eur || 0)))}</div><div class="note">${esc(_("gegenüber Strom nur aus dem Netz"))}</div></div>`;
  if (planOn) {
    const n = p.intervention_days || 0;
    const days = n === 1 ? _("an 1 Tag eingegriffen") : n > 1 ? _("an {n} Tagen eingegriffen", { n }) : _("noch kein Eingriff");
    h += `<div><div class="k">${esc(_("Davon durch Quillmere"))}</div><div class="v" id="savQlm">${esc(eur(p.quillmere_eur || 0))}</div><div class="note">${esc(days)}</div></div>`;
  }
  h += "</div>";
  const label = period === "month"
    ? monthName(`${s.year_label}-${String(s.month_label || 1).padStart(2, "0")}`)
    : String(s.year_label);
  h += `<p class="note" id="savLine">${esc(_("{period}: Stromkosten {actual} statt {nopv} · {imp} kWh bezogen · {exp} kWh eingespeist · {pv} kWh Sonnenstrom", {
    period: label, actual: eur(p.actual_eur || 0), nopv: eur(p.nopv_eur || 0), imp: kwh0(p.import_kwh), exp: kwh0(p.export_kwh), pv: kwh0(p.pv_kwh),
  }))}</p>`;
  const months = Array.isArray(s.months) ? s.months : [];
  if (period === "year" && months.length > 1) {
    const top = Math.max(1, ...months.map((m) => m.total_eur || 0));
    let bars = "";
    for (let i = 0; i < 12; i++) {
      const m = months.find((x) => x.month === i + 1);
      const x = i * 25 + 3;
      if (m) {
        const t = Math.max(0, m.total_eur || 0), q = Math.min(t, Math.max(0, m.quillmere_eur || 0));
        bars += `<rect x="${x}" y="${(56 - (t / top) * 54).toFixed(1)}" width="19" height="${((t / top) * 54).toFixed(1)}" fill="var(--accent-soft)"/>`;
        bars += `<rect x="${x}" y="${(56 - (q / top) * 54).toFixed(1)}" width="19" height="${((q / top) * 54).toFixed(1)}" fill="var(--accent)"/>`;
      }
      bars += `<text x="${x + 9.5}" y="68" text-anchor="middle" class="tick">${esc(new Date(2024, i, 1).toLocaleDateString(LOC, { month: "short" }))}</text>`;
    }
    h += `<svg class="savchart" viewBox="0 0 300 70" width="100%" aria-hidden="true">${bars}</svg>`;
  }
  const notes = [];
  if (typeof s.first_day === "string") {
    const [y, mo, d] = s.first_day.split("-").map(Number);
    notes.push(_("Gerechnet aus den Messwerten seit {date}.", { date: new Date(y, mo - 1, d).toLocaleDateString(LOC) }));
  }
  if (s.estimated_prices) notes.push(_("Für ältere Tage mit den eingestellten Tarifen."));
  if (s.pending_days > 0) notes.push(_("{n} ältere Tage werden noch nachgerechnet.", { n: s.pending_days }));
  if (notes.length) h += `<ul class="note savnotes">${notes.map((n) => `<li>${esc(n)}</li>`).join("")}</ul>`;
  return h;
};

const drawSavings = () => {
  const el = $("cuSavings");
  const s = SAV;
  if (!s || s.available !== true || !s.year || !(s.year.days > 0)) {
    el.hidden = true;
    return;
  }
  el.hidden = false;
  for (const b of el.querySelectorAll("[data-sav]")) b.setAttribute("aria-pressed", String(b.dataset.sav === savPeriod));
  setHtml($("savBody"), savingsHtml(s, savPeriod));
};

const refreshSavings = async () => {
  const s = await getJson("api/savings");
  if (!s || typeof s !== "object") return;
  SAV = s;
  drawSavings();
};
addRead("savings", 60000, refreshSavings, () => !EMBED);

// ---- the screen ----

const drawCustScreen = () => {
  document.querySelector('section[data-page="cust"]').innerHTML = `<h1 class="vh">${esc(_("Energie im Haus"))}</h1><div class="callout" id="custBanner" hidden><b>${esc(_("Kundenansicht."))}</b> ${esc(_("So sieht Ihr Kunde die App. Einstellungen sind ausgeblendet."))}<span class="spacer"></span><button type="button" class="btn small" id="custBack">${esc(_("Zurück"))}</button></div>
${readErr("energy plan history")}<div class="seg cutabs" role="group"><button type="button" data-cu="home">${esc(_("Jetzt"))}</button><button type="button" data-cu="plan">${esc(_("Fahrplan"))}</button><button type="button" data-cu="hist">${esc(_("Verlauf"))}</button><button type="button" data-cu="fleet">${esc(_("Ladungen"))}</button></div>
<div data-cupane="home" class="cuhome"><div class="cuflow"><div class="panel"><div class="panel-b" id="cuFlow"></div></div></div>
<div class="curight"><div class="panel"><div class="panel-h"><h2>${esc(_("Was gerade passiert"))}</h2></div><div class="panel-b"><p class="now" id="cuNow"></p></div></div>
<div class="panel" id="cuSoc" hidden></div><div id="cuPrice"></div><div id="cuWb"></div><div id="cuReserve"></div><div id="cuCars"></div>
<div class="kpis"><div class="kpi"><div class="k">${esc(_("Ersparnis laut Fahrplan"))}</div><div class="v" id="cuSave">–</div><div class="s">${esc(_("nächste 36 Stunden"))}</div></div>
<div class="kpi"><div class="k">${esc(_("PV heute (Prognose)"))}</div><div class="v"><span id="cuPv">–</span> <small>${esc(_("kWh noch"))}</small></div></div></div>
<div class="panel" id="cuSavings" hidden><div class="panel-h"><h2>${esc(_("Gespart"))}</h2><span class="spacer"></span><div class="seg" role="group"><button type="button" data-sav="month">${esc(_("Monat"))}</button><button type="button" data-sav="year">${esc(_("Jahr"))}</button></div></div><div class="panel-b" id="savBody"></div></div>
<div class="panel"><div class="panel-h"><h2>${esc(_("Als Nächstes"))}</h2></div><div class="panel-b" id="cuNext"></div></div>
<div id="cuContact"></div></div></div>
<div data-cupane="plan" hidden><div class="panel"><div class="panel-h"><h2>${esc(_("Fahrplan des Speichers"))}</h2></div><div class="panel-b"><div id="cuPlanBox"><div id="cuLegend" class="legend"></div><div id="cuPlChart"></div></div>
<table class="tbl"><thead><tr><th>${esc(_("Zeit"))}</th><th>${esc(_("Speicher"))}</th><th class="hide-s">${esc(_("Warum"))}</th></tr></thead><tbody id="cuBlocks"></tbody></table></div></div></div>
<div data-cupane="hist" hidden><div class="panel"><div class="panel-h"><h2>${esc(_("Verlauf"))}</h2></div><div class="panel-b" id="cuHistBox"><div class="seg" role="group" id="cuHours"><button type="button" data-hours="6">${esc(_("6 h"))}</button><button type="button" data-hours="24">${esc(_("24 h"))}</button><button type="button" data-hours="168">${esc(_("7 Tage"))}</button></div><div id="cuHistChart"></div><div id="cuHistLegend" class="legend"></div></div></div></div>
<div data-cupane="fleet" hidden><div id="cuFleet"></div></div>
<p class="note cufoot" id="custFoot"></p>`;
  $("cuFlow").appendChild(FLOW);
};

// The customer screen's update (from updateAll): in the embedded view the picture stays in its root.
const updateCust = () => {
  const v = live();
  const now = Date.now();
  drawFlow(EMBED ? $("embFlow") : $("cuFlow"));
  const text = nowText();
  $("cuNow").textContent = text;
  const emb = $("embNow");
  if (emb) emb.textContent = text;
  drawWbCard();
  drawPriceCard();
  drawSocPanel(v);
  drawReserve();
  drawPlanFigures(now);
  drawSavings();
};
SCREEN_UPDATE.cust = updateCust;
HOOKS.custBanner = (shown) => {
  $("custBanner").hidden = !shown;
};

// ---- locking this computer for the customer ----

const preview = () => {
  closeDialog();
  setView("cust");
};
const askLockCustomer = () => {
  if (AUTH && AUTH.configured === false) {
    const box = dialog(`<h2>${esc(_("Zuerst ein Integrator-Kennwort festlegen"))}</h2>
<p class="note">${esc(_("Ohne Kennwort hat jeder an diesem Rechner vollen Zugriff, auch in der Kundenansicht. Legen Sie unter System › Zugang & Box ein Integrator-Kennwort fest und stellen Sie dann auf „Vom Integrator betreut“."))}</p>
<div class="acts"><span class="spacer"></span><button type="button" class="btn" id="lkPreview">${esc(_("Nur Vorschau"))}</button></div>`);
    box.querySelector("#lkPreview").addEventListener("click", preview);
    return;
  }
  const box = dialog(`<h2>${esc(_("Nur noch Kundenansicht an diesem Rechner?"))}</h2>
<p class="note">${esc(_("Sonst ist „Kunde“ nur eine Vorschau: mit einem Klick ist wieder alles offen. In der Betriebsart „Vom Integrator betreut“ zeigt dieser Rechner dauerhaft die Kundenansicht."))}</p>
<div id="lkMsg" class="msg err" hidden></div>
<div class="acts"><span class="spacer"></span><button type="button" class="btn" id="lkPreview">${esc(_("Nur Vorschau"))}</button><button type="button" class="btn pri" id="lkGo">${esc(_("Für den Kunden sperren"))}</button></div>`);
  box.querySelector("#lkPreview").addEventListener("click", preview);
  const go = box.querySelector("#lkGo");
  go.addEventListener("click", async () => {
    go.disabled = true;
    try {
      await post("api/access", { managed: true, customer_edit: false }, "PUT");
    } catch (e) {
      say(box.querySelector("#lkMsg"), e.message, true);
      go.disabled = false;
      return;
    }
    closeDialog();
    await readAuth();
    setView("cust");
  });
};
HOOKS.askLockCustomer = askLockCustomer;

document.addEventListener("click", (e) => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  if (t.closest("#custBack")) {
    setView("int");
    return;
  }
  const fast = t.closest("#wbFast");
  if (fast) {
    fastClick(fast);
    return;
  }
  const soc = t.closest("[data-cusoc]");
  if (soc) {
    LS.set("cusoc", soc.dataset.cusoc);
    updateCust();
    clearPlanKey();
    drawIfKeyChanged();
    return;
  }
  const sav = t.closest("[data-sav]");
  if (sav) {
    savPeriod = sav.dataset.sav;
    drawSavings();
  }
});
document.addEventListener("submit", (e) => {
  if (!(e.target instanceof Element) || e.target.id !== "resForm") return;
  e.preventDefault();
  reserveSend();
});

drawCustScreen();
