// The KNX key values: the twenty values a visualisation most often needs from the box, the
// scoring that proposes an address of the imported ETS project for each, the warning line under
// a typed address and the body of a saved row. Nothing here touches the page while it loads, so
// node's tests can load this part alone; it reads ST, KX and gas as the page keeps them.

// The term lists are the German words of the ETS project's names, the same in every language.
const keyRow = (key, label, dpt, kind, main, measure, excl = []) => ({ key, label, dpt, kind, main, measure, excl });
const KEYVALS = [
  keyRow("pv_power", _("PV-Leistung"), "9.024", "power", ["pv", "photovoltaik", "solar", "erzeugung", "wechselrichter"], ["erzeugung", "leistung", "ertrag"]),
  keyRow("house_power", _("Hausverbrauch"), "9.024", "power", ["hausverbrauch", "stromverbrauch", "eigenverbrauch", "gesamtverbrauch", "verbrauch", "hauslast"], ["aktuell", "leistung"]),
  keyRow("grid_power", _("Netzleistung (+ Bezug, − Einspeisung)"), "9.024", "power", ["netz", "evu", "netzbezug", "bezug", "einspeisung", "grid", "hausanschluss"], ["leistung", "energiefluss", "fluss", "wirkleistung"]),
  keyRow("battery_power", _("Speicherleistung (+ Entladen)"), "9.024", "power", ["speicher", "batterie", "akku", "battery"], ["leistung", "entnahme", "energiefluss", "lade", "entlade"]),
  keyRow("battery_soc_usable", _("Speicher-Ladestand (nutzbar)"), "5.001", "pct", ["speicher", "batterie", "akku", "battery"], ["nutzbar", "akkustand", "ladestand", "soc"]),
  keyRow("battery_soc", _("Speicher-Ladestand (real)"), "5.001", "pct", ["speicher", "batterie", "akku", "battery"], ["original", "real", "akkustand", "ladestand", "soc", "ladezustand", "füllstand"], ["nutzbar"]),
  keyRow("battery_reserve", _("Speicher-Reserve – Vorgabe (%)"), "5.001", "pct", ["speicher", "batterie", "akku", "battery"], ["reserve", "mindestreserve"]),
  keyRow("battery_min_reserve", _("Speicher-Mindestreserve des Wechselrichters (%)"), "5.001", "pct", ["speicher", "batterie", "akku", "battery"], ["mindestreserve", "reserve", "minimum"]),
  keyRow("charge_power", _("Ladeleistung Wallbox"), "9.024", "power", ["wallbox", "ladestation", "ladepunkt", "e-auto"], ["gesamtleistung", "ladeleistung", "leistung"]),
  keyRow("vehicle_state", _("Fahrzeugstatus Wallbox"), "5.010", "state", ["wallbox", "ladestation", "fahrzeug", "auto"], ["status", "zustand", "angesteckt"]),
  keyRow("ocpp_status", _("Ladepunkt-Status Wallbox"), "5.010", "state", ["wallbox", "ladestation", "ladepunkt"], ["status", "zustand", "ladestatus"], ["auto", "fahrzeug"]),
  keyRow("wallbox_mode", _("Betriebsart Wallbox – Vorgabe (0 Aus, 1 PV, 2 Sofort)"), "5.010", "state", ["wallbox", "ladestation", "ladepunkt"], ["betriebsart", "modus", "lademodus"]),
  keyRow("wallbox_fast", _("Sofortladen ein/aus – Vorgabe"), "1.001", "bool", ["wallbox", "ladestation", "ladepunkt"], ["sofort", "schnellladen", "sofortladen", "schalten"]),
  keyRow("wallbox_max_current", _("Höchster Ladestrom – Vorgabe (A, 0 = ohne)"), "5.010", "amp", ["wallbox", "ladestrom", "strombegrenzung"], ["begrenzung", "max", "ladestrom"]),
  keyRow("signaled_current", _("Ladestrom – Ist-Wert der Wallbox (A)"), "14.019", "amp", ["wallbox", "ladestation", "ladestrom"], ["strom", "ladestrom", "ampere", "status"]),
  keyRow("session_energy", _("Energie dieser Ladung"), "14.000", "energy", ["wallbox", "ladung", "ladevorgang", "auto"], ["energie", "geladen", "session"]),
  keyRow("energy_total", _("Zählerstand Wallbox"), "14.000", "energy", ["wallbox", "ladestation", "ladepunkt"], ["zählerstand", "zähler", "gesamt", "energie"]),
  keyRow("price_buy", _("Strompreis jetzt (ct/kWh)"), "14.000", "price", ["strompreis", "strombezugspreis", "bezugspreis", "börsenpreis", "spotpreis", "tarif"], ["aktuell", "jetzt", "bezug", "cent"], ["einspeis", "vergütung"]),
  keyRow("price_sell", _("Einspeisepreis jetzt (ct/kWh)"), "14.000", "price", ["einspeisepreis", "einspeisetarif", "einspeisevergütung", "vergütung"], ["aktuell", "jetzt", "einspeisung", "cent"]),
  keyRow("backup_mode", _("Notstrombetrieb (Stromausfall)"), "1.002", "bool", ["notstrom", "backup", "stromausfall", "netzausfall"], ["status", "aktiv", "notstrom"]),
];

