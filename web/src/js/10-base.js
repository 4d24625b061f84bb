// Shared functions of every screen. Nothing here touches the page while it loads, apart from
// reading the root's language, so node's tests can load this part alone.

// A marked text with its named places ({n}) filled from the object given. The build puts the
// translation in place of the German literal.
function _(text, places) {
  if (!places) return text;
  return text.replace(/\{(\w+)\}/g, (m, k) => (k in places ? String(places[k]) : m));
}

// The server-text table of this page's language: [pattern, replacement] rows (empty in German).
const SRV = /*@srv*/[];

const $ = (id) => document.getElementById(id);

const esc = (s) => (s === null || s === undefined ? "" : String(s))
  .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

const LOC = { de: "de-AT", en: "en-GB", nl: "nl-NL", fr: "fr-FR", it: "it-IT", es: "es-ES" }[document.documentElement.lang] || "de-AT";

// The line that says the data of the named periodic reads (separated by blanks) could not be
// read; shown while the last of those reads failed (runRead).
const readErr = (names) => `<p class="msg err" data-readerr="${names}" hidden>${esc(_("Daten konnten nicht gelesen werden."))}</p>`;

// The hidden name of an action column's header cell.
const ACTS_TH = `<th><span class="vh">${esc(_("Aktionen"))}</span></th>`;

const isNum = (x) => typeof x === "number" && Number.isFinite(x);

// Charts are drawn at the width they are shown at, one unit a pixel, so that their labels keep
// their size on a phone: the width of a chart's box, 1000 while it is not shown (90-start.js
// draws them again when the width changes).
const CHART_W = 1000;
const chartWidth = (el) => Math.round(el ? el.clientWidth : 0) || CHART_W;

// A number typed into a field, with its first comma as the decimal point: null when the field is
// empty or holds no number.
const typedNum = (s) => {
  const t = String(s ?? "").trim();
  if (!t) return null;
  const n = Number(t.replace(",", "."));
  return Number.isFinite(n) ? n : null;
};

// The number and time formats are made once each: toLocaleString makes a new one on every call,
// and a redraw formats hundreds of values.
const NUM_FORMATS = new Map();
const numFormat = (key, opts) => {
  let f = NUM_FORMATS.get(key);
  if (!f) NUM_FORMATS.set(key, (f = new Intl.NumberFormat(LOC, opts)));
  return f;
};

// The page's numbers are written here, not by Intl: the browser's first number format costs it
// 30 to 80 ms, more than drawing the whole first state. The result is the same as Intl's for
// every language of the page (a page test compares both): the number's shortest digits rounded
// half away from zero, the locale's marks; [group mark, decimal mark, fewest integer digits
// that are grouped].
const NUM_MARKS = { "de-AT": ["\u00a0", ",", 4], "en-GB": [",", ".", 4], "nl-NL": [".", ",", 4], "fr-FR": ["\u202f", ",", 4], "it-IT": [".", ",", 5], "es-ES": [".", ",", 5] }[LOC];
// x with at least min and at most max decimals; a value that rounds to zero has no minus sign.
const numText = (x, min, max) => {
  const digits = String(Math.abs(x));
  if (!NUM_MARKS || !Number.isFinite(x) || /e/.test(digits)) return numFormat(`${min}-${max}`, { minimumFractionDigits: min, maximumFractionDigits: max, signDisplay: "negative" }).format(x);
  let [int, frac = ""] = digits.split(".");
  if (frac.length > max) {
    const up = frac[max] >= "5";
    frac = frac.slice(0, max);
    if (up) {
      const all = (BigInt(int + frac) + 1n).toString().padStart(int.length + max, "0");
      [int, frac] = [all.slice(0, all.length - max), all.slice(all.length - max)];
    }
  }
  frac = frac.padEnd(min, "0");
  while (frac.length > min && frac.endsWith("0")) frac = frac.slice(0, -1);
  const [group, mark, from] = NUM_MARKS;
  if (int.length >= from) int = int.replace(/\B(?=(\d{3})+$)/g, group);
  const sign = x < 0 && /[1-9]/.test(int + frac) ? "-" : "";
  return sign + int + (frac ? mark + frac : "");
};

// A number in the page's locale with exactly d decimals.
const de = (x, d = 1) => numText(Number(x), d, d);

const kW = (w) => (isNum(w) ? de(w / 1000, 1) + " kW" : "–");

const fmtW = (w) => {
  if (!isNum(w)) return "–";
  return Math.abs(w) >= 1000 ? kW(w) : de(w, 0) + " W";
};

// A value with its unit: numbers with at most one decimal, texts escaped.
const fmt = (v, unit) => {
  if (v === null || v === undefined || (typeof v === "number" && !Number.isFinite(v))) return "–";
  if (typeof v === "number") {
    if (unit === "W") return fmtW(v);
    const s = numText(v, 0, 1);
    return unit ? s + " " + esc(unit) : s;
  }
  return unit ? esc(v) + " " + esc(unit) : esc(v);
};

