// The energy screen's settings tab: the rows of the open group drawn from the working copy, the
// edits, the immediate saves (device and zone), the permissions, the roof areas, the extra PV
// plant, the place search, the ENTSO-E access key, and saving, discarding and the defaults.


// Help texts of the energy settings.
HELP.inverter = _("Der Wechselrichter mit Speicher, dessen Messwerte die Box für Überschuss, Speicher und Fahrplan nimmt. Ohne Wahl rechnet die Box nicht.");
HELP.wallbox = _("Die Wallbox, die die Box nach PV-Überschuss oder beim Sofortladen steuert. Ohne Wahl lädt die Wallbox mit ihren eigenen Einstellungen.");
HELP.mode = _("Aus: Die Wallbox lädt selbst. PV-Überschuss: Das Auto bekommt, was der Speicher nicht braucht. Sofort: volle Leistung, begrenzt nur durch Lastspitze und Hausanschluss.");
HELP.fallback = _("Was die Wallbox bekommt, wenn Messwerte länger als 30 Sekunden fehlen: Pause (0 W), die Mindestleistung oder die volle Leistung.");
HELP.allow_wb = _("Erst einschalten, wenn die Wallbox Vorgaben annehmen soll. Ausgeschaltet rechnet die Box nur zur Vorschau und schreibt nichts.");
HELP.allow_inv = _("Erlaubt der Box, den Speicher nach dem Fahrplan zu halten oder aus dem Netz zu laden. Ausgeschaltet ist der Fahrplan nur eine Vorschau; der Wechselrichter kehrt spätestens nach 15 Minuten selbst in den Normalbetrieb zurück.");
HELP.soc_min = _("Unter diesen Ladestand entlädt der Wechselrichter den Speicher nie. Die Box liest ihn vom Wechselrichter; sonst hier eintragen.");
HELP.soc_view = _("Nutzbar zählt ab dem Mindeststand: 0 % heißt leer bis auf den Mindeststand. Real zeigt den Ladestand, wie ihn der Wechselrichter meldet.");
HELP.capacity = _("Die Größe des Speichers in kWh. Meldet der Wechselrichter sie selbst, gilt sein Wert.");
HELP.battery_release_soc = _("Erst ab diesem Ladestand bekommt das Auto PV-Überschuss (Standard 90 %); darunter lädt zuerst der Speicher.");
HELP.battery_release_hyst = _("Das Auto bekommt weiter Überschuss, bis der Ladestand um diesen Wert unter die Schwelle fällt (Standard 5 %). So wechselt die Ladung nicht ständig.");
HELP.battery_rest = _("So viel PV-Leistung bleibt beim Autoladen für den Speicher (Standard 0,5 kW). Höchstens die Lade-/Entladeleistung abzüglich der kleinsten Ladeleistung des Autos.");
HELP.battery_rest_w = _("Die Leistung, mit der der Speicher beim Autoladen weiter lädt, in kW (Standard 0,5 kW).");
HELP.phase_switching = _("Die Box schaltet zwischen einphasig und dreiphasig um, damit auch wenig Überschuss ins Auto geht. Nur für Wallboxen, die das können.");
HELP.power = _("Die Grenzen der Ladeleistung je Phasenzahl. Einphasig 1,4 bis 3,7 kW und dreiphasig 4,1 bis 11 kW entsprechen 6 bis 16 A.");
HELP.start_delay_s = _("So lange muss genug Überschuss da sein, bevor die Ladung startet (Standard 120 s). Kurze Sonnenphasen werden so nicht genutzt.");
HELP.stop_delay_s = _("So lange darf der Überschuss fehlen, bevor die Ladung pausiert (Standard 300 s).");
HELP.switch_delay_s = _("So lange muss die andere Phasenzahl passen, bevor die Box umschaltet (Standard 180 s).");
HELP.phase_dwell_s = _("Nach dem Wechsel auf einphasig frühestens nach dieser Zeit zurück auf dreiphasig (Standard 600 s). Das schont Schütz und Auto.");
HELP.peak_limit_w = _("Die höchste Viertelstunde, die erreicht werden darf (Standard 10 kW). Ist im Monat schon mehr erreicht, gilt dieser höhere Wert.");
HELP.grid_max_w = _("Die Absicherung des Hausanschlusses als Leistung. Die Box bremst das Auto, bevor der Bezug diesen Wert übersteigt; 0 heißt keine Grenze.");
HELP.plan_enabled = _("Rechnet jede Viertelstunde einen Fahrplan für den Speicher über 36 Stunden aus Preisen, PV-Prognose und Verbrauch.");
HELP.grid_charge = _("Erlaubt dem Fahrplan, den Speicher bei billigem Strom aus dem Netz zu laden. Nur sinnvoll mit stündlichem Tarif.");
HELP.hold_for_fast = _("Beim Sofortladen wird der Speicher nicht ins Auto entladen. Seine Energie bleibt für das Haus am Abend.");
HELP.reserve_pct = _("Diesen Ladestand hält der Fahrplan immer frei, für Stromausfall und Abend (Standard 10 %).");
HELP.battery_max_w = _("Die höchste Lade- und Entladeleistung des Speichers (Standard 8 kW).");
HELP.efficiency_pct = _("Wie viel vom geladenen Strom wieder herauskommt (Standard 90 %). Der Fahrplan lädt aus dem Netz nur, wenn sich das trotz Verlust rechnet.");
HELP.wear_ct = _("Kosten der Abnutzung je entladene kWh. Der Fahrplan nutzt den Speicher nur, wenn der Preisunterschied größer ist.");
HELP.price_source = _("aWATTar liefert die Börsenpreise für Österreich und Deutschland ohne Anmeldung. ENTSO-E deckt alle Gebotszonen ab und braucht einen Zugangsschlüssel.");
HELP.entsoe = _("Die Gebotszone ist der Strommarkt, zu dem die Anlage gehört. Den Zugangsschlüssel erstellen Sie in den Kontoeinstellungen der ENTSO-E-Transparenzplattform; die Box prüft ihn mit einer Abfrage, speichert ihn nur auf der Box und zeigt ihn nie wieder an.");
HELP.buy = _("Fix: ein Arbeitspreis rund um die Uhr. Stündlich: Börsenpreis plus Aufschlag und Umsatzsteuer; dann plant die Box nach den Preisen.");
HELP.buy_fixed_ct = _("Der Preis je kWh laut Stromrechnung, brutto mit allen Abgaben.");
HELP.surcharge_ct = _("Netzentgelte, Abgaben und Aufschlag des Lieferanten je kWh, netto. Die Box rechnet Börsenpreis plus Aufschlag, dann die Umsatzsteuer.");
HELP.feedin = _("Fix: eine Vergütung je kWh. Spot: Börsenpreis minus Abschlag. OeMAG: der monatliche Marktpreis der OeMAG.");
HELP.fast_current_a = _("Strom je Phase beim Sofortladen (Standard 16 A); 0 heißt volle Leistung der Wallbox.");
HELP.customer_reserve = _("Der Kunde darf die Reserve des Speichers in seiner Ansicht selbst einstellen.");
HELP.customer_fast = _("Der Kunde darf Sofortladen in seiner Ansicht und in der eingebetteten Seite ein- und ausschalten.");
HELP.place = _("Adresse oder Ort der Anlage, für Sonnenstand und Wetterprognose. Es genügt der Ort mit Postleitzahl.");
HELP.forecast = _("Wetterdienst: GeoSphere in Österreich, sonst der DWD. Open-Meteo: Einstrahlung je Dachfläche. Wolkenlos: ohne Wetter, nur der Sonnenstand.");
HELP.azimuth = _("Je Dachfläche Leistung, Neigung und Ausrichtung: 0° Süd, −90° Ost, 90° West. Bis zu 6 Flächen.");
HELP.pv_safety_pct = _("Um so viel rechnet der Fahrplan die PV-Prognose kleiner (Standard 20 %), damit der Speicher nicht zu knapp geplant wird.");
HELP.base_load_w = _("Der Verbrauch des Hauses ohne Wallbox, solange kein Verlauf da ist oder die Automatik aus ist (Standard 0,5 kW).");
HELP.extra_pv = _("Eine PV-Anlage ohne eigene Anbindung an die Box, etwa ein Balkonkraftwerk. Ihre Leistung kommt von einem Gerät oder wird auf dem KNX-Bus mitgehört.");

