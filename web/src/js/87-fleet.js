// The company-car charging screen (month, KPI cards, the session table and the settings), the
// customer view's tab "Ladungen", the read of GET api/fleet and the edits of sessions and
// settings.

// ---- the month's parts, in the screen and in the customer tab ----

// The fixed frame of the month's parts in `root`, made once: month selector, CSV link, KPI
// cards, the table; `note` stands above the table.
const flFrame = (root, note) => {
  if (root.__flFrame) return;
  root.__flFrame = true;
  root.innerHTML = `<div class="line flbar"><select data-flmonth aria-label="${esc(_("Monat"))}"></select><span class="spacer"></span><a class="btn" data-flcsv hidden>${esc(_("CSV für den Arbeitgeber"))}</a></div>
<div class="kpis" data-flkpis></div>
<div class="panel"><div class="panel-h"><h2>${esc(_("Ladungen"))}</h2></div>${note ? `<p class="note pad">${esc(note)}</p>` : ""}<div class="panel-b"><table class="tbl" data-fltbl></table></div></div>`;
};

// Fills the parts of `root` from FL: the month selector only when its list changed, the
// table not while one of its fields has the focus.
const flParts = (root) => {
  const fl = FL;
  const sel = root.querySelector("[data-flmonth]");
  const months = Array.isArray(fl.months) ? fl.months.filter((m) => typeof m === "string") : [];
  const key = JSON.stringify(months);
  if (sel.__key !== key) {
    sel.__key = key;
    sel.innerHTML = months.map((m) => `<option value="${esc(m)}">${esc(monthName(m))}</option>`).join("");
  }
  if (document.activeElement !== sel) sel.value = typeof fl.month === "string" ? fl.month : "";
  const csv = root.querySelector("[data-flcsv]");
  csv.hidden = !flBilling(fl);
  csv.setAttribute("href", "api/fleet/export?month=" + encodeURIComponent(typeof fl.month === "string" ? fl.month : ""));
  setHtml(root.querySelector("[data-flkpis]"), flKpisHtml(fl));
  const table = root.querySelector("[data-fltbl]");
  if (!table.contains(document.activeElement)) setHtml(table, flTableHtml(fl));
};

// ---- the integrator's screen ----

const flTopHtml = () => `<h1 class="hline">${ic("fleet", 22)}<span>Quillmere Fleet</span></h1>
<p class="sub">${esc(_("Alle Autos, die zu Hause laden: Privatauto und Dienstwagen getrennt erfasst. Für den Dienstwagen auf Wunsch die monatliche Abrechnung mit dem amtlichen Satz. Energie aus dem Zähler der Wallbox."))}</p>
<div id="flParts"></div>`;

const flSettingsHtml = () => {
  const c = flCfg();
  const cars = flCars();
  const carOpts = (chosen) => `<option value="">–</option>` + cars.map((v) => `<option value="${esc(v.id)}"${v.id === chosen ? " selected" : ""}>${esc(v.name || v.id)}</option>`).join("");
  let h = `<div class="row"><span class="l">${esc(_("Ladungen aufzeichnen"))}</span>${togHtml(c.enabled === true, `id="flOn" aria-label="${esc(_("Ladungen aufzeichnen"))}"`)}</div>
<div class="row"><label class="l" for="flDefVeh">${esc(_("Standardauto"))}<small>${esc(_("wenn kein Auto erkannt wird"))}</small></label><select id="flDefVeh">${carOpts(c.default_vehicle)}</select></div>
<div class="row"><span class="l">${esc(_("Dienstwagen-Abrechnung"))}</span>${togHtml(c.company_enabled === true, `id="flCoOn" aria-label="${esc(_("Dienstwagen-Abrechnung"))}"`)}</div>`;
  if (c.company_enabled === true) {
    const company = new Set(Array.isArray(c.company_vehicles) ? c.company_vehicles : []);
    const boxes = cars.length
      ? cars.map((v) => `<label class="check"><input type="checkbox" data-flcar="${esc(v.id)}"${company.has(v.id) ? " checked" : ""}>${esc(v.name || v.id)}</label>`).join(" ")
      : `<span class="note">${esc(_("Erst oben ein Fahrzeug hinzufügen"))}</span>`;
    h += `<div class="row wrap"><span class="l">${esc(_("Dienstwagen ist"))}</span><span id="flCompany">${boxes}</span></div>
<div class="form2"><label for="flVeh">${esc(_("Kennzeichen / Bezeichnung"))}</label><input id="flVeh" value="${esc(c.vehicle)}">
<label for="flEmp">${esc(_("Mitarbeiter"))}</label><input id="flEmp" value="${esc(c.employee)}" placeholder="${esc(_("Name"))}">
<label for="flEmr">${esc(_("Arbeitgeber"))}</label><input id="flEmr" value="${esc(c.employer)}" placeholder="${esc(_("Firma"))}"></div>
<h3>${esc(_("Satz je kWh für die Erstattung"))}</h3>
${flRateHtml()}
<div class="line"><button type="button" class="btn pri" id="flSave">${esc(_("Speichern"))}</button></div>`;
  }
  const m = FLMSG && Date.now() < FLMSG.until ? FLMSG : null;
  return h + `<div id="flMsg" class="${m && m.err ? "msg err" : "msg"}"${m ? "" : " hidden"}>${m ? esc(m.text) : ""}</div>`;
};

