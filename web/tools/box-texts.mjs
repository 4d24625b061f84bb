// Lists every text the box can send to the page and checks the server-text table against it.
//
//   node web/tools/box-texts.mjs [--root REPO] [--templates PROGRAM] [--new] [--list]
//
// Texts come from two places:
// - the string literals of box/src, crates/*/src and crates/modules/*/src (comments and test
//   folders are not read; adjacent literals are joined, escapes read, "{}" and "{:…}" become
//   the variable part "{}"), apart from what the rules in `skipped` leave out;
// - the texts of the built-in device templates that the state reply carries, printed one JSON
//   text a line by PROGRAM (tests/support/template_texts.cpp, built with the tests on the box's
//   own template reader).
// Every text must be a row of web/i18n/srv.json or a line of web/i18n/srv-ignore.txt. Every
// row's German must still be sent by the box unless the row is marked "composed" (the box
// builds that text from pieces in code). Every row's sample (its German with each "{}" filled)
// must match its own row first, and every translation must hold exactly the row's places.
//
// --new appends a row with empty translations for every text that is neither a row nor
// ignored, so a new box message becomes a translation task. --list prints every text found.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { LANGS, srvRowErrors } from "../build.mjs";

const OTHERS = LANGS.slice(1);

// ---- C++ literals ----

const SIMPLE_ESC = { n: "\n", t: "\t", r: "\r", "\\": "\\", '"': '"', "'": "'", "?": "?", a: "\x07", b: "\b", f: "\f", v: "\v", 0: "\0" };

// Reads one C++ string literal's body (without quotes) into its text; UTF-8 source bytes are
// already characters here.
function unescape(body) {
  let out = "";
  for (let i = 0; i < body.length; i++) {
    const c = body[i];
    if (c !== "\\") {
      out += c;
      continue;
    }
    const n = body[++i];
    if (n === "x") {
      const m = /^[0-9a-fA-F]+/.exec(body.slice(i + 1));
      out += String.fromCharCode(parseInt(m[0], 16));
      i += m[0].length;
    } else if (n === "u" || n === "U") {
      const len = n === "u" ? 4 : 8;
      out += String.fromCodePoint(parseInt(body.slice(i + 1, i + 1 + len), 16));
      i += len;
    } else if (/[0-7]/.test(n) && n !== "0") {
      const m = /^[0-7]{1,3}/.exec(body.slice(i));
      out += String.fromCharCode(parseInt(m[0], 8));
      i += m[0].length - 1;
    } else {
      out += SIMPLE_ESC[n] ?? n;
    }
  }
  return out;
}

// The string literals of one C++ source: {text, line, raw, log} with adjacent literals joined.
// `log` is true inside the arguments of a logger call (qlm_core::log::info(...) and its kin).
export function cppLiterals(src) {
  const out = [];
  const logEnds = []; // stack of paren depths at which a logger call's arguments end
  let depth = 0;
  let line = 1;
  let last = null; // the literal that a following one would join
  let i = 0;
  const n = src.length;
  const isId = (c) => /[A-Za-z0-9_]/.test(c);
  while (i < n) {
    const c = src[i];
    if (c === "\n") {
      line++;
      i++;
      continue;
    }
    if (c === "/" && src[i + 1] === "/") {
      while (i < n && src[i] !== "\n") i++;
      continue;
    }
    if (c === "/" && src[i + 1] === "*") {
      const end = src.indexOf("*/", i + 2);
      const stop = end < 0 ? n : end + 2;
      for (let k = i; k < stop; k++) if (src[k] === "\n") line++;
      i = stop;
      continue;
    }
    if (c === "#" && /(^|\n)[ \t]*$/.test(src.slice(Math.max(0, i - 80), i))) {
      // A preprocessor line (with its continuations): an #include's <...> or "..." is a path.
      while (i < n && src[i] !== "\n") {
        if (src[i] === "\\" && src[i + 1] === "\n") {
          line++;
          i++;
        }
        i++;
      }
      continue;
    }
    if (c === "'") {
      // A digit separator (300'000) or a character literal.
      if (i > 0 && /[0-9a-fA-F]/.test(src[i - 1]) && /[0-9a-fA-F]/.test(src[i + 1] || "")) {
        const before = /[0-9A-Za-z_.]*$/.exec(src.slice(Math.max(0, i - 40), i))[0];
        if (/^[0-9]/.test(before)) {
          i++;
          continue;
        }
      }
      i++;
      while (i < n && src[i] !== "'") i += src[i] === "\\" ? 2 : 1;
      i++;
      last = null;
      continue;
    }
    if (c === '"') {
      // Prefix and raw form: R"delim( ... )delim".
      const pre = /(?:u8|[uUL])?R?$/.exec(src.slice(Math.max(0, i - 3), i))[0];
      const prefixStart = i - pre.length;
      const prefixIsOwn = prefixStart === 0 || !isId(src[prefixStart - 1]);
      const raw = prefixIsOwn && pre.endsWith("R");
      let text;
      const startLine = line;
      if (raw) {
        const open = src.indexOf("(", i);
        const delim = src.slice(i + 1, open);
        const close = src.indexOf(`)${delim}"`, open);
        text = src.slice(open + 1, close);
        for (const ch of text) if (ch === "\n") line++;
        i = close + delim.length + 2;
      } else {
        let j = i + 1;
        while (j < n && src[j] !== '"') j += src[j] === "\\" ? 2 : 1;
        text = unescape(src.slice(i + 1, j));
        i = j + 1;
      }
      const inLog = logEnds.length > 0;
      if (last && !raw && !last.raw) {
        last.text += text;
      } else {
        last = { text, line: startLine, raw, log: inLog };
        out.push(last);
      }
      continue;
    }
    if (/\s/.test(c)) {
      i++;
      continue;
    }
    if (isId(c)) {
      let j = i;
      while (j < n && isId(src[j])) j++;
      const word = src.slice(i, j);
      // qlm_core::log::warn( ... ) or log::warn( ... ): its arguments are log text.
      if (/^(trace|debug|info|warn|error)$/.test(word) && /\blog\s*::\s*$/.test(src.slice(Math.max(0, i - 20), i))) {
        let k = j;
        while (/\s/.test(src[k])) k++;
        if (src[k] === "(") logEnds.push(depth);
      }
      i = j;
      last = null;
      continue;
    }
    if (c === "(") depth++;
    else if (c === ")") {
      depth--;
      if (logEnds.length && logEnds[logEnds.length - 1] === depth) logEnds.pop();
    }
    last = null;
    i++;
  }
  return out;
}

