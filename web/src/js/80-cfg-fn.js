// The energy settings editor's table and what it draws from the working copy: one declarative
// table of rows, the working copy's reads and writes, the shown and stored numbers, the roof
// areas, the defaults and the markup of the rows. Nothing here touches the page while it loads.

// The working copy of the energy settings (null: none), and whether the user changed it.
let draft = null;
let dirty = false;
// The place search: null, {error} or {list}; the text in its field; its delay and sequence.
let geo = null;
let geoQ = "";
let geoTimer = null;
let geoSeq = 0;

// A row: key, label, kind, unit or options or device list, factor, help key, condition.
const cfgRow = (k, l, kind, opt = null, f = 1, help = undefined, when = null) => ({ k, l, kind, opt, f, help, when });
const cfgH = (l) => cfgRow(null, l, "h");
const SPOT = { "plan.buy": "spot" };

const CFG = {
  general: [_("Wechselrichter"), [
    cfgRow("inverter", _("Wechselrichter"), "dev", "inverters"),
    cfgH(_("Freigabe")),
    cfgRow("allow_inv", _("Speicher steuern (Fahrplan)"), "allow", "inverter"),
  ]],
  storage: [_("Speicher"), [
    cfgRow("soc_min", _("Mindeststand"), "socmin"),
    cfgRow("plan.capacity_wh", _("Kapazität"), "num", "kWh", 1000, "capacity"),
    cfgRow("soc_view", _("Ladestand anzeigen als"), "seg", [["usable", _("Nutzbar")], ["real", _("Real")]]),
    cfgH(_("Vorrang vor dem Auto")),
    cfgRow("battery_release_soc", _("Auto lädt ab"), "soc", "%"),
    cfgRow("battery_release_hyst", _("Hysterese"), "socd", "%"),
    cfgRow("battery_rest_w", _("Speicher lädt beim Autoladen weiter mit"), "num", "kW", 1000, "battery_rest"),
  ]],
  wallbox: [_("Wallbox"), [
    cfgRow("wallbox", _("Wallbox"), "dev", "wallboxes"),
    cfgRow("mode", _("Betriebsart Wallbox"), "seg", [["off", _("Aus")], ["pv", _("PV-Überschuss")], ["fast", _("Sofort")]]),
    cfgRow("fallback", _("Wenn Messwerte fehlen"), "seg", [["pause", _("Pause")], ["min", _("Minimum")], ["full", _("Voll")]]),
    cfgRow("allow_wb", _("Wallbox steuern"), "allow", "wallbox"),
    cfgH(_("Sofortladen")),
    cfgRow("fast_current_a", _("Sofortladen mit"), "num", "A"),
    cfgRow("customer_fast", _("Sofortladen in Kundenansicht und eingebetteter Seite"), "bool"),
    cfgH(_("Phasen")),
    cfgRow("phase_switching", _("Phasenumschaltung 1/3"), "bool"),
    cfgH(_("Leistung")),
    cfgRow("min_1ph_w", _("Einphasig von"), "num", "kW", 1000, "power"),
    cfgRow("max_1ph_w", _("Einphasig bis"), "num", "kW", 1000, "power"),
    cfgRow("min_3ph_w", _("Dreiphasig von"), "num", "kW", 1000, "power"),
    cfgRow("max_3ph_w", _("Dreiphasig bis"), "num", "kW", 1000, "power"),
    cfgH(_("Verzögerung")),
    cfgRow("start_delay_s", _("Start nach"), "num", "s"),
    cfgRow("stop_delay_s", _("Stopp nach"), "num", "s"),
    cfgRow("switch_delay_s", _("Umschalten nach"), "num", "s"),
    cfgRow("phase_dwell_s", _("Zurück auf 3-phasig frühestens"), "num", "s"),
  ]],
  peak: [_("Lastspitze"), [
    cfgRow("peak_enabled", _("15-Minuten-Spitze begrenzen"), "bool", null, 1, "none"),
    cfgRow("peak_limit_w", _("Grenze"), "num", "kW", 1000),
    cfgRow("grid_max_w", _("Hausanschluss höchstens"), "num", "kW", 1000),
  ]],
  tariff: [_("Tarif"), [
    cfgH(_("Strombezug")),
    cfgRow("plan.buy", _("Tarif"), "seg", [["fixed", _("Fix")], ["spot", _("Stündlich (Spot)")]]),
    cfgRow("plan.buy_fixed_ct", _("Arbeitspreis (brutto)"), "num", "ct/kWh", 1, undefined, { "plan.buy": "fixed" }),
    cfgRow("plan.price_source", _("Preisquelle"), "seg", [["awattar", "aWATTar"], ["entsoe", "ENTSO-E"]], 1, undefined, SPOT),
    cfgRow("plan.zone", "ENTSO-E", "entsoe", null, 1, "entsoe", { ...SPOT, "plan.price_source": "entsoe" }),
    cfgRow("plan.surcharge_ct", _("Aufschlag (netto)"), "num", "ct/kWh", 1, undefined, SPOT),
    cfgRow("plan.vat_pct", _("Umsatzsteuer"), "num", "%", 1, "none", SPOT),
    cfgH(_("Einspeisung")),
    cfgRow("plan.feedin", _("Tarif"), "seg", [["fixed", _("Fix")], ["spot", _("Spot")], ["oemag", "OeMAG"]]),
    cfgRow("plan.feedin_ct", _("Vergütung (fix)"), "num", "ct/kWh", 1, "none", { "plan.feedin": ["fixed", "oemag"] }),
    cfgRow("plan.feedin_fee_ct", _("Abschlag (Spot)"), "num", "ct/kWh", 1, "none", { "plan.feedin": "spot" }),
  ]],
  planner: [_("Planer"), [
    cfgRow("plan.enabled", _("Fahrplan rechnen"), "bool", null, 1, "plan_enabled"),
    cfgRow("plan.grid_charge", _("Netzladen erlauben"), "bool"),
    cfgRow("plan.hold_for_fast", _("Beim Sofortladen Speicher schonen"), "bool"),
    cfgH(_("Speicher")),
    cfgRow("plan.reserve_pct", _("Reserve"), "soc", "%"),
    cfgRow("customer_reserve", _("Reserve in der Kundenansicht einstellbar"), "bool"),
    cfgRow("plan.battery_max_w", _("Lade-/Entladeleistung"), "num", "kW", 1000),
    cfgRow("plan.efficiency_pct", _("Wirkungsgrad"), "num", "%"),
    cfgRow("plan.wear_ct", _("Abnutzung"), "num", "ct/kWh"),
  ]],
  site: [_("Standort & PV"), [
    cfgRow("place", _("Adresse oder Ort"), "place"),
    cfgH(_("PV-Anlage")),
    cfgRow("plan.pv_fields", _("Dachflächen"), "pvfields", null, 1, "azimuth"),
    cfgH(_("Zusätzliche PV-Anlage")),
    cfgRow("extra_pv", _("Ohne eigene Anbindung"), "extrapv"),
    cfgH(_("Prognose")),
    cfgRow("plan.forecast", _("Quelle"), "seg", [["weather", _("Wetterdienst")], ["open_meteo", "Open-Meteo"], ["clear_sky", _("Wolkenlos")]]),
    cfgRow("plan.pv_safety_pct", _("Sicherheitsabschlag"), "num", "%"),
    cfgRow("plan.base_load_auto", _("Grundlast automatisch aus dem Verbrauch"), "bool", null, 1, "none"),
    cfgRow("plan.base_load_w", _("Grundlast (fest bzw. ohne Verlauf)"), "num", "kW", 1000),
  ]],
};
const cfgRows = () => Object.values(CFG).flatMap(([, rows]) => rows);
const cfgRowOf = (k) => cfgRows().find((r) => r.k === k) || null;