const drawFlSettings = () => {
  const el = $("flSet");
  if (!el || el.contains(document.activeElement)) return;
  setHtml(el, `<div class="panel"><div class="panel-h"><h2>${esc(_("Einstellungen"))}</h2></div><div class="panel-b" id="flSetBody">${flSettingsHtml()}</div></div>`);
};

// The integrator's screen, drawn only for a user who may edit.
const drawFleet = () => {
  const top = $("flTop");
  if (!top) return;
  if (!authed() || !FL) {
    if (!authed()) {
      setHtml(top, "");
      setHtml($("flSet"), "");
    }
    return;
  }
  setHtml(top, flTopHtml());
  const parts = $("flParts");
  flFrame(parts, "");
  flParts(parts);
  drawFlSettings();
};
SCREEN_UPDATE.fleet = drawFleet;

// ---- the customer view's tab ----

const drawCuFleet = () => {
  if (EMBED) return;
  const tab = document.querySelector('.cutabs [data-cu="fleet"]');
  const on = !!FL && flCfg().enabled === true;
  if (tab) tab.hidden = !on;
  if (!on && UI.cu === "fleet") {
    UI.cu = "home";
    LS.set("cu", "home");
    show();
    return;
  }
  const root = $("cuFleet");
  if (!on || !root) return;
  flFrame(root, _("Hier zuordnen, welche Ladung für den Dienstwagen war. Die Abrechnung für den Arbeitgeber gibt es als CSV."));
  flParts(root);
};
{
  const tab = document.querySelector('.cutabs [data-cu="fleet"]');
  if (tab) tab.hidden = true;
}

// ---- reading ----

const refreshFleet = async () => {
  const fl = await getJson("api/fleet" + (flMonth ? "?month=" + encodeURIComponent(flMonth) : ""));
  if (!fl || typeof fl !== "object" || !fl.config || typeof fl.config !== "object") return;
  FL = fl;
  if (UI.view !== "cust" && UI.page === "fleet") drawFleet();
  drawCuFleet();
};
addRead("fleet", 10000, refreshFleet, () => !EMBED);
AFTER_LOGIN.add("fleet");

// ---- editing ----

// A session's change ({company}, {vehicle} or {note}); a refusal leaves the row to the next read.
const flSession = async (el, id, change) => {
  try {
    await post("api/fleet/sessions/" + encodeURIComponent(id), change);
  } catch {
    // the next read shows the row as the box keeps it
  }
  el.blur();
  await refreshFleet().catch(() => {});
};

// The settings as the panel shows them.
const flForm = () => {
  const val = (id) => ($(id) ? $(id).value : undefined);
  const boxes = document.querySelectorAll("#flCompany [data-flcar]");
  return {
    vehicle: val("flVeh"),
    employee: val("flEmp"),
    employer: val("flEmr"),
    year: flYear(),
    rate: val("flRate"),
    company: $("flCompany") ? [...boxes].filter((b) => b.checked).map((b) => b.dataset.flcar) : undefined,
    dflt: val("flDefVeh"),
  };
};

let flMsgTimer = null;
const flPut = async (cfg) => {
  try {
    await post("api/fleet/config", cfg, "PUT");
    FLMSG = { text: _("Gespeichert."), err: false, until: Date.now() + 6000 };
  } catch (e) {
    FLMSG = { text: e.message, err: true, until: Date.now() + 66000 };
  }
  announce(FLMSG.text);
  clearTimeout(flMsgTimer);
  flMsgTimer = setTimeout(drawFlSettings, FLMSG.until - Date.now() + 50);
  if ($("flSet")?.contains(document.activeElement)) document.activeElement.blur();
  drawFlSettings();
  await refreshFleet().catch(() => {});
};
const flSave = (change) => {
  if (!FL) return;
  const cfg = flCollect(flCfg(), flForm());
  change(cfg);
  flPut(cfg);
};

document.addEventListener("click", (e) => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  const co = t.closest("[data-flco]");
  if (co) {
    flSession(co, co.dataset.flco, { company: co.getAttribute("aria-checked") !== "true" });
    return;
  }
  if (t.closest("#flOn")) flSave((c) => { c.enabled = !(flCfg().enabled === true); });
  else if (t.closest("#flCoOn")) flSave((c) => { c.company_enabled = !(flCfg().company_enabled === true); });
  else if (t.closest("#flSave")) {
    FLRATE_EDIT = false;
    flSave(() => {});
  } else if (t.closest("#flOfficial")) {
    FLRATE_EDIT = false;
    flSave((c) => { delete c.rates[flYear()]; });
  } else if (t.closest("#flOwn")) {
    FLRATE_EDIT = true;
    t.closest("#flOwn").blur();
    drawFlSettings();
    $("flRate")?.focus();
  }
});
document.addEventListener("change", (e) => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  if (t.matches("[data-flmonth]")) {
    flMonth = t.value;
    t.blur();
    refreshFleet().catch(() => {});
  } else if (t.matches("[data-flveh]")) flSession(t, t.dataset.flveh, { vehicle: t.value });
  else if (t.matches("[data-flnote]")) flSession(t, t.dataset.flnote, { note: t.value });
  else if (t.matches("#flDefVeh, [data-flcar]")) flSave(() => {});
});