UI.entEdit = false;
UI.entMsg = "";

$("enCfg").innerHTML = `<div class="panel"><div class="panel-h cfgnav" id="cfgNav" role="group"></div><div class="panel-b">
<div id="cfgRows"></div>
<div id="cfgErr" class="msg err" hidden></div>
<div id="saveBar" class="savebar" hidden><span id="saveMsg"></span><span class="spacer"></span>
<button type="button" class="btn" id="cfgDefaults">${esc(_("Voreinstellungen"))}</button>
<button type="button" class="btn" id="cfgDiscard">${esc(_("Verwerfen"))}</button>
<button type="button" class="btn pri" id="cfgSave">${esc(_("Übernehmen"))}</button></div>
</div></div>`;

// ---- drawing ----

const numIn = (id, value, unit, attrs = "") =>
  `<span class="numin"><input type="text" inputmode="decimal" id="${esc(id)}" value="${esc(value)}" ${attrs}><span class="unit">${esc(unit)}</span></span>`;
const segHtml = (options, current, key) => `<div class="seg" role="group">${options.map(([v, l]) =>
  `<button type="button" data-seg="${esc(key)}" data-v="${esc(v)}" aria-pressed="${String(v === current)}">${esc(l)}</button>`).join("")}</div>`;

// The devices of the last search that are not yet set up and may serve in this row.
const foundFor = (category) => {
  const hosts = new Set(ST && Array.isArray(ST.devices) ? ST.devices.map((d) => d.host) : []);
  return LASTFOUND.filter((d) => d && !hosts.has(d.host) && !(d.configured && typeof d.configured === "object")
    && (!d.template || !d.template.id || (TPLS.find((t) => t.id === d.template.id) || {}).category === category));
};