// Local hours and minutes of a time stamp in milliseconds.
let hmFormat = null;
const hm = (ms) => (isNum(ms) ? (hmFormat ??= new Intl.DateTimeFormat(LOC, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" })).format(new Date(ms)) : "–");

const QUAL = { ok: _("aktuell"), stale: _("veraltet"), error: _("Fehler") };

// Browser storage under the "qlm-" prefix; without storage the default is read and writes are dropped.
const LS = {
  get(key, dflt) {
    try {
      const v = localStorage.getItem("qlm-" + key);
      return v === null || v === undefined ? dflt : v;
    } catch {
      return dflt;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem("qlm-" + key, String(value));
    } catch {
      // storage refused: the value lives as long as the page
    }
  },
};

// Brings the children of an element to those of the markup given, changing only what differs:
// the elements that stay keep their identity, so a read that redraws a list leaves the focus, a
// pending confirmation and what was typed where they are. Children with an id or a data-key are
// matched by it, the others in order; an element marked data-keep is left as it is (its content
// belongs to the code that made it, e.g. a form with its message).
const nodeKey = (n) => (n.nodeType === 1 ? n.id || n.getAttribute("data-key") || "" : "");
const morphNode = (to, from) => {
  if (to.nodeType !== 1) {
    if (to.nodeValue !== from.nodeValue) to.nodeValue = from.nodeValue;
    return;
  }
  if (to.hasAttribute("data-keep")) return;
  // A field whose markup changed shows the markup's state; one whose markup stayed keeps what
  // was typed or chosen.
  const field = to.tagName === "INPUT" || to.tagName === "OPTION";
  const was = field ? fieldState(to) : null;
  for (const { name } of [...to.attributes]) if (!from.hasAttribute(name)) to.removeAttribute(name);
  for (const { name, value } of from.attributes) to.setAttribute(name, value);
  if (field && fieldState(to) !== was) showField(to);
  // What was drawn into it on its own is drawn again by its next redraw.
  to.__html = undefined;
  morphKids(to, from);
};
// The state a field's markup gives it: an option's choice, a box's tick, an input's value.
const fieldState = (el) => (el.tagName === "OPTION" ? String(el.hasAttribute("selected"))
  : el.type === "checkbox" || el.type === "radio" ? String(el.hasAttribute("checked")) : el.getAttribute("value"));
const showField = (el) => {
  if (el.tagName === "OPTION") el.selected = el.hasAttribute("selected");
  else if (el.type === "checkbox" || el.type === "radio") el.checked = el.hasAttribute("checked");
  else el.value = el.getAttribute("value") ?? "";
};
const morphKids = (to, from) => {
  const keyed = new Map();
  const loose = [];
  for (const n of to.childNodes) {
    const k = nodeKey(n);
    if (k) keyed.set(k, n);
    else loose.push(n);
  }
  let prev = null;
  for (const n of [...from.childNodes]) {
    const k = nodeKey(n);
    let cur = k ? keyed.get(k) : loose.shift();
    if (k) keyed.delete(k);
    if (cur && cur.nodeType === n.nodeType && cur.nodeName === n.nodeName) morphNode(cur, n);
    else cur = n;
    const at = prev ? prev.nextSibling : to.firstChild;
    if (at !== cur) to.insertBefore(cur, at);
    prev = cur;
  }
  for (let n = prev ? prev.nextSibling : to.firstChild; n; n = prev ? prev.nextSibling : to.firstChild) n.remove();
};
const morph = (el, html) => {
  if (!el || el.__html === html) return;
  el.__html = html;
  const t = document.createElement("template");
  t.innerHTML = html;
  morphKids(el, t.content);
};

// Tells assistive technology a message: the page's live region, always present, or an open
// dialog's takes it (emptied first, so that the same message said again is told again).
const announce = (text) => {
  const live = document.querySelector("#layer [data-live]") || $("live");
  if (!live) return;
  live.textContent = "";
  live.textContent = text;
};

// Shows a message in an element (or the element with that id) and announces it.
const say = (el, text, err) => {
  const e = typeof el === "string" ? $(el) : el;
  if (!e) return;
  e.hidden = false;
  e.className = err ? "msg err" : "msg";
  e.textContent = text;
  announce(text);
};

// A switch; attrs is markup of the caller's own (never outside text).
const togHtml = (on, attrs = "", disabled = false) =>
  `<button type="button" class="tog" role="switch" aria-checked="${on ? "true" : "false"}" ${attrs}${disabled ? " disabled" : ""}><span></span></button>`;

// At most two decimals with a decimal comma, for form fields; empty for none.
const n2 = (x) => {
  if (!isNum(x)) return "";
  const r = Math.sign(x) * Math.round(Math.abs(x) * 100) / 100;
  return String(r === 0 ? 0 : r).replace(".", ",");
};
