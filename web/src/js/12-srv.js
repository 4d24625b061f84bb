// The box's German texts in the page's language, through the server-text table SRV (empty in
// the German page, which returns every text at once). Every result is plain text: callers
// escape it where it enters markup.

// Rows without variable parts are looked up whole; the others are tried in table order. The
// table's own check makes both ways give the first matching row.
// A pattern's fixed text before its first and after its last variable part is checked before
// the pattern itself runs.
const SRV_EXACT = new Map();
const SRV_RE = [];
const srvUnescape = (s) => s.replace(/\\([\s\S])/g, "$1");
for (const [pattern, to] of SRV) {
  const fixed = pattern.slice(1, -1).split("([\\s\\S]*?)");
  if (fixed.length === 1) SRV_EXACT.set(srvUnescape(fixed[0]), to);
  else SRV_RE.push([new RegExp(pattern), to, srvUnescape(fixed[0]), srvUnescape(fixed[fixed.length - 1])]);
}
// Texts come again with every read: results are kept, up to a bound.
const SRV_SEEN = new Map();

// The translation of a whole text, or null when no row matches it. Captured parts are put in
// through a function (a "$" in a box text stays as it is) after going through srv themselves;
// every row has fixed text, so each part is shorter than its text and the recursion ends.
const srvRow = (t) => {
  const exact = SRV_EXACT.get(t);
  if (exact !== undefined) return exact;
  for (const [re, to, head, tail] of SRV_RE) {
    if (!t.startsWith(head) || !t.endsWith(tail)) continue;
    const m = re.exec(t);
    if (m) return to.replace(/\{(\d+)\}/g, (_m, n) => srv(m[Number(n)]));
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
    out = row === null ? t : row;
    if (SRV_SEEN.size >= 5000) SRV_SEEN.clear();
    SRV_SEEN.set(t, out);
  }
  return out;
}

// Longer texts: a text that is a row of its own whole; else sentence by sentence (cut after
// ".", "!" or "?" followed by white space), joined by single blanks. Non-texts stay as they are.
const srvText = (text) => {
  if (!SRV.length || typeof text !== "string") return text;
  const whole = SRV_EXACT.get(text);
  if (whole !== undefined) return whole;
  return text.split(/(?<=[.!?])\s+/).map(srv).join(" ");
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