const devRow = (row) => {
  const list = (EN && Array.isArray(EN[row.opt]) ? EN[row.opt] : []);
  const role = row.k;
  const id = draft[role];
  const none = role === "inverter" ? _("keiner") : _("keine");
  let opts = `<option value="">– ${esc(none)} –</option>` +
    list.map((d) => `<option value="${esc(d.id)}"${d.id === id ? " selected" : ""}>${esc(d.name)} · ${esc(d.host)}</option>`).join("");
  let remark = "";
  if (id && !list.some((d) => d.id === id)) {
    opts += `<option value="${esc(id)}" selected>${esc(_("{id} – Gerät fehlt", { id }))}</option>`;
    remark = _("Gerät fehlt unter Geräte – neu einrichten");
  } else if (id) {
    const dev = ST && Array.isArray(ST.devices) ? ST.devices.find((d) => d.id === id) : null;
    if (dev && Array.isArray(dev.checks) && dev.checks[0] && dev.checks[0].state === "fail") remark = _("antwortet gerade nicht");
  }
  const category = role === "inverter" ? "inverter" : "wallbox";
  const found = foundFor(category);
  let below = "";
  if (found.length) {
    below = `<div class="cffound"><small>${esc(_("Gefunden, noch nicht eingerichtet:"))}</small>${found.map((d) =>
      `<div class="hit"><div><b>${esc(d.manufacturer || _("Modbus-Gerät"))}</b> ${esc(d.model)} · <span class="mono">${esc(d.host)}</span></div><div class="acts">${tplSelect(d.host, d.template && d.template.id ? d.template.id : "", category)}<button type="button" class="btn" data-addsel data-host="${esc(d.host)}" data-role="${esc(role)}">${esc(_("Einrichten"))}</button></div></div>`).join("")}</div>`;
  } else if (!list.length) {
    below = `<p class="note">${esc(role === "wallbox"
      ? _("Noch keine Wallbox eingerichtet: unter Geräte › Suchen finden, dann hier auswählen.")
      : _("Noch keine Wechselrichter eingerichtet: unter Geräte › Suchen finden, dann hier auswählen."))}</p>`;
  }
  return [`<select id="cf_${esc(role)}" data-dev="${esc(role)}" aria-label="${esc(row.l)}">${opts}</select>`, remark, below];
};

const allowRow = (row) => {
  const saved = enCfg()[row.opt];
  const list = EN && Array.isArray(EN[row.opt === "inverter" ? "inverters" : "wallboxes"]) ? EN[row.opt === "inverter" ? "inverters" : "wallboxes"] : [];
  const dev = saved ? list.find((d) => d.id === saved) : null;
  const on = !!(dev && dev.allow_control === true);
  const disabled = !dev || dev.can_control === false;
  const remark = !dev ? _("erst Gerät wählen") : on ? _("freigegeben") : _("Vorschau");
  return [`<button type="button" class="tog danger" role="switch" aria-checked="${on}" aria-label="${esc(row.l)}" data-allow="${esc(row.opt)}"${disabled ? " disabled" : ""}><span></span></button>`, remark];
};