// ---- the working copy ----

const TOP_KEYS = ["inverter", "wallbox", "soc_view", "soc_min_pct"];
const cfgKeyOf = (k) => (k.startsWith("plan.") || TOP_KEYS.includes(k) ? k : "params." + k);
const getP = (obj, path) => {
  let v = obj;
  for (const step of path.split(".")) {
    if (v === null || v === undefined || typeof v !== "object") return undefined;
    v = v[step];
  }
  return v;
};
const setP = (obj, path, value) => {
  const steps = path.split(".");
  let o = obj;
  for (const step of steps.slice(0, -1)) {
    if (!o[step] || typeof o[step] !== "object") o[step] = {};
    o = o[step];
  }
  o[steps.at(-1)] = value;
};
const defaultOf = (k) => (k.startsWith("plan.") ? getP(EN && EN.plan_defaults, k.slice(5)) : getP(EN && EN.defaults, k));
const helpOf = (row) => (row.help === undefined ? row.k.replace(/^plan\./, "") : row.help);

const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const makeDraft = () => {
  const c = enCfg();
  return {
    inverter: c.inverter ?? null,
    wallbox: c.wallbox ?? null,
    soc_min_pct: c.soc_min_pct ?? null,
    soc_view: c.soc_view || "real",
    extra_pv: c.extra_pv && typeof c.extra_pv === "object" ? copy(c.extra_pv) : null,
    params: copy(c.params) || {},
    plan: copy(c.plan) || {},
  };
};

