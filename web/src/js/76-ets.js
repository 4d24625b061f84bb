// Reading the installer's ETS files in the browser: the project archive (.knxproj, also with a
// project password), the group-address export as XML or CSV. The box receives only the finished
// list. Nothing here touches the page while it loads, so node's tests can load this part alone.

// A 16-bit group address as main/middle/sub.
const gaStr = (n) => `${(n >> 11) & 31}/${(n >> 8) & 7}/${n & 255}`;

// "DPST-9-24" → "9.024", "DPT-9" → "9", anything else → null.
const dptStr = (s) => {
  const t = String(s || "");
  const sub = /DPST-(\d+)-(\d+)/.exec(t);
  if (sub) return `${Number(sub[1])}.${sub[2].padStart(3, "0")}`;
  const main = /DPT-(\d+)/.exec(t);
  return main ? String(Number(main[1])) : null;
};

// The ZIP password of a protected ETS 6 project: the typed password's UTF-16 code units as
// little-endian bytes, PBKDF2-HMAC-SHA-256 over the project format's published salt with 65536
// rounds to 32 bytes, in standard Base64.
const ETS6_SALT = "21.project.ets.knx.org";
const ets6Password = async (password) => {
  const bytes = new Uint8Array(password.length * 2);
  for (let i = 0; i < password.length; i++) {
    const c = password.charCodeAt(i);
    bytes[2 * i] = c & 255;
    bytes[2 * i + 1] = c >> 8;
  }
  const key = await crypto.subtle.importKey("raw", bytes, "PBKDF2", false, ["deriveBits"]);
  const bits = await crypto.subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt: new TextEncoder().encode(ETS6_SALT), iterations: 65536 }, key, 256);
  return btoa(String.fromCharCode(...new Uint8Array(bits)));
};

// Group addresses of ETS project data (numeric addresses) or of the ETS export (texts). The path
// is the chain of group ranges that directly enclose an address, outermost first.
const gasFromXml = (text) => {
  const doc = new DOMParser().parseFromString(text, "application/xml");
  if (doc.getElementsByTagName("parsererror").length) throw new Error(_("Die Datei ist kein gültiges XML."));
  const out = [];
  for (const el of doc.getElementsByTagNameNS("*", "GroupAddress")) {
    const addr = el.getAttribute("Address");
    if (addr === null) continue;
    const names = [];
    for (let p = el.parentElement; p && p.localName === "GroupRange"; p = p.parentElement) {
      const n = p.getAttribute("Name");
      if (n) names.unshift(n);
    }
    out.push({
      a: /^\d+$/.test(addr) ? gaStr(Number(addr)) : addr,
      name: el.getAttribute("Name") || "",
      dpt: dptStr(el.getAttribute("DatapointType")) || dptStr(el.getAttribute("DPTs")),
      path: names.join(" › "),
    });
  }
  return out;
};