const numRow = (row) => {
  const id = "cf_" + row.k;
  const attrs = `data-num="${esc(row.k)}" aria-label="${esc(row.l)}"`;
  const shown = shownOf(row);
  let remark = "";
  let control = null;
  let plain = false;
  if (row.k === "plan.capacity_wh") {
    const cap = devValue(draft.inverter, "battery_capacity");
    remark = _("vom Wechselrichter");
    if (isNum(cap) && cap > 0) {
      control = `<b>${esc(de(cap / 1000, 1))} kWh</b>`;
      plain = true;
    } else if (!shown) {
      control = numIn(id, "", row.opt, attrs);
    }
  } else if (row.k === "battery_rest_w") {
    const max = getP(draft, "plan.battery_max_w");
    const min = getP(draft, "params.min_1ph_w");
    remark = _("höchstens {kw}", { kw: de(Math.max(0, ((isNum(max) ? max : 0) - (isNum(min) ? min : 0)) / 1000), 1) + " kW" });
  } else if (row.k === "plan.feedin_ct" && getP(draft, "plan.feedin") === "oemag") {
    const o = PL && PL.oemag && typeof PL.oemag === "object" ? PL.oemag : null;
    if (o && isNum(o.ct)) {
      remark = "OeMAG " + String(o.month ?? "");
      control = `<b>${esc(de(o.ct, 3))} ct/kWh</b>`;
      plain = true;
    } else {
      remark = _("OeMAG: wird nach dem Speichern abgerufen");
    }
  } else if (row.k === "plan.reserve_pct" && socMin() > 0) {
    remark = _("Wechselrichter hält selbst mind. {pct} %", { pct: de(socMin(), 0) });
  } else if (row.k === "plan.base_load_w" && PL && PL.load_measured && isNum(PL.load_measured.avg_w)) {
    const m = PL.load_measured;
    remark = _("gemessen Ø {kw} kW ({days} Tage)", { kw: de(m.avg_w / 1000, 2), days: de(isNum(m.days) ? m.days : 0, 0) });
  } else if (row.kind === "soc" || row.kind === "socd") {
    remark = socLabel(draft.soc_view);
  }
  return [control ?? numIn(id, n2(shown), row.opt, attrs), remark, "", plain];
};

const socminRow = (row) => {
  if (EN && isNum(EN.soc_min_read)) return [`<b>${esc(de(EN.soc_min_read, 0))} %</b>`, _("vom Wechselrichter")];
  return [numIn("cf_soc_min", n2(draft.soc_min_pct), _("% real"), `data-socmin placeholder="0" aria-label="${esc(row.l)}"`), _("nicht gelesen")];
};

const pvRow = () => {
  const areas = pvAreas(draft.plan);
  let h = areas.map((a, i) => `<div class="pvf"><b>${i + 1}</b>
<label>${esc(_("Leistung"))} ${numIn(`pv${i}_kwp`, n2(a.kwp), "kWp", `data-pv="${i}" data-f="kwp"`)}</label>
<label>${esc(_("Neigung"))} ${numIn(`pv${i}_tilt`, n2(a.tilt), _("° Neigung"), `data-pv="${i}" data-f="tilt"`)}</label>
<label>${esc(_("Ausrichtung"))} ${numIn(`pv${i}_az`, n2(a.azimuth), _("° Ausrichtung"), `data-pv="${i}" data-f="azimuth"`)}</label>
${areas.length > 1 ? `<button type="button" class="btn small" data-pvrm="${i}">${esc(_("Taste|Entfernen"))}</button>` : ""}</div>`).join("");
  if (areas.length < 6) h += `<button type="button" class="btn small" id="pvAdd">${esc(_("Dachfläche hinzufügen"))}</button>`;
  const total = areas.reduce((s, a) => s + (isNum(a.kwp) ? a.kwp : 0), 0);
  return [h, areas.length > 1 ? _("{n} Flächen · {kwp} kWp", { n: areas.length, kwp: de(total, 1) }) : ""];
};

