// Company-car charging: the month of GET api/fleet and what its screens draw from it (the KPI
// cards, the session table, the month selector, the rate row) and the settings collected for a
// save. Nothing here touches the page while it loads.

// The last good reply of GET api/fleet; the month chosen in a month selector (none at start);
// whether the user asked to enter an own rate; the last save message {text, err, until}.
let FL = null;
let flMonth = null;
let FLRATE_EDIT = false;
let FLMSG = null;

// "2026-03" → the long month name and the year in the page's locale; anything else as it is.
const monthName = (m) => {
  const x = /^(\d{4})-(\d{2})$/.exec(typeof m === "string" ? m : "");
  if (!x) return m === null || m === undefined ? "" : String(m);
  return new Date(Number(x[1]), Number(x[2]) - 1, 1).toLocaleDateString(LOC, { month: "long", year: "numeric" });
};

const flCfg = (fl = FL) => (fl && fl.config && typeof fl.config === "object" ? fl.config : {});
const flCars = (fl = FL) => (fl && Array.isArray(fl.vehicles) ? fl.vehicles.filter((v) => v && typeof v.id === "string") : []);
const flSessions = (fl = FL) => (fl && Array.isArray(fl.sessions) ? fl.sessions.filter((s) => s && typeof s.id === "string") : []);
const flBilling = (fl = FL) => flCfg(fl).company_enabled === true;
const flYear = (now = Date.now()) => String(new Date(now).getFullYear());

// A rate as typed, with a decimal comma or point: the number, or null for anything else.
const flRate = (text) => {
  const t = String(text === null || text === undefined ? "" : text).trim();
  if (!/^[+-]?(\d+([.,]\d*)?|[.,]\d+)$/.test(t)) return null;
  return Number(t.replace(",", "."));
};

// The settings to send: a copy of `last` with the text fields trimmed; the year's rate set from
// its field (a number) or removed (anything else) when the field is shown; the company cars from
// the check boxes when shown; the standard car ("" for none).
// form: {vehicle, employee, employer, year, rate, company, dflt}, each undefined when not shown.
const flCollect = (last, form) => {
  const cfg = JSON.parse(JSON.stringify(last && typeof last === "object" ? last : {}));
  for (const k of ["vehicle", "employee", "employer"]) {
    const v = form[k] !== undefined ? form[k] : cfg[k];
    cfg[k] = typeof v === "string" ? v.trim() : "";
  }
  const rates = cfg.rates && typeof cfg.rates === "object" && !Array.isArray(cfg.rates) ? cfg.rates : {};
  if (form.rate !== undefined && form.year) {
    const r = flRate(form.rate);
    if (r === null) delete rates[form.year];
    else rates[form.year] = r;
  }
  cfg.rates = rates;
  if (Array.isArray(form.company)) cfg.company_vehicles = form.company;
  if (form.dflt !== undefined) cfg.default_vehicle = form.dflt ? form.dflt : null;
  return cfg;
};

// ---- the month's figures and table ----

const flKwh = (x, d = 1) => de(isNum(x) ? x : 0, d) + " kWh";

// The KPI cards: [title, value, sub-line].
const flKpis = (fl = FL) => {
  const c = flCfg(fl);
  const month = monthName(fl && fl.month);
  const n = flSessions(fl).length;
  const priv = isNum(fl && fl.private_kwh) ? fl.private_kwh : 0;
  const comp = isNum(fl && fl.company_kwh) ? fl.company_kwh : 0;
  const count = [_("Ladungen"), String(n), c.enabled === true ? _("Aufzeichnung läuft") : _("Aufzeichnung aus")];
  if (c.company_enabled === true) {
    return [
      [_("Privat"), flKwh(priv), month],
      [_("Dienstwagen"), flKwh(comp), month],
      [_("Erstattung Dienstwagen"), isNum(fl.amount_eur) ? de(fl.amount_eur, 2) + " €" : "–", isNum(fl.rate) ? de(fl.rate, 3) + " ct/kWh" : _("Satz fehlt (Einstellungen)")],
      count,
    ];
  }
  return [
    [_("Geladen"), flKwh(priv + comp), month],
    count,
    [_("Je Ladung"), n ? flKwh((priv + comp) / n) : "–", _("im Schnitt")],
  ];
};
const flKpisHtml = (fl = FL) =>
  flKpis(fl).map(([k, v, s]) => `<div class="kpi"><div class="k">${esc(k)}</div><div class="v">${esc(v)}</div><div class="s">${esc(s)}</div></div>`).join("");

// Day, month, hour and minute with two digits each.
const flWhen = (ms) => (isNum(ms) ? new Date(ms).toLocaleString(LOC, { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }) : "–");

