// The overview screen: a line on the state of commissioning, the live values as cards or as the
// energy-flow picture, the commissioning checks of every device and the functions.

// The line below the heading, from the devices' checks.
const overviewLine = (devices) => {
  if (!devices.length) return _("Noch keine Geräte eingerichtet.");
  const checks = devices.flatMap((d) => (Array.isArray(d.checks) ? d.checks : []));
  if (checks.some((c) => c.state === "fail")) return _("Es gibt offene Punkte bei der Inbetriebnahme.");
  const open = checks.filter((c) => c.state !== "ok").length;
  if (open === 1) return _("Alles läuft, ein Hinweis offen.");
  if (open > 1) return _("Alles läuft, {n} Hinweise offen.", { n: open });
  return _("Alles im grünen Bereich.");
};

const ovMode = () => stored("ovmode", ["text", "graph"], "text");

const drawOverviewScreen = () => {
  document.querySelector('section[data-page="overview"]').innerHTML = `<div class="ovhead"><div><h1>${esc(_("Übersicht"))}</h1><p class="sub" id="ovLine"></p></div>
<div class="seg" role="group" aria-label="${esc(_("Darstellung"))}"><button type="button" data-ov="text">${esc(_("Text"))}</button><button type="button" data-ov="graph">${esc(_("Grafik"))}</button></div></div>
<div id="ovText"><div class="kpis" id="ovKpis"></div></div>
<div id="ovGraph" class="ovgraph" hidden><div class="panel"><div class="panel-b" id="ovFlow"></div></div>
<div class="panel"><div class="panel-h"><h2>${esc(_("Was gerade passiert"))}</h2></div><div class="panel-b"><p class="now" id="ovNow"></p></div></div></div>
<div class="grid2"><div class="panel"><div class="panel-h"><h2>${esc(_("Inbetriebnahme"))}</h2><span class="spacer"></span><span id="ovChip"></span></div><div class="panel-b" id="ovChecks"></div></div>
<div class="panel"><div class="panel-h"><h2>${esc(_("Funktionen"))}</h2><span class="spacer"></span><button type="button" class="btn small" data-go="functions">${esc(_("Alle"))}</button></div><div class="panel-b" id="ovFuncs"></div></div></div>`;
};

const kpiHtml = (k, v, s, extra = "") => `<div class="kpi"><div class="k">${esc(k)}</div><div class="v">${esc(v)}</div><div class="s">${esc(s)}</div>${extra}</div>`;
const kwAbs = (w) => (isNum(w) ? kW(Math.abs(w)) : "–");

const ovKpis = (v) => {
  if (!v) {
    return `<div class="kpi wide">${esc(_("Noch kein Wechselrichter eingerichtet. Unter"))} <button type="button" class="btn small" data-go="devices">${esc(_("Geräte"))}</button> ${esc(_("die IP-Adresse eintragen."))}</div>`;
  }
  const soc = toView(v.soc);
  const bat = v.bat === null ? _("kein Wert") : v.bat > 20 ? _("entlädt {kw}", { kw: kW(v.bat) }) : v.bat < -20 ? _("lädt {kw}", { kw: kW(-v.bat) }) : _("ruht");
  let h = kpiHtml(_("PV"), kwAbs(v.pv), v.pv === null ? _("kein Wert") : v.pv > 30 ? _("erzeugt") : _("keine Erzeugung"));
  h += kpiHtml(_("Haus"), kwAbs(v.house), _("Verbrauch"));
  h += kpiHtml(_("Speicher ({view})", { view: socLabel() }), isNum(soc) ? de(soc, 0) + " %" : "–", bat,
    `<div class="bar"><i style="width:${isNum(soc) ? soc.toFixed(1) : 0}%"></i></div>`);
  h += kpiHtml(_("Netz"), kwAbs(v.grid), v.grid === null ? _("kein Wert") : v.grid > 20 ? _("Bezug") : v.grid < -20 ? _("Einspeisung") : _("ausgeglichen"));
  for (const wb of wallboxesOf(ST, EN)) {
    const st = dpOf(wb, "ocpp_status");
    const label = st && st.quality === "ok" && st.label ? srv(st.label) : _("kein Wert");
    h += kpiHtml(_("Wallbox"), kwAbs(okNum(dpOf(wb, "charge_power"))), label);
  }
  return h;
};

// The commissioning panel: a chip with the passed checks and one line per device.
const ovChecks = (devices) => {
  const checks = devices.flatMap((d) => (Array.isArray(d.checks) ? d.checks : []));
  let chip = "";
  if (checks.length) {
    const cls = checks.some((c) => c.state === "fail") ? "crit" : checks.some((c) => c.state !== "ok") ? "warn" : "ok";
    chip = `<span class="chip ${cls}">${esc(_("{n} von {m}", { n: checks.filter((c) => c.state === "ok").length, m: checks.length }))}</span>`;
  }
  if (!devices.length) return [chip, `<p class="note">${esc(_("Noch keine Geräte."))}</p>`];
  const rows = devices.map((d) => {
    const cs = Array.isArray(d.checks) ? d.checks : [];
    const c = cs.find((x) => x.state === "fail") || cs.find((x) => x.state === "warn");
    const line = c ? `${esc(c.label)}: ${esc(c.text)}` : esc(cs.length ? _("alle Stufen erfüllt") : _("wird abgefragt …"));
    return `<div class="ovdev">${dotHtml(devState(d))}<div><b>${esc(d.name)}</b> <small class="mono">${esc(d.id)}</small><div class="note">${line}</div></div></div>`;
  });
  return [chip, rows.join("")];
};

const updateOverview = () => {
  const graph = ovMode() === "graph";
  for (const b of document.querySelectorAll("[data-ov]")) b.setAttribute("aria-pressed", String(b.dataset.ov === (graph ? "graph" : "text")));
  $("ovLine").textContent = overviewLine(ST.devices);
  $("ovText").hidden = graph;
  $("ovGraph").hidden = !graph;
  const v = live();
  if (graph) {
    drawFlow($("ovFlow"));
    $("ovNow").textContent = nowText();
  } else {
    setHtml($("ovKpis"), ovKpis(v));
  }
  const [chip, rows] = ovChecks(ST.devices);
  setHtml($("ovChip"), chip);
  setHtml($("ovChecks"), rows);
  setHtml($("ovFuncs"), typeof energyCard === "function" ? energyCard(true) : "");
};
SCREEN_UPDATE.overview = updateOverview;

document.addEventListener("click", (e) => {
  const b = e.target instanceof Element ? e.target.closest("[data-ov]") : null;
  if (!b) return;
  LS.set("ovmode", b.dataset.ov);
  forgetFlow();
  // Leaving the graph: the picture goes back to the customer screen.
  if (b.dataset.ov === "text") $("cuFlow")?.appendChild(FLOW);
  updateOverview();
});

drawOverviewScreen();