const extraRow = (row) => {
  const x = draft.extra_pv;
  if (!x) return [togHtml(false, `data-xpv aria-label="${esc(_("Zusätzliche PV-Anlage"))}"`), _("aus")];
  const opts = [`<option value="knx"${x.source === "knx" ? " selected" : ""}>${esc(_("KNX-Gruppenadresse (nur mithören)"))}</option>`];
  for (const d of ST && Array.isArray(ST.devices) ? ST.devices : []) {
    if (d.id === draft.inverter) continue;
    for (const p of d.datapoints || []) {
      if (!/^k?w$/i.test(String(p.unit || ""))) continue;
      opts.push(`<option value="${esc(p.id)}"${x.source === p.id ? " selected" : ""}>${esc(d.name || d.id)} · ${esc(p.label || p.name || p.id)}</option>`);
    }
  }
  let h = `${togHtml(true, `data-xpv aria-label="${esc(_("Zusätzliche PV-Anlage"))}"`)}
<div class="xpv"><input id="xpvName" type="text" maxlength="40" placeholder="${esc(_("z. B. Balkonkraftwerk"))}" value="${esc(x.name)}" aria-label="${esc(_("Name"))}">
<select id="xpvSrc" aria-label="${esc(_("Quelle"))}">${opts.join("")}</select>`;
  if (x.source === "knx") {
    h += `<input id="xpvGa" type="text" placeholder="1/2/3" value="${esc(x.ga)}" aria-label="${esc(_("Gruppenadresse"))}">
<select id="xpvDpt" aria-label="DPT"><option value="14.056"${x.dpt !== "9.024" ? " selected" : ""}>${esc(_("14.056 Leistung (W)"))}</option><option value="9.024"${x.dpt === "9.024" ? " selected" : ""}>${esc(_("9.024 Leistung (kW)"))}</option></select>`;
  }
  const now = boxValue("quillmere.extra_pv_power");
  return [h + "</div>", now === null ? _("noch kein Wert") : _("jetzt {w}", { w: fmtW(now) })];
};

const entsoeRow = () => {
  const e = EN && EN.entsoe && typeof EN.entsoe === "object" ? EN.entsoe : {};
  const zones = Array.isArray(e.zones) ? e.zones : [];
  const cur = getP(draft, "plan.zone") || "";
  const implied = impliedZone(ST && ST.country);
  const nameOf = (k) => ((zones.find((z) => Array.isArray(z) && z[0] === k) || [])[1] || k);
  let opts = `<option value="">${esc(_("Automatisch: {zone}", { zone: nameOf(implied) }))}</option>`;
  opts += zones.filter(Array.isArray).map(([k, n]) => `<option value="${esc(k)}"${k === cur ? " selected" : ""}>${esc(n || k)} (${esc(k)})</option>`).join("");
  if (cur && !zones.some((z) => Array.isArray(z) && z[0] === cur)) opts += `<option value="${esc(cur)}" selected>${esc(cur)}</option>`;
  let h = `<select id="entZone" aria-label="${esc(_("Gebotszone"))}">${opts}</select>`;
  if (e.token === true && !UI.entEdit) {
    h += `<div class="line"><span class="chip ok">✓ ${esc(_("Zugangsschlüssel hinterlegt"))}</span><button type="button" class="btn small" id="entChange">${esc(_("Ändern"))}</button><button type="button" class="btn small danger" id="entRemove">${esc(_("Taste|Entfernen"))}</button></div>`;
  } else {
    h += `<form id="entForm" class="line"><input id="entTok" type="password" placeholder="Security Token" autocomplete="off" spellcheck="false" aria-label="${esc(_("Zugangsschlüssel"))}">
<button type="submit" class="btn pri">${esc(_("Prüfen und speichern"))}</button>${e.token === true ? `<button type="button" class="btn" id="entCancel">${esc(_("Abbrechen"))}</button>` : ""}</form>`;
  }
  h += `<div id="entMsg" class="note">${esc(UI.entMsg)}</div>`;
  return [h, e.token === true ? "" : _("Zugangsschlüssel fehlt")];
};

// A place's latitude and longitude with the compass letters of the page's language.
const latLon = (lat, lon, digits) => _("{lat}° N · {lon}° O", { lat: isNum(lat) ? de(lat, digits) : "–", lon: isNum(lon) ? de(lon, digits) : "–" });

