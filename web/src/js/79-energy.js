// The energy screen (overview, settings, plan and log tabs), the functions screen with the
// catalogue dialog, and the reads of the energy data, the plan and the decision log.

HELP.peak = _("Abgerechnet wird die höchste Viertelstunde im Monat (Fenster ab xx:00, :15, :30, :45). Es zählt der Mittelwert. Die Box bremst das Auto, bevor die Grenze überschritten wird.");

const enPanel = (title, body, head = "") =>
  `<div class="panel"><div class="panel-h"><h2>${esc(title)}</h2>${head}</div><div class="panel-b">${body}</div></div>`;

document.querySelector('section[data-page="energy"]').innerHTML = `<h1 class="hline">${ic("energy", 22)}<span>Quillmere Energy</span><span id="enStatus"></span></h1>
<p class="sub" id="enSub">${esc(_("PV, Speicher, Wallbox, Lastspitze und Fahrplan."))}</p>${readErr("energy plan")}
<div class="seg tabs" role="group" data-tabs="etab">
  <button type="button" data-tab="over" aria-pressed="false">${esc(_("Übersicht"))}</button>
  <button type="button" data-tab="cfg" aria-pressed="false">${esc(_("Einstellungen"))}</button>
  <button type="button" data-tab="plan" aria-pressed="false">${esc(_("Fahrplan"))}</button>
  <button type="button" data-tab="log" aria-pressed="false">${esc(_("Protokoll"))}</button>
</div>
<div data-pane="etab:over">
${enPanel(_("Jetzt"), `<p id="enNow" class="en-now" aria-live="polite">–</p><div id="enMini" class="minis"></div>`, `<span class="spacer"></span><span id="enChips" class="chips"></span>`)}
${enPanel(_("Viertelstunde"), `<div id="enPeak"></div>`, help("peak"))}
${enPanel(_("Fahrplan"), `<div id="plChart2" class="plwrap"></div>`, `<span class="spacer"></span><span id="plChips2" class="chips"></span>`)}
</div>
<div data-pane="etab:cfg" hidden><div id="enCfg"></div></div>
<div data-pane="etab:plan" hidden>
${enPanel(_("Fahrplan 36 h"), `<p id="plNow" class="en-now"></p><ul id="plNotes" class="notes"></ul><div id="plLegend" class="legend"></div><div id="plChart" class="plwrap"></div>`, `<span class="spacer"></span><span id="plChips" class="chips"></span>`)}
<div class="panel"><table class="tbl blocks"><thead><tr><th>${esc(_("Zeit"))}</th><th>${esc(_("Speicher"))}</th><th class="hide-s">${esc(_("Warum"))}</th></tr></thead><tbody id="plBlocks"></tbody></table>
<p class="note pad">${esc(_("Zeile antippen für Details."))}</p></div>
</div>
<div data-pane="etab:log" hidden>
${enPanel(_("Warum-Protokoll"), `<p class="note">${esc(_("„Vorschau“: so würde die Box entscheiden"))}</p>
<table class="tbl"><thead><tr><th>${esc(_("Zeit"))}</th><th>${esc(_("Bereich"))}</th><th>${esc(_("Aktion"))}</th><th class="hide-s">${esc(_("Grund"))}</th></tr></thead><tbody id="decisions"></tbody></table>`)}
${enPanel(_("Befehle an Geräte"), `<table class="tbl"><thead><tr><th>${esc(_("Zeit"))}</th><th>${esc(_("Gerät"))}</th><th>${esc(_("Wert"))}</th><th>${esc(_("Ergebnis"))}</th></tr></thead><tbody id="enCmds"></tbody></table>`)}
</div>`;

document.querySelector('section[data-page="functions"]').innerHTML = `<h1>${esc(_("Funktionen"))}</h1><div id="fnCards" class="fcards"></div>`;

// ---- the energy screen ----

const SUB = { warn: _("Rechnet mit, steuert noch nicht."), ok: _("Steuert die freigegebenen Geräte.") };