// Format places "{}" and "{:…}" are the variable part "{}".
const normalise = (t) => t.replace(/\{:[^{}]*\}/g, "{}");

// Why a literal is not a text for the page, by a stated rule; "" when it is one.
// A single lower-case ASCII word ("ok", "inverter", "gesperrt") is taken for an identifier (a JSON
// key or enumeration word) unless the table has a row for it.
export function skipped(lit, rowTexts = new Set()) {
  const t = lit.text;
  if (lit.log) return "log";
  if (/^[a-z]+$/.test(t)) return rowTexts.has(t) ? "" : "identifier";
  if (lit.raw) return "raw"; // raw strings hold JSON, YAML and other file formats
  if (!/\p{L}\p{L}/u.test(t)) return "no word"; // punctuation, numbers, separators
  if (/^[A-Za-z0-9_.:/\-+*?=&%@$#|\[\]]+$/.test(t) && (!/[A-Z][a-z]{2}/.test(t) || /[a-z][A-Z]|[_./]/.test(t))) return "identifier"; // keys, paths, file and type names
  if (/^[a-z0-9_.]+$/.test(t)) return "identifier";
  if (/^(GET|POST|PUT|DELETE|HEAD|PATCH|OPTIONS) \//.test(t)) return "route";
  if (/^[\w.+-]+\/[\w.+-]+(;.*)?$/.test(t)) return "media type";
  if (/^[{[<]/.test(t) && /[}\]>]\s*$/.test(t) && /["=:]/.test(t)) return "file format";
  if (/^(SELECT|INSERT|DELETE|UPDATE|CREATE|PRAGMA|BEGIN|VACUUM) /.test(t)) return "SQL";
  if (/^[<&]/.test(t)) return "markup";
  if (/^%[-+ #0-9.]*[a-zA-Z]/.test(t) && !/\s\p{L}{3}/u.test(t)) return "format";
  return "";
}

function walk(dir, files) {
  for (const name of readdirSync(dir).sort()) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) {
      if (name !== "tests") walk(p, files);
    } else if (/\.(cpp|hpp|h|cc)$/.test(name)) files.push(p);
  }
}

// The folders whose sources the box is built from.
export function sourceDirs(root) {
  const dirs = [join(root, "box", "src")];
  const crates = join(root, "crates");
  for (const name of readdirSync(crates).sort()) {
    if (name === "modules") {
      for (const m of readdirSync(join(crates, name)).sort()) dirs.push(join(crates, name, m, "src"), join(crates, name, m, "include"));
    } else dirs.push(join(crates, name, "src"), join(crates, name, "include"));
  }
  return dirs.filter((d) => { try { return statSync(d).isDirectory(); } catch { return false; } });
}

// Every text of the sources: Map text → "file:line" of its first place.
export function sourceTexts(root) {
  const rowTexts = new Set(readRows(root).map((r) => r.de));
  const files = [];
  for (const d of sourceDirs(root)) walk(d, files);
  const texts = new Map();
  for (const f of files) {
    for (const lit of cppLiterals(readFileSync(f, "utf8"))) {
      if (skipped(lit, rowTexts)) continue;
      const t = normalise(lit.text);
      if (!texts.has(t)) texts.set(t, `${relative(root, f)}:${lit.line}`);
    }
  }
  return texts;
}

// The built-in templates' texts, one JSON text a line from the program.
export function templateTexts(program) {
  const texts = new Map();
  const outText = execFileSync(program, ["texts"], { encoding: "utf8" });
  for (const l of outText.split("\n")) {
    if (!l.trim()) continue;
    const t = JSON.parse(l);
    if (!texts.has(t)) texts.set(t, "built-in device templates");
  }
  return texts;
}

// ---- the table and the ignore list ----

export function readIgnore(root) {
  const p = join(root, "web", "i18n", "srv-ignore.txt");
  const map = new Map();
  const errors = [];
  readFileSync(p, "utf8").split("\n").forEach((l, i) => {
    if (!l.trim() || l.startsWith("#")) return;
    const m = /^(log|format|english|piece)\t(.*)$/.exec(l);
    if (!m) errors.push(`web/i18n/srv-ignore.txt:${i + 1}: a line is a reason (log, format, english, piece), a tab and the JSON text`);
    else map.set(JSON.parse(m[2]), m[1]);
  });
  return { map, errors };
}

const readRows = (root) => JSON.parse(readFileSync(join(root, "web", "i18n", "srv.json"), "utf8"));

// Writes the table one row a line, in the order given.
export function writeRows(root, rows) {
  const body = rows.map((r) => "  " + JSON.stringify(r)).join(",\n");
  writeFileSync(join(root, "web", "i18n", "srv.json"), `[\n${body}\n]\n`);
}

// The table and the ignore list against the texts found: the faults, each naming where.
export function check(root, texts) {
  const rows = readRows(root);
  const { map: ignore, errors } = readIgnore(root);
  const rowTexts = new Set(rows.map((r) => r.de));
  for (const [t, where] of texts) {
    if (!rowTexts.has(t) && !ignore.has(t)) errors.push(`${where}: ${JSON.stringify(t)} is neither a row of web/i18n/srv.json nor in web/i18n/srv-ignore.txt`);
  }
  for (const [i, r] of rows.entries()) {
    if (!r.composed && !texts.has(r.de)) errors.push(`web/i18n/srv.json row ${i + 1}: ${JSON.stringify(r.de)} is no longer sent by the box (remove the row, or mark it "composed" when the box builds it from pieces)`);
    if (ignore.has(r.de)) errors.push(`web/i18n/srv.json row ${i + 1}: ${JSON.stringify(r.de)} is also in web/i18n/srv-ignore.txt`);
  }
  errors.push(...srvRowErrors(rows));
  return errors;
}

export function allTexts(root, program) {
  const texts = sourceTexts(root);
  if (program) for (const [t, w] of templateTexts(program)) if (!texts.has(t)) texts.set(t, w);
  return texts;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const arg = (name) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : undefined; };
  const root = resolve(arg("--root") || join(dirname(fileURLToPath(import.meta.url)), "..", ".."));
  const texts = allTexts(root, arg("--templates"));
  if (process.argv.includes("--list")) {
    for (const [t, w] of texts) console.log(`${w}\t${JSON.stringify(t)}`);
    process.exit(0);
  }
  if (process.argv.includes("--new")) {
    const rows = readRows(root);
    const { map: ignore } = readIgnore(root);
    const have = new Set(rows.map((r) => r.de));
    let added = 0;
    for (const t of texts.keys()) {
      if (have.has(t) || ignore.has(t)) continue;
      rows.push({ de: t, ...Object.fromEntries(OTHERS.map((l) => [l, ""])) });
      added++;
    }
    writeRows(root, rows);
    console.log(`box texts: ${added} new rows with empty translations appended to web/i18n/srv.json`);
    process.exit(0);
  }
  const errors = check(root, texts);
  for (const e of errors) console.error(`box texts: ${e}`);
  if (errors.length) {
    console.error("box texts: every text the box can send needs a row in web/i18n/srv.json (translated in en, nl, fr, it, es) or a line in web/i18n/srv-ignore.txt; `node web/tools/box-texts.mjs --new` appends the missing rows");
    process.exit(1);
  }
  console.log(`box texts: ${texts.size} texts, all covered`);
}