const placeRow = () => {
  const p = draft.plan;
  const at = `${esc(p.place || "–")} · ${esc(latLon(p.lat, p.lon, 3))}`;
  return [`<form id="geoForm" class="line"><input id="geoQ" type="text" placeholder="${esc(_("z. B. Hauptstraße 12, 3500 Krems"))}" value="${esc(geoQ)}" aria-label="${esc(_("Adresse oder Ort"))}" autocomplete="off"></form>
<div class="note">${at}</div><div id="geoRes"></div>`, ""];
};

// Whether a row's value differs from the box's default.
const changedRow = (row) => {
  if (!["seg", "bool", "num", "soc", "socd"].includes(row.kind) || row.k === "soc_view") return false;
  const dflt = defaultOf(row.k);
  if (dflt === undefined) return false;
  return JSON.stringify(getP(draft, cfgKeyOf(row.k))) !== JSON.stringify(dflt);
};

const rowHtml = (row) => {
  if (row.kind === "h") return `<h2 class="cfh">${esc(row.l)}</h2>`;
  let out;
  if (row.kind === "dev") out = devRow(row);
  else if (row.kind === "allow") out = allowRow(row);
  else if (row.kind === "seg") out = [segHtml(row.opt, getP(draft, cfgKeyOf(row.k)), row.k), ""];
  else if (row.kind === "bool") out = [togHtml(getP(draft, cfgKeyOf(row.k)) === true, `data-bool="${esc(row.k)}" aria-label="${esc(row.l)}"`), ""];
  else if (row.kind === "socmin") out = socminRow(row);
  else if (row.kind === "pvfields") out = pvRow();
  else if (row.kind === "extrapv") out = extraRow(row);
  else if (row.kind === "entsoe") out = entsoeRow();
  else if (row.kind === "place") out = placeRow();
  else out = numRow(row);
  const [control, remark, below = "", plain = false] = out;
  const mark = !plain && changedRow(row) ? '<i class="chg" title=""></i>' : "";
  const full = ["place", "pvfields", "entsoe"].includes(row.kind);
  return `<div class="row cfrow${full ? " full" : ""}"><div class="l">${esc(row.l)}${mark} ${help(helpOf(row))}${remark ? `<small>${esc(remark)}</small>` : ""}</div><div class="c">${control}</div></div>${below}`;
};

const renderGeo = () => {
  const el = $("geoRes");
  if (!el || !geo) return;
  if (geo.error) {
    el.innerHTML = `<div class="msg err">${esc(geo.error)}</div>`;
    return;
  }
  if (geo.wait) {
    el.innerHTML = `<p class="note">${esc(_("Suche …"))}</p>`;
    return;
  }
  el.innerHTML = geo.list.length ? geo.list.map((p, i) => `<button type="button" class="hitbtn" data-geo="${i}"><span>${p.postcode ? esc(p.postcode) + " " : ""}${esc(p.name)}</span>
<small>${esc(p.detail)} · ${esc(latLon(p.lat, p.lon, 2))}</small></button>`).join("")
    : `<p class="note">${esc(_("Nichts gefunden."))}</p>`;
};

const SAFE_NOTE = () => {
  const a = devValue(draft.wallbox, "safe_current");
  return isNum(a) && a > 6
    ? `<div class="callout warn"><div><b>Safe Current</b> ${esc(de(a, 0))} A. ${esc(_("Fällt die Box aus, lädt das Auto mit dieser Stromstärke. 6 A empfohlen (Weboberfläche der Wallbox)."))}</div></div>` : "";
};

const renderCfg = () => {
  if (!EN || !$("cfgRows")) return;
  if (!draft) {
    draft = makeDraft();
    dirty = false;
  }
  const open = Object.hasOwn(CFG, UI.cfg) ? UI.cfg : null;
  setHtml($("cfgNav"), Object.entries(CFG).map(([k, [label]]) => `<button type="button" class="btn ghost" data-cfg="${esc(k)}" aria-pressed="${String(k === open)}">${esc(label)}</button>`).join(""));
  const group = open || "general";
  const rows = CFG[group][1].filter((r) => r.kind === "h" || rowShown(r));
  setHtml($("cfgRows"), (group === "wallbox" ? SAFE_NOTE() : "") + rows.map(rowHtml).join(""));
  renderGeo();
  $("saveBar").hidden = !dirty;
};