// Whether a row's condition holds on the working copy.
const rowShown = (row, d = draft) => !row.when || Object.entries(row.when).every(([k, v]) => (Array.isArray(v) ? v : [v]).includes(getP(d, cfgKeyOf(k))));

// A typed number: the first comma as a point, a leading decimal number; null when there is none.
const readNum = (text) => {
  const v = parseFloat(String(text).replace(",", "."));
  return Number.isFinite(v) ? v : null;
};
const round3 = (x) => Math.round(x * 1000) / 1000;

// The shown value of a number row from the working copy.
const shownOf = (row, d = draft) => {
  const v = getP(d, cfgKeyOf(row.k));
  if (!isNum(v)) return null;
  if (row.kind === "soc") return toView(v, d.soc_view);
  if (row.kind === "socd") return d.soc_view === "real" ? v : (v * 100) / (100 - socMin());
  return v / (row.f || 1);
};
// Writes what was typed into a number row; whether anything was stored.
const storeNum = (row, text, d = draft) => {
  const v = readNum(text);
  if (v === null) {
    if (row.k === "plan.capacity_wh" && String(text).trim() === "") {
      setP(d, cfgKeyOf(row.k), 0);
      return true;
    }
    return false;
  }
  let stored;
  if (row.kind === "soc") stored = fromView(v, d.soc_view);
  else if (row.kind === "socd") stored = d.soc_view === "real" ? v : (v * (100 - socMin())) / 100;
  else stored = v * (row.f || 1);
  setP(d, cfgKeyOf(row.k), round3(stored));
  return true;
};

// ---- roof areas ----

const pvAreas = (plan) => (Array.isArray(plan.pv_fields) && plan.pv_fields.length
  ? plan.pv_fields : [{ kwp: plan.pv_kwp, tilt: plan.tilt, azimuth: plan.azimuth }]);
const pvList = (plan = draft.plan) => {
  if (!Array.isArray(plan.pv_fields) || !plan.pv_fields.length) plan.pv_fields = [{ kwp: plan.pv_kwp, tilt: plan.tilt, azimuth: plan.azimuth }];
  return plan.pv_fields;
};
const pvSync = (plan = draft.plan) => {
  const list = pvList(plan);
  plan.pv_kwp = Math.round(list.reduce((s, a) => s + (isNum(a.kwp) ? a.kwp : 0), 0) * 100) / 100;
  plan.tilt = isNum(list[0].tilt) ? list[0].tilt : 0;
  plan.azimuth = isNum(list[0].azimuth) ? list[0].azimuth : 0;
};
const pvAdd = (plan = draft.plan) => {
  const list = pvList(plan);
  list.push({ kwp: 5, tilt: 30, azimuth: list.length % 2 === 1 ? 90 : -90 });
  pvSync(plan);
};
const pvRemove = (i, plan = draft.plan) => {
  const list = pvList(plan);
  if (list.length > 1) list.splice(i, 1);
  pvSync(plan);
};

// "Voreinstellungen": the box's defaults, the wallbox mode, the place and the PV plant kept.
const loadDefaults = (d = draft) => {
  const mode = d.params.mode;
  d.params = { ...copy(EN.defaults), mode };
  const keep = {};
  for (const k of ["lat", "lon", "place", "pv_kwp", "tilt", "azimuth", "pv_fields"]) keep[k] = copy(d.plan[k]);
  d.plan = { ...copy(EN.plan_defaults), ...keep };
};

// The bidding zone the site's country implies.
const impliedZone = (country) => {
  const c = String(country || "").toUpperCase();
  if (c === "DE" || c === "LU") return "DE-LU";
  if (["CH", "NL", "BE", "FR", "ES"].includes(c)) return c;
  if (c === "IT") return "IT-NORD";
  return "AT";
};

// A value of the box's devices (ok quality, a number), or null.
const devValue = (id, key) => {
  const d = ST && Array.isArray(ST.devices) ? ST.devices.find((x) => x.id === id) : null;
  const p = d ? (d.datapoints || []).find((x) => x.id === id + "." + key) : null;
  return p && p.quality === "ok" && isNum(p.value) ? p.value : null;
};
const boxValue = (id) => {
  const p = ST && Array.isArray(ST.virtual) ? ST.virtual.find((x) => x.id === id) : null;
  return p && isNum(p.value) ? p.value : null;
};