// The session table: head and rows, newest first; outside texts only through esc.
const flTableHtml = (fl = FL) => {
  const billing = flBilling(fl);
  const company = new Set(Array.isArray(flCfg(fl).company_vehicles) ? flCfg(fl).company_vehicles : []);
  const cars = flCars(fl);
  const heads = [_("Beginn"), _("Ende"), "kWh", _("Auto"), ...(billing ? [_("Dienstwagen")] : []), _("Notiz")];
  const head = `<thead><tr>${heads.map((h, i) => `<th${i === 2 ? ' class="num"' : ""}>${esc(h)}</th>`).join("")}</tr></thead>`;
  const rows = flSessions(fl).slice().sort((a, b) => (isNum(b.start) ? b.start : 0) - (isNum(a.start) ? a.start : 0));
  if (!rows.length) {
    const empty = flCfg(fl).enabled === true ? _("In diesem Monat noch keine Ladung.") : _("Aufzeichnung ist aus – unter Einstellungen einschalten.");
    return `${head}<tbody><tr><td colspan="${heads.length}" class="note">${esc(empty)}</td></tr></tbody>`;
  }
  const body = rows.map((s) => {
    const id = esc(s.id);
    const opts = `<option value="">–</option>` + cars.map((c) => `<option value="${esc(c.id)}"${c.id === s.vehicle ? " selected" : ""}>${esc((c.name || c.id) + (billing && company.has(c.id) ? _(" (Dienstwagen)") : ""))}</option>`).join("");
    const end = isNum(s.end) ? esc(flWhen(s.end)) : `<span class="chip acc">${esc(_("lädt"))}</span>`;
    return `<tr data-flrow="${id}"><td>${esc(flWhen(s.start))}</td><td>${end}</td><td class="num">${esc(de(isNum(s.energy_wh) ? s.energy_wh / 1000 : 0, 2))}</td>` +
      `<td><select data-flveh="${id}" aria-label="${esc(_("Auto"))}">${opts}</select></td>` +
      (billing ? `<td>${togHtml(s.company === true, `data-flco="${id}" aria-label="${esc(_("Dienstwagen"))}"`)}</td>` : "") +
      `<td><input data-flnote="${id}" value="${esc(typeof s.note === "string" ? s.note : "")}" placeholder="${esc(_("z. B. Kilometerstand"))}" aria-label="${esc(_("Notiz"))}"></td></tr>`;
  }).join("");
  return `${head}<tbody>${body}</tbody>`;
};

// ---- the rate row ----

// The official entry whose source names this year's rate: the year's own, else the latest.
const flOfficialSource = (fl, year) => {
  const list = fl && Array.isArray(fl.official) ? fl.official.filter((o) => o && typeof o.year === "string") : [];
  const own = list.find((o) => o.year === year);
  if (own) return own.source;
  const latest = list.slice().sort((a, b) => (a.year < b.year ? 1 : -1))[0];
  return latest ? latest.source : "";
};

// The rate row of the current year: the official rate with its button to enter an own one, or
// the field for the own rate with the button back to the official rate and the warning.
const flRateHtml = (fl = FL, now = Date.now()) => {
  const year = flYear(now);
  const rates = flCfg(fl).rates && typeof flCfg(fl).rates === "object" ? flCfg(fl).rates : {};
  const own = isNum(rates[year]) ? rates[year] : null;
  const on = fl && fl.official_now && isNum(fl.official_now.ct) ? fl.official_now : null;
  if (on && own === null && !FLRATE_EDIT) {
    const note = on.provisional === true
      ? _("vorläufig der Wert des Vorjahres, bis der amtliche Satz {year} mit einem Update kommt", { year })
      : _("amtlich ({source})", { source: flOfficialSource(fl, year) });
    return `<div class="row wrap" id="flRateRow"><span class="l">${esc(year)}<small>${esc(note)}</small></span><b id="flRateOff">${esc(de(on.ct, 3) + " ct/kWh")}</b>` +
      `<button type="button" class="btn" id="flOwn">${esc(_("Abweichenden Satz verwenden"))}</button></div>`;
  }
  const small = on ? `<small>${esc(_("amtlich {ct} ct", { ct: de(on.ct, 3) }))}</small>` : "";
  const back = on ? `<button type="button" class="btn" id="flOfficial">${esc(_("Amtlichen Satz verwenden"))}</button>` : "";
  const warn = on
    ? _("Weicht vom amtlichen Satz ab. Nur eintragen, wenn der Arbeitgeber schriftlich einen anderen Satz vereinbart hat.")
    : _("Für dieses Land ist kein amtlicher Satz hinterlegt.");
  return `<div class="row wrap" id="flRateRow"><label class="l" for="flRate">${esc(year)}${small}</label><span class="line"><span class="numin"><input id="flRate" inputmode="decimal" value="${esc(n2(own))}" placeholder="ct"><span class="unit">ct/kWh</span></span>${back}</span></div>` +
    `<p class="note" id="flRateWarn">${esc(warn)}</p>`;
};
