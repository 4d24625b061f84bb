// The box's German texts in the page's language, through the server-text table SRV (empty in
// the German page, which returns every text at once). Every result is plain text: callers
// escape it where it enters markup.

// SRV rows are [German text with "{}" for each variable part, translation with "{1}", "{2}" …].
// Rows without variable parts are looked up whole; the others become patterns anchored at both
// ends (fixed text escaped, each "{}" a lazy group over any text) and are tried in table order.
// The table's own check makes both ways give the first matching row. A pattern's fixed text
// before its first and after its last variable part is checked before the pattern runs.
// A row whose German spans sentences is marked: srvText tries those rows on runs of sentences.
const SENTENCE_END = /(?<=[.!?])\s+/;
const SRV_EXACT = new Map();
const SRV_RE = [];
for (const [german, to] of SRV) {
  const fixed = german.split("{}");
  // A variable part followed by a capital may end a sentence of its own ("{} Der …").
  const spans = german.replace(/\{\}(?=\s+\p{Lu})/gu, "{}.").split(SENTENCE_END).length > 1;
  if (fixed.length === 1) SRV_EXACT.set(german, to);
  else {
    const re = new RegExp("^" + fixed.map((f) => f.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&")).join("([\\s\\S]*?)") + "$");
    SRV_RE.push({ re, to, head: fixed[0], tail: fixed[fixed.length - 1], spans });
  }
}
// Texts come again with every read: results are kept, up to a bound.
const SRV_SEEN = new Map();
const SRV_TEXT_SEEN = new Map();
const keep = (seen, t, out) => {
  if (seen.size >= 5000) seen.clear();
  seen.set(t, out);
  return out;
};

// A number as the box writes it in a German text ("0,6", "1.234,5", "-3,25"), with what follows
// it after a blank ("0,6 kWh"): written in the page's own form.
const DE_NUM = /^(-?\d{1,3}(?:\.\d{3})+(?:,\d+)?|-?\d+,\d+)((?:\s[\s\S]*)?)$/;
const pageNum = (t) => {
  const m = DE_NUM.exec(t);
  if (!m) return t;
  const d = (m[1].split(",")[1] || "").length;
  return de(Number(m[1].replace(/\./g, "").replace(",", ".")), d) + m[2];
};

// The translation of a whole text by the first row that matches it (only the rows that span
// sentences when `spanning`), or null. Captured parts are put in through a function (a "$" in a
// box text stays as it is) after going through srv themselves; a part that no row takes and is
// a German number is written in the page's form. Every row has fixed text, so each part is
// shorter than its text and the recursion ends.
const srvRow = (t, spanning = false) => {
  if (!spanning) {
    const exact = SRV_EXACT.get(t);
    if (exact !== undefined) return exact;
  }
  for (const { re, to, head, tail, spans } of SRV_RE) {
    if ((spanning && !spans) || !t.startsWith(head) || !t.endsWith(tail)) continue;
    const m = re.exec(t);
    // A run of sentences belongs to a row only when no variable part spans a sentence's end:
    // else the row would swallow the sentences after it.
    if (!m || (spanning && m.slice(1).some((part) => /[.!?]\s/.test(part)))) continue;
    return to.replace(/\{(\d+)\}/g, (_m, n) => {
      const part = m[Number(n)];
      const tr = srv(part);
      return tr === part ? pageNum(part) : tr;
    });
  }
  return null;
};

// The whole text translated by the table, or unchanged; null and undefined count as empty.
function srv(text) {
  const t = text === null || text === undefined ? "" : String(text);
  if (!SRV.length) return t;
  let out = SRV_SEEN.get(t);
  if (out === undefined) {
    const row = srvRow(t);
    out = keep(SRV_SEEN, t, row === null ? t : row);
  }
  return out;
}

// Longer texts, cut into sentences (after ".", "!" or "?" followed by white space): from each
// sentence on, the longest run of sentences that a row spanning sentences matches (or that is a
// row of its own whole) goes as one, else the sentence alone through srv; the results are joined
// by single blanks. Non-texts stay as they are.
const srvText = (text) => {
  if (!SRV.length || typeof text !== "string") return text;
  const seen = SRV_TEXT_SEEN.get(text);
  if (seen !== undefined) return seen;
  const s = text.split(SENTENCE_END);
  const out = [];
  for (let i = 0; i < s.length;) {
    let hit = null;
    let end = i + 1;
    for (let j = s.length; j > i + 1 && hit === null; j--) {
      const run = s.slice(i, j).join(" ");
      hit = SRV_EXACT.get(run) ?? srvRow(run, true);
      end = j;
    }
    out.push(hit === null ? srv(s[i]) : hit);
    i = hit === null ? i + 1 : end;
  }
  return keep(SRV_TEXT_SEEN, text, out.join(" "));
};

// Texts of the device templates: one phrase, several sentences, or parts joined by " · ". A
// text with parts goes part by part unless it is a row of its own whole, so that a general row
// ("{}: {}") never takes two parts as one.
const trPart = (t) => {
  const whole = srv(t);
  return whole !== t ? whole : srvText(t);
};
const trWhole = (text) => {
  if (!SRV.length || text === null || text === undefined) return text;
  const t = String(text);
  const exact = SRV_EXACT.get(t);
  if (exact !== undefined) return exact;
  return t.includes(" · ") ? t.split(" · ").map(trPart).join(" · ") : trPart(t);
};

// The state reply translated in place: datapoints' label, name and error, checks' label, text
// and guide lines, for every device and the box's own values.
const trPoints = (points) => {
  for (const p of points || []) {
    if (typeof p.label === "string") p.label = srv(p.label);
    if (typeof p.name === "string") p.name = srv(p.name);
    if (typeof p.error === "string") p.error = trWhole(p.error);
  }
};
const trState = (st) => {
  if (!SRV.length || !st || typeof st !== "object") return st;
  for (const d of st.devices || []) {
    trPoints(d.datapoints);
    for (const c of d.checks || []) {
      if (typeof c.label === "string") c.label = srv(c.label);
      if (typeof c.text === "string") c.text = trWhole(c.text);
      if (Array.isArray(c.guide)) c.guide = c.guide.map(trWhole);
    }
  }
  trPoints(st.virtual);
  return st;
};