// One CSV line into cells; quoted cells may hold the separator and doubled quotes.
const csvCells = (line, sep) => {
  const cells = [];
  let cell = "";
  let quoted = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (quoted) {
      if (c === '"' && line[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (c === '"') quoted = false;
      else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === sep) {
      cells.push(cell);
      cell = "";
    } else cell += c;
  }
  cells.push(cell);
  return cells;
};

// The ETS group-address export as CSV: columns found by name, three-level addresses only.
const gasFromCsv = (text) => {
  const lines = text.replace(/^\uFEFF/, "").split(/\r?\n/).filter((l) => l.trim() !== "");
  if (!lines.length) return [];
  const count = (ch) => lines[0].split(ch).length - 1;
  const sep = count(";") >= count(",") ? ";" : ",";
  const head = csvCells(lines[0], sep).map((h) => h.toLowerCase());
  const col = (test) => head.findIndex(test);
  const ai = col((h) => h.includes("address"));
  const ni = col((h) => h.includes("name"));
  const di = col((h) => h.includes("datapoint") || h.includes("dpt"));
  if (ai < 0) throw new Error(_("In der CSV-Datei fehlt die Spalte „Address“."));
  const out = [];
  for (const line of lines.slice(1)) {
    const cells = csvCells(line, sep);
    const a = (cells[ai] || "").trim();
    if (!/^\d+\/\d+\/\d+$/.test(a)) continue;
    const t = di < 0 ? "" : (cells[di] || "").trim();
    out.push({ a, name: ni < 0 ? "" : cells[ni] || "", dpt: di < 0 ? null : dptStr(t) || t || null, path: "" });
  }
  return out;
};

// An error that asks for the project password.
const pwError = (text) => Object.assign(new Error(text), { password: true });
const PW_FAILED = /password|passwort|signature/i;

// zip.js from the box, loaded the first time a project archive is read: no other screen needs
// it, and every page load would parse it. A failed load is tried again with the next file.
let zipLoading = null;
const loadZip = () => {
  if (typeof zip !== "undefined" && zip.ZipReader) return Promise.resolve();
  zipLoading ??= new Promise((resolve, reject) => {
    const s = document.createElement("script");
    s.src = "vendor/zip.min.js";
    s.onload = () => resolve();
    s.onerror = () => {
      s.remove();
      zipLoading = null;
      reject(new Error(_("Entpacker nicht geladen.")));
    };
    document.head.append(s);
  });
  return zipLoading;
};

// The group addresses of an ETS project archive; typed: the text of the password field.
const readKnxproj = async (file, typed) => {
  await loadZip();
  if (typeof zip === "undefined" || !zip.ZipReader) throw new Error(_("Entpacker nicht geladen."));
  zip.configure({ useWebWorkers: false, useCompressionStream: true });
  const notProject = () => new Error(_("Das ist keine ETS-Projektdatei."));
  const entriesOf = async (reader) => {
    try {
      return await new zip.ZipReader(reader).getEntries();
    } catch {
      throw notProject();
    }
  };
  const entries = await entriesOf(new zip.BlobReader(file));
  let schema = 0;
  const master = entries.find((e) => /(^|\/)knx_master\.xml$/i.test(e.filename));
  if (master) {
    const head = await master.getData(new zip.TextWriter());
    const ns = /\sxmlns\s*=\s*["']([^"']*)["']/.exec(head);
    const m = ns && /\/xml\/project\/(\d+)$/.exec(ns[1]);
    if (m) schema = Number(m[1]);
  }
  const inner = entries.find((e) => /^P-[0-9A-F]+\.zip$/i.test(e.filename));
  if (!inner) {
    const data = entries.find((e) => /^P-[0-9A-F]+\/0\.xml$/i.test(e.filename));
    if (!data) throw new Error(_("Keine Projektdaten (P-…/0.xml) gefunden."));
    return gasFromXml(await data.getData(new zip.TextWriter()));
  }
  const innerEntries = await entriesOf(new zip.Uint8ArrayReader(await inner.getData(new zip.Uint8ArrayWriter())));
  const data = innerEntries.find((e) => /(^|\/)0\.xml$/i.test(e.filename));
  if (!data) throw new Error(_("Im geschützten Projektarchiv wurde keine Projektdatei gefunden."));
  if (!data.encrypted) return gasFromXml(await data.getData(new zip.TextWriter()));
  if (!globalThis.crypto || !crypto.subtle) {
    throw new Error(_("Geschützte Projekte lassen sich hier nur öffnen, wenn die Box über „localhost“ aufgerufen wird. Alternativ in der ETS die Gruppenadressen als XML exportieren."));
  }
  if (!typed) throw pwError(_("Dieses Projekt ist mit einem Passwort geschützt."));
  const derived = await ets6Password(typed);
  for (const password of schema >= 21 ? [derived, typed] : [typed, derived]) {
    let text;
    try {
      text = await data.getData(new zip.TextWriter(), { password });
    } catch (e) {
      if (PW_FAILED.test(String(e && e.message))) continue;
      throw e;
    }
    return gasFromXml(text);
  }
  throw pwError(_("Das Passwort ist falsch."));
};