const updateEnergy = () => {
  if (!EN) return;
  const [cls] = enState();
  setHtml($("enStatus"), stateChip());
  $("enSub").textContent = SUB[cls] || _("Ausgeschaltet.");
  const c = enCfg();
  const mode = c.params ? c.params.mode : "off";
  let chips = `<span class="chip ${mode === "off" ? "" : "acc"}">${esc(MODE_WORD[mode] || MODE_WORD.off)}</span>`;
  if (EN.write_error) chips += `<span class="chip crit">${esc(EN.write_error)}</span>`;
  setHtml($("enChips"), chips);
  const now = $("enNow");
  const text = enNowText();
  if (now.textContent !== text) now.textContent = text;
  setHtml($("enMini"), enTiles(liveSoc()).map(([k, v]) => `<div class="mini"><small>${esc(k)}</small><b>${esc(v)}</b></div>`).join(""));
  setHtml($("enPeak"), peakHtml());
  setHtml($("enCmds"), cmdsHtml());
  hook("energyEditor");
};
SCREEN_UPDATE.energy = updateEnergy;
HOOKS.energyDot = () => {
  const [cls] = enState();
  return cls === "none" ? "" : cls;
};

// ---- the functions screen and the catalogue ----

const updateFunctions = () => {
  const [icon, name, desc] = CATALOG[1];
  setHtml($("fnCards"), energyCard(false) +
    `<button type="button" class="fcard" data-go="fleet"><span class="fc-h">${ic(icon, 22)}</span><b>${esc(name)}</b><small>${esc(desc)}</small></button>` +
    `<button type="button" class="fcard add" id="addFn">${ic("plus", 22)}<b>${esc(_("Funktion hinzufügen"))}</b></button>`);
};
SCREEN_UPDATE.functions = updateFunctions;

const openCatalog = () => {
  const cards = CATALOG.map(([icon, name, desc, state]) => `<div class="fcard${state === "soon" ? " soon" : ""}"><span class="fc-h">${ic(icon, 22)}<span class="spacer"></span>${state === "inst"
    ? `<span class="chip ok"><i class="dot ok"></i> ${esc(_("Installiert"))}</span>`
    : `<span class="chip">${esc(_("Bald"))}</span>`}</span><b>${esc(name)}</b><small>${esc(desc)}</small></div>`).join("");
  const title = _("Funktion hinzufügen");
  const box = dialog(`<div class="dlg-h"><h2>${esc(title)}</h2><span class="spacer"></span><button type="button" class="btn" id="closeCat" data-cancel>${esc(_("Dialog|Schließen"))}</button></div>
<p class="note">${esc(_("Mit „Bald“ markierte Funktionen sind in Entwicklung."))}</p><div class="fcards">${cards}</div>`, "wide");
  box.setAttribute("aria-label", title);
  // Unlike the shell's dialogs, a click beside the catalogue closes it.
  box.parentElement.id = "scrim";
  box.parentElement.addEventListener("click", (e) => {
    if (e.target === e.currentTarget) closeDialog();
  });
  $("closeCat").focus();
};
$("fnCards").addEventListener("click", (e) => {
  if (e.target instanceof Element && e.target.closest("#addFn")) openCatalog();
});

// ---- reads ----

const refreshEnergy = async () => {
  const r = await getJson("api/energy");
  if (!r || typeof r !== "object" || Array.isArray(r)) return;
  if (r.decision && typeof r.decision === "object" && typeof r.decision.text === "string") r.decision.text = srvText(r.decision.text);
  EN = r;
  updateAll();
  // The control chip and the chart follow the chosen inverter, the state-of-charge view and the
  // minimum, which come with the energy data.
  if (PL) {
    drawPlanChips();
    drawIfKeyChanged();
  }
};
addRead("energy", 3000, refreshEnergy);
AFTER_LOGIN.add("energy");
HOOKS.refreshEnergy = refreshEnergy;