const KHINT = {
  vehicle_state: _("Ob ein Auto angesteckt ist und lädt – so, wie die Wallbox den Stecker sieht. Passt zu einer Adresse wie „Wallbox Auto Status“."),
  ocpp_status: _("Zustand des Ladepunkts, wie ihn die Wallbox an ein Abrechnungs- oder Lastmanagement-System meldet (bereit, lädt, pausiert, Fehler …). Für die meisten Anlagen reicht der Fahrzeugstatus."),
  wallbox_mode: _("Betriebsart der Box für die Wallbox. Auch vom KNX aus umschaltbar."),
  battery_reserve: _("Darunter entlädt der Planer den Speicher nicht (Quillmere-Einstellung). Mit „vom KNX steuerbar“ z. B. von der Visu aus änderbar."),
  price_buy: _("Was eine Kilowattstunde aus dem Netz gerade kostet – Endpreis in Cent inkl. Netz, Abgaben und Steuer, so wie im Planer eingestellt. Wird nur gesendet, wenn echte Preise da sind (Fixpreis oder aWATTar-Börsenpreis)."),
  price_sell: _("Was eine eingespeiste Kilowattstunde gerade bringt, in Cent (Fixpreis oder OeMAG-Marktpreis aus den Planer-Einstellungen)."),
  battery_min_reserve: _("Mindeststand, den der Wechselrichter selbst hält. Nur zur Anzeige, die Box ändert ihn nicht."),
};

// Other quantities or commands (−4), commands to a device (−6, not for values the bus may set),
// rooms, appliances and side values (−6), and the domains that tie an address to one device.
const KQTY = ["akkustand", "ladestand", "ladestrom", "strombegrenzung", "limit", "leistung", "energie", "bedarf", "rfid", "verriegelung", "zwangsladung", "kommunikation", "verbunden", "lädt", "preis", "vergütung", "tarif"];
const KCMD = ["setzen", "vorgabe", "sollwert", "schalten"];
const KNEG = ["garage", "laufband", "backrohr", "sauna", "klima", "wasserspender", "entfeuchter", "waschmaschine", "trockner", "geschirr", "steckdose", "ssd", "fitness", "kino", "heizung", "wärmepumpe", "fenster", "tür", "rauchmelder", "fernbedienung", "bwm", "gartenhütte", "balkonkraftwerk", "forecast", "prognose", "zählerstand", "preis", "kosten", "tarif", "max", "min", "schwelle", "sperre", "abfragen", "linie", "busstrom", "minimal", "l1", "l2", "l3", "phase", "status"];
const KDOM = [["wallbox", "ladestation", "ladepunkt", "e-auto", "elektroauto"], ["speicher", "batterie", "akku", "battery"]];
const KPATH = ["pv", "speicher", "energie", "zähler", "e-mobil", "wallbox", "strom"];
// The box's values that the bus may also set; their mappings are sent with input true.
const KINPUT = ["quillmere.wallbox_mode", "quillmere.wallbox_fast", "quillmere.wallbox_max_current", "quillmere.battery_reserve"];

// The energy unit choices: the type, "|" and the factor.
const KUNITS = [["13.010|1", _("Wh (13.010)")], ["13.013|0.001", _("kWh ganzzahlig (13.013)")], ["14.000|0.001", _("kWh mit Kommastellen (14.000)")]];
const KUNIT_DEFAULT = "14.000|0.001";