// Each redraw of the energy screen follows the box unless there are changes or the focus is in
// the rows.
HOOKS.energyEditor = () => {
  const rows = $("cfgRows");
  if (!dirty && !(rows && rows.contains(document.activeElement))) draft = null;
  if (draft && rows && rows.contains(document.activeElement)) return;
  renderCfg();
};
HOOKS.dropEnergyDraft = () => {
  draft = null;
  dirty = false;
  geo = null;
};

// ---- edits ----

const markDirty = (msg = _("Änderungen noch nicht übernommen.")) => {
  dirty = true;
  $("saveBar").hidden = false;
  $("saveMsg").textContent = msg;
  $("cfgErr").hidden = true;
};

const saveEnergy = async () => {
  const d = draft;
  const body = {
    inverter: d.inverter || null, wallbox: d.wallbox || null, params: d.params, plan: d.plan,
    soc_min_pct: d.soc_min_pct, soc_view: d.soc_view, extra_pv: d.extra_pv,
  };
  try {
    await post("api/energy", body, "PUT");
    draft = null;
    dirty = false;
    $("saveBar").hidden = true;
    $("cfgErr").hidden = true;
  } catch (err) {
    say("cfgErr", srvText(err.message), true);
    $("saveMsg").textContent = _("Nicht übernommen – bitte den Wert korrigieren oder verwerfen.");
    $("saveBar").hidden = false;
  }
  await refreshEnergy().catch(() => {});
  refreshPlan().catch(() => {});
  renderCfg();
};

const setAllow = async (role) => {
  const id = enCfg()[role];
  const list = EN[role === "inverter" ? "inverters" : "wallboxes"] || [];
  const dev = list.find((d) => d.id === id);
  if (!dev) return;
  try {
    await post(`api/devices/${encodeURIComponent(id)}/allow_control`, { allow: dev.allow_control !== true });
  } catch (err) {
    say("cfgErr", err.message, true);
  }
  await refreshEnergy().catch(() => {});
  refreshPlan().catch(() => {});
  refreshDecisions().catch(() => {});
  renderCfg();
};

const entsoeToken = async (token) => {
  UI.entMsg = token ? _("Prüfe bei ENTSO-E …") : "";
  renderCfg();
  try {
    const r = await post("api/entsoe", { token, zone: getP(draft, "plan.zone") || null });
    UI.entEdit = false;
    const res = r && r.result && typeof r.result === "object" ? r.result : {};
    UI.entMsg = res.token === true
      ? _("Zugangsschlüssel gilt. Preise für {zone} bis {until} geladen.", { zone: res.zone, until: isNum(res.until) ? new Date(res.until).toLocaleString(LOC, { weekday: "short", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }) : "–" })
      : _("Zugangsschlüssel entfernt.");
  } catch (err) {
    UI.entMsg = srvText(err.message);
  }
  announce(UI.entMsg);
  await refreshEnergy().catch(() => {});
  refreshPlan().catch(() => {});
  renderCfg();
};

const geoSearch = async () => {
  clearTimeout(geoTimer);
  const q = geoQ.trim();
  if (q.length < 3) return;
  const seq = ++geoSeq;
  geo = { wait: true };
  renderGeo();
  let next;
  try {
    const j = await getJson("api/geocode?q=" + encodeURIComponent(q));
    next = j && typeof j === "object" && j.error ? { error: srv(j.error) } : { list: Array.isArray(j && j.result) ? j.result : [] };
  } catch {
    next = { error: _("Ortssuche nicht erreichbar.") };
  }
  if (seq !== geoSeq) return;
  geo = next;
  renderGeo();
};