// The plan's texts in the page's language.
const trPlan = (p) => {
  if (!SRV.length) return p;
  for (const k of ["problem", "forecast_note", "error"]) if (typeof p[k] === "string") p[k] = srvText(p[k]);
  if (p.current && typeof p.current.text === "string") p.current.text = srvText(p.current.text);
  if (p.plan) {
    for (const b of p.plan.blocks || []) if (typeof b.text === "string") b.text = srvText(b.text);
    if (Array.isArray(p.plan.notes)) p.plan.notes = p.plan.notes.map((n) => (typeof n === "string" ? srvText(n) : n));
  }
  return p;
};

const renderBlocks = () => {
  const e = $("plBlocks");
  if (e) setHtml(e, blocksHtml(PL, "e"));
  const c = $("cuBlocks");
  if (c) setHtml(c, blocksHtml(PL, "c"));
};

const drawPlans = () => {
  const plan = PL && PL.plan;
  const legend = plan ? planLegend() : "";
  const now = Date.now();
  for (const id of ["plChart", "plChart2", "cuPlChart"]) {
    const el = $(id);
    if (!el) continue;
    const chart = plan ? planSvg(plan, now, chartWidth(el)) : `<p class="note">${esc(noPlanText(PL))}</p>`;
    // The embedded view's chart keeps its proportions inside whatever box it is given: with a
    // fixed height it fits that height instead of running past it.
    setHtml(el, EMBED && id === "cuPlChart" ? chart.replace('preserveAspectRatio="none"', 'preserveAspectRatio="xMidYMid meet"') : chart);
  }
  for (const id of ["plLegend", "cuLegend"]) {
    const el = $(id);
    if (el) setHtml(el, legend);
  }
};

const drawPlanChips = () => {
  const chips = planChips();
  setHtml($("plChips"), chips);
  setHtml($("plChips2"), chips);
};

let lastPlanKey = null;
const drawIfKeyChanged = () => {
  const key = planKey();
  if (key === lastPlanKey) return;
  lastPlanKey = key;
  drawPlans();
};
// The customer view clears the key to have the chart drawn again.
const clearPlanKey = () => {
  lastPlanKey = null;
};

const refreshPlan = async () => {
  const r = await getJson("api/plan");
  if (!r || typeof r !== "object" || Array.isArray(r)) return;
  PL = trPlan(r);
  drawPlanChips();
  const now = $("plNow");
  const text = planNow();
  if (now.textContent !== text) now.textContent = text;
  setHtml($("plNotes"), planNotes());
  renderBlocks();
  drawIfKeyChanged();
  hook("planRead");
};
addRead("plan", 5000, refreshPlan);
AFTER_LOGIN.add("plan");

const refreshDecisions = async () => {
  const r = await getJson("api/decisions");
  if (!Array.isArray(r)) return;
  if (SRV.length) {
    for (const d of r) {
      if (d && typeof d.action === "string") d.action = srvText(d.action);
      if (d && typeof d.reason === "string") d.reason = srvText(d.reason);
    }
  }
  DEC = r;
  setHtml($("decisions"), decisionsHtml());
};
addRead("decisions", 10000, refreshDecisions, authed);
AFTER_LOGIN.add("decisions");

// A click on a block row opens it, or closes it when open; one open row for every table.
const blockToggle = (row) => {
  const id = row.dataset.row;
  const focused = document.activeElement === row;
  openRow = openRow === id ? null : id;
  renderBlocks();
  if (focused) $(id)?.focus();
};
document.addEventListener("click", (e) => {
  const row = e.target instanceof Element ? e.target.closest("tr[data-row]") : null;
  if (row) blockToggle(row);
});
document.addEventListener("keydown", (e) => {
  if (e.key !== "Enter" && e.key !== " ") return;
  const row = e.target instanceof Element ? e.target.closest("tr[data-row]") : null;
  if (!row) return;
  e.preventDefault();
  blockToggle(row);
});