// ---- addresses and types ----

// One or two digits, "/", one or two digits, "/", one to three digits; the box checks the range.
const gaOk = (a) => /^\d{1,2}\/\d{1,2}\/\d{1,3}$/.test(String(a ?? ""));
// An address as the box stores it: main/middle/sub in plain decimal ("01/7/0" is "1/7/0");
// anything else trimmed.
const gaCanon = (a) => {
  const t = String(a ?? "").trim();
  const m = /^(\d+)\/(\d+)\/(\d+)$/.exec(t);
  return m ? `${Number(m[1])}/${Number(m[2])}/${Number(m[3])}` : t;
};
// The entry of the imported list for an address, or undefined.
const gaFind = (a) => {
  const c = gaCanon(a);
  return c ? gas.find((g) => gaCanon(g.a) === c) : undefined;
};

// How well a type fits a kind of value: 2 exactly, 1 its family (or no type), 0 not at all.
const dptFit = (kind, type) => {
  const t = String(type ?? "").trim();
  if (!t) return 1;
  const of = (...mains) => mains.some((m) => t.startsWith(m + "."));
  switch (kind) {
    case "power":
      if (t === "14.056" || t === "9.024") return 2;
      if (["14.019", "14.027", "14.057", "9.021", "9.001"].includes(t)) return 0;
      return of(9, 14) ? 1 : 0;
    case "state": return of(5, 20, 6, 7) ? 2 : of(1, 17, 12) ? 1 : 0;
    case "bool": return of(1) ? 2 : of(5) ? 1 : 0;
    case "amp": return ["14.019", "5.010", "9.021"].includes(t) ? 2 : of(5, 7, 9, 14) ? 1 : 0;
    case "energy": return of(13) ? 2 : of(12, 14) ? 1 : 0;
    case "price": return of(9, 14) ? 2 : of(7, 12, 13) ? 1 : 0;
    case "pct": return t === "5.001" || t === "5.004" ? 2 : of(5) && t !== "5.010" ? 1 : 0;
    default: return 1;
  }
};

// ---- the scoring ----

// The words of an address's name: lower case, cut at everything but letters, digits and "-".
const gaWords = (name) => String(name ?? "").toLowerCase().split(/[^a-z0-9äöüß-]+/).filter(Boolean);
// A term matches a word it equals, or, when longer than 4 characters, a word that holds it.
const termIn = (words, term) => words.some((w) => w === term || (term.length > 4 && w.includes(term)));

// Every term the scoring asks about.
const KTERMS = [...new Set([...KEYVALS.flatMap((r) => [...r.main, ...r.measure, ...r.excl]), ...KQTY, ...KCMD, ...KNEG, ...KDOM.flat(), "aktuell", "gesamt"])];
const KTERM_SET = new Set(KTERMS);
const KTERM_LONG = KTERMS.filter((t) => t.length > 4);
// The terms that match any of the words (as termIn decides).
const termsIn = (words) => {
  const found = new Set();
  for (const w of words) {
    if (KTERM_SET.has(w)) found.add(w);
    for (const t of KTERM_LONG) if (w.length > t.length && w.includes(t)) found.add(t);
  }
  return found;
};
// One address prepared for the scoring: its words, lower-cased path, canonical address, the
// terms its name matches and whether it is named for this box.
const gaPrepOne = (g) => {
  const words = gaWords(g.name);
  const path = String(g.path ?? "").toLowerCase();
  return {
    g, words, path, canon: gaCanon(g.a),
    terms: termsIn(words),
    pathBonus: KPATH.some((x) => path.includes(x)),
    forBox: /quillmere|brennick/.test(String(g.name ?? "").toLowerCase() + " " + path),
  };
};
// The list prepared once (the page replaces it whole on every read of it), with the positions
// of the addresses that match each term.
let gaPrepFor = null;
let gaPrepped = { list: [], byTerm: new Map(), byMain: new Map() };
const gaPrep = (list) => {
  if (gaPrepFor !== list) {
    gaPrepFor = list;
    const prepared = list.map(gaPrepOne);
    const byTerm = new Map();
    prepared.forEach((p, i) => {
      for (const t of p.terms) {
        if (!byTerm.has(t)) byTerm.set(t, []);
        byTerm.get(t).push(i);
      }
    });
    gaPrepped = { list: prepared, byTerm, byMain: new Map() };
  }
  return gaPrepped;
};