const cfgEl = $("enCfg");
cfgEl.addEventListener("click", async (e) => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  const tab = t.closest("[data-cfg]");
  if (tab) {
    UI.cfg = tab.dataset.cfg;
    LS.set("cfg", UI.cfg);
    geo = null;
    $("cfgErr").hidden = true;
    renderCfg();
    return;
  }
  const seg = t.closest("[data-seg]");
  if (seg) {
    const k = seg.dataset.seg;
    setP(draft, cfgKeyOf(k), seg.dataset.v);
    markDirty();
    renderCfg();
    return;
  }
  const bool = t.closest("[data-bool]");
  if (bool) {
    const k = cfgKeyOf(bool.dataset.bool);
    setP(draft, k, getP(draft, k) !== true);
    markDirty();
    renderCfg();
    return;
  }
  const allowBtn = t.closest("[data-allow]");
  if (allowBtn) {
    if (!allowBtn.disabled) await setAllow(allowBtn.dataset.allow);
    return;
  }
  if (t.closest("[data-xpv]")) {
    draft.extra_pv = draft.extra_pv ? null : { name: "", source: "knx", ga: "", dpt: "14.056" };
    markDirty();
    renderCfg();
    return;
  }
  if (t.closest("#pvAdd")) {
    pvAdd();
    markDirty();
    renderCfg();
    return;
  }
  const rm = t.closest("[data-pvrm]");
  if (rm) {
    pvRemove(Number(rm.dataset.pvrm));
    markDirty();
    renderCfg();
    return;
  }
  const place = t.closest("[data-geo]");
  if (place && geo && geo.list) {
    const p = geo.list[Number(place.dataset.geo)];
    if (p) {
      draft.plan.lat = round3(Number(p.lat));
      draft.plan.lon = round3(Number(p.lon));
      draft.plan.place = `${p.postcode ? p.postcode + " " : ""}${p.name ?? ""}${p.country ? ", " + p.country : ""}`;
      geo = null;
      geoQ = "";
      markDirty();
      renderCfg();
    }
    return;
  }
  if (t.closest("#entChange")) {
    UI.entEdit = true;
    UI.entMsg = "";
    renderCfg();
    $("entTok")?.focus();
    return;
  }
  if (t.closest("#entCancel")) {
    UI.entEdit = false;
    renderCfg();
    return;
  }
  if (t.closest("#entRemove")) {
    await entsoeToken("");
    return;
  }
  if (t.closest("#cfgSave")) {
    await saveEnergy();
    return;
  }
  if (t.closest("#cfgDiscard")) {
    draft = null;
    dirty = false;
    geo = null;
    $("cfgErr").hidden = true;
    renderCfg();
    return;
  }
  if (t.closest("#cfgDefaults")) {
    loadDefaults();
    markDirty(_("Voreinstellungen geladen, noch nicht übernommen."));
    renderCfg();
  }
});
cfgEl.addEventListener("input", (e) => {
  const t = e.target;
  if (!(t instanceof HTMLInputElement)) return;
  if (t.dataset.num) {
    const row = cfgRowOf(t.dataset.num);
    if (row && storeNum(row, t.value)) markDirty();
  } else if (t.hasAttribute("data-socmin")) {
    draft.soc_min_pct = readNum(t.value);
    markDirty();
  } else if (t.dataset.pv !== undefined) {
    const list = pvList();
    const area = list[Number(t.dataset.pv)];
    if (area) {
      const v = readNum(t.value);
      area[t.dataset.f] = v === null ? 0 : v;
      pvSync();
      markDirty();
    }
  } else if (t.id === "xpvName" || t.id === "xpvGa") {
    draft.extra_pv[t.id === "xpvName" ? "name" : "ga"] = t.value.trim();
    markDirty();
  } else if (t.id === "geoQ") {
    geoQ = t.value;
    clearTimeout(geoTimer);
    geoTimer = setTimeout(geoSearch, 700);
  }
});
cfgEl.addEventListener("change", async (e) => {
  const t = e.target;
  if (!(t instanceof HTMLSelectElement)) return;
  if (t.dataset.dev) {
    draft[t.dataset.dev] = t.value || null;
    await saveEnergy();
  } else if (t.id === "entZone") {
    setP(draft, "plan.zone", t.value);
    UI.entMsg = "";
    await saveEnergy();
  } else if (t.id === "xpvSrc" || t.id === "xpvDpt") {
    draft.extra_pv[t.id === "xpvSrc" ? "source" : "dpt"] = t.value;
    markDirty();
    renderCfg();
  }
});
cfgEl.addEventListener("submit", async (e) => {
  const f = e.target;
  if (!(f instanceof HTMLFormElement)) return;
  e.preventDefault();
  if (f.id === "geoForm") {
    await geoSearch();
  } else if (f.id === "entForm") {
    const tok = $("entTok").value.trim();
    if (tok) await entsoeToken(tok);
  }
});
// A device set up from the rows goes into the working copy.
HOOKS.energyRole = (role, id) => {
  if (!draft || (role !== "inverter" && role !== "wallbox")) return;
  draft[role] = id;
  markDirty();
  renderCfg();
};