// dptFit, remembered per kind and type.
const KFIT = new Map();
const fitOf = (kind, type) => {
  let byType = KFIT.get(kind);
  if (!byType) KFIT.set(kind, (byType = new Map()));
  let f = byType.get(type);
  if (f === undefined) byType.set(type, (f = dptFit(kind, type)));
  return f;
};
const KNEG_SET = new Set(KNEG);
const KQTY_SET = new Set(KQTY);
const KCMD_SET = new Set(KCMD);
// Per list of main terms (one per key value): the terms that are part of the value's own main
// or measure terms, and the domains none of its main terms belongs to.
const KOWN = new Map();
const ownTerms = (main, measure) => {
  let o = KOWN.get(main);
  if (!o) {
    const own = [...main, ...measure];
    o = { part: new Set(KTERMS.filter((t) => own.some((x) => x.includes(t)))), foreignDoms: KDOM.filter((dom) => !main.some((t) => dom.includes(t))) };
    KOWN.set(main, o);
  }
  return o;
};

// The suggestion score of one address for a value; the address may come prepared.
const gaScore = (kind, main, measure, g, excl = [], settable = false, p = gaPrepOne(g)) => {
  const terms = p.terms;
  let mains = 0;
  for (const t of main) if (terms.has(t)) mains++;
  if (!mains) return 0;
  const fit = fitOf(kind, g.dpt);
  if (!fit) return 0;
  let s = 5 + 2 * fit + 2 * (mains - 1);
  for (const t of measure) {
    if (terms.has(t)) {
      s += 3;
      break;
    }
  }
  if (terms.has("aktuell")) s += 2;
  if (terms.has("gesamt")) s += 1;
  if (p.pathBonus) s += 1;
  const own = ownTerms(main, measure);
  for (const t of terms) {
    if (own.part.has(t)) continue;
    if (KNEG_SET.has(t)) s -= 6;
    if (KQTY_SET.has(t)) s -= 4;
    if (!settable && KCMD_SET.has(t)) s -= 6;
  }
  for (const t of excl) if (terms.has(t)) s -= 6;
  for (const dom of own.foreignDoms) if (dom.some((t) => terms.has(t))) return 0;
  if (kind === "power" && !terms.has("leistung")
    && p.words.some((w) => (w.startsWith("energie") && !w.startsWith("energiefluss")) || w.endsWith("energie"))) s -= 6;
  return s;
};

// The best address of the list for a key value, skipping the used ones (canonical texts); for a
// value the bus may set only addresses named for the box. None below 7. Only addresses that
// match a main term can score, so only those are looked at, in the list's order.
const suggestGa = (kv, used) => {
  const { row, dp } = kv;
  const settable = KINPUT.includes(dp.id);
  const prep = gaPrep(gas);
  let at = prep.byMain.get(row.main);
  if (!at) {
    const set = new Set();
    for (const t of row.main) for (const i of prep.byTerm.get(t) || []) set.add(i);
    at = [...set].sort((x, y) => x - y);
    prep.byMain.set(row.main, at);
  }
  let best = null;
  let top = 6;
  for (const i of at) {
    const p = prep.list[i];
    if (used.has(p.canon) || (settable && !p.forBox)) continue;
    const s = gaScore(row.kind, row.main, row.measure, p.g, row.excl, settable, p);
    if (s > top) {
      top = s;
      best = p.g;
    }
  }
  return best;
};

// ---- the values of this site ----

// The key value whose key ends a datapoint id ("grid_power_api" standing in for grid_power).
const keyOf = (id) => {
  const t = String(id ?? "");
  return KEYVALS.find((r) => t.endsWith("." + r.key) || (r.key === "grid_power" && t.endsWith(".grid_power_api")));
};
const kindOf = (id) => keyOf(id)?.kind || "";

// The devices of the state in order, then the box's own values; each key at most once, for the
// first device that has it. Each: row, device name and datapoint.
const keyPoints = () => {
  const devs = [...((ST && ST.devices) || [])];
  if (ST && Array.isArray(ST.virtual) && ST.virtual.length) devs.push({ id: "quillmere", name: "Quillmere Energy", datapoints: ST.virtual });
  const out = [];
  for (const row of KEYVALS) {
    for (const d of devs) {
      const pts = d.datapoints || [];
      const dp = pts.find((p) => p.id === d.id + "." + row.key) || (row.key === "grid_power" ? pts.find((p) => p.id === d.id + ".grid_power_api") : undefined);
      if (dp) {
        out.push({ row, device: d.name, dp });
        break;
      }
    }
  }
  return out;
};

// The name under which the page shows a datapoint: a key value's label, else its name in the
// state (translated with the state), else the id.
const dpLabel = (id) => {
  const row = keyOf(id);
  if (row) return row.label;
  for (const d of (ST && ST.devices) || []) for (const p of d.datapoints || []) if (p.id === id && p.name) return p.name;
  for (const p of (ST && ST.virtual) || []) if (p.id === id && p.name) return p.name;
  return id;
};

// ---- the warning line ----

// [class, text] of the line under an address field ("err", "warn" or "info"), or null.
const gaWarn = (id, a, type) => {
  const t = String(a ?? "").trim();
  if (!t) return null;
  if (!gaOk(t)) return ["err", _("Format: Hauptgruppe/Mittelgruppe/Adresse, z. B. 1/7/0")];
  const c = gaCanon(t);
  const other = ((KX && KX.mappings) || []).find((m) => m.datapoint !== id && gaCanon(m.ga) === c);
  if (other) return ["err", _("Diese Adresse beschreibt die Box schon ({label}).", { label: dpLabel(other.datapoint) })];
  const g = gaFind(c);
  const name = g && g.name ? g.name : _("ohne Namen");
  const typed = String(type ?? "").trim();
  if (g && g.dpt && typed && dptFit(kindOf(id), g.dpt) === 0) {
    return ["err", _("Gibt es im ETS-Projekt als {name} mit DPT {project} – passt nicht zu diesem Wert ({dpt}). Bitte eine andere Adresse wählen.", { name, project: g.dpt, dpt: typed })];
  }
  if (g) {
    let s = _("Gibt es im ETS-Projekt: {name}. Nur verwenden, wenn dort kein anderes Gerät sendet.", { name: g.dpt ? `${name} (${g.dpt})` : name });
    if (g.dpt && typed && g.dpt !== typed) s += " " + _("DPT im Projekt: {dpt}", { dpt: g.dpt }) + ".";
    return ["warn", s];
  }
  return ["info", gas.length ? _("Neue Adresse: nach dem Speichern über den ETS-Abgleich in die ETS übernehmen.") : _("Kein ETS-Projekt importiert: Adresse wird nicht geprüft.")];
};

// ---- saving ----

// The body of POST api/knx/mappings for a row: the address, the unit choice ("type|factor", or
// empty) and the typed type, each already trimmed; the pending ones stand in for empty fields.
const keyBody = (id, ga, unit, type) => {
  const row = keyOf(id);
  let dpt = "";
  let factor;
  if (unit) {
    const [t, f] = unit.split("|");
    dpt = t;
    factor = Number(f);
  }
  if (!dpt) dpt = type || (row && row.kind === "energy" ? "14.000" : row ? row.dpt : "");
  if (factor === undefined && row && row.kind === "energy") factor = 0.001;
  const body = { datapoint: id, ga, dpt: dpt || null };
  if (factor !== undefined) body.factor = factor;
  body.input = KINPUT.includes(id);
  return body;
};

// The unsaved entries: datapoint id to {ga, dpt, unit}, kept in browser storage; an unreadable
// value counts as empty, and only texts are taken from it.
const kdRead = () => {
  let v;
  try {
    v = JSON.parse(LS.get("kdraft", "{}"));
  } catch {
    return {};
  }
  const out = {};
  if (!v || typeof v !== "object" || Array.isArray(v)) return out;
  for (const [id, e] of Object.entries(v)) {
    if (!e || typeof e !== "object") continue;
    const entry = {};
    for (const k of ["ga", "dpt", "unit"]) if (typeof e[k] === "string" && e[k]) entry[k] = e[k];
    if (Object.keys(entry).length) out[id] = entry;
  }
  return out;
};
let KDRAFT = kdRead();
const kdStore = () => LS.set("kdraft", JSON.stringify(KDRAFT));
const mappingOf = (id) => ((KX && KX.mappings) || []).find((m) => m.datapoint === id);
// The ids with an address entered and no mapping yet.
const kdOpen = () => Object.keys(KDRAFT).filter((id) => KDRAFT[id].ga && !mappingOf(id));
