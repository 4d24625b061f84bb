// Builds the six pages of the box from one German source and five catalogues.
//
//   node web/build.mjs --out DIR [--root WEBDIR]
//
// Writes page-de.html ... page-es.html and beside each the Content-Security-Policy that its
// GET / sends (page-xx.csp, with the hashes of the page's two inline scripts). Refuses, naming the
// language, the text and the file: a marked text missing from a catalogue, a catalogue entry no
// source marks, a translation whose places differ from the German, a translation equal to its
// German text unless listed in i18n/same.txt, a page over 360 KB. Same input, same bytes out.
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const LANGS = ["de", "en", "nl", "fr", "it", "es"];
export const MAX_PAGE = 360 * 1024;

// _("German text") in the script; the first argument is always a plain string literal.
const SCRIPT_MARK = /\b_\(\s*"((?:[^"\\\n]|\\.)*)"/g;
// The same, with the call's closing parenthesis when the text is its only argument.
const SCRIPT_MARK_WHOLE = /\b_\(\s*"((?:[^"\\\n]|\\.)*)"(\s*\))?/g;
// {{German text}} in markup and attributes.
const MARKUP_MARK = /\{\{([^{}]+)\}\}/g;

// A marker may carry a context before "|": "Ziel|Kunde" is the text "Kunde" with its own key.
const german = (key) => key.slice(key.indexOf("|") + 1);
const places = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(",");

const htmlEsc = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;").replace(/'/g, "&#39;");
// A JS string literal that is safe inside an inline script element.
const jsLit = (s) => JSON.stringify(s).replace(/</g, "\\u003c").replace(/\u2028/g, "\\u2028").replace(/\u2029/g, "\\u2029");

export function readSources(root) {
  const jsDir = join(root, "src", "js");
  const parts = readdirSync(jsDir).filter((f) => f.endsWith(".js")).sort()
    .map((f) => ({ file: `src/js/${f}`, text: readFileSync(join(jsDir, f), "utf8") }));
  return {
    html: readFileSync(join(root, "src", "page.html"), "utf8"),
    first: readFileSync(join(root, "src", "first.js"), "utf8"),
    css: readFileSync(join(root, "src", "style.css"), "utf8"),
    parts,
  };
}

export function readCatalogues(root) {
  const cat = {};
  for (const lang of LANGS.slice(1)) cat[lang] = JSON.parse(readFileSync(join(root, "i18n", `${lang}.json`), "utf8"));
  const same = new Set(readFileSync(join(root, "i18n", "same.txt"), "utf8").split("\n").map((l) => l.trim()).filter((l) => l && !l.startsWith("#")));
  const srv = JSON.parse(readFileSync(join(root, "i18n", "srv.json"), "utf8"));
  return { cat, same, srv };
}

// Every marked text with the file that marks it first.
export function markedTexts(src) {
  const found = new Map();
  const add = (key, file) => { if (!found.has(key)) found.set(key, file); };
  for (const m of src.html.matchAll(MARKUP_MARK)) add(m[1], "src/page.html");
  for (const p of src.parts) for (const m of p.text.matchAll(SCRIPT_MARK)) add(JSON.parse(`"${m[1]}"`), p.file);
  return found;
}

export function check(src, { cat, same, srv }) {
  const errors = [...srvRowErrors(srv, { complete: false }), ...srvCatalogueErrors(srv, cat)];
  const marked = markedTexts(src);
  for (const lang of LANGS.slice(1)) {
    const c = cat[lang];
    for (const [key, file] of marked) {
      const de = german(key);
      if (!Object.hasOwn(c, key)) errors.push(`${lang}: "${key}" (${file}) is missing from i18n/${lang}.json`);
      else if (places(c[key]) !== places(de)) errors.push(`${lang}: "${key}" (${file}): the translation "${c[key]}" has other places than the German`);
      else if (c[key] === de && !same.has(de)) errors.push(`${lang}: "${key}" (${file}): the translation equals the German text; list it in i18n/same.txt if that is right`);
    }
    for (const key of Object.keys(c)) {
      if (!marked.has(key)) errors.push(`${lang}: "${key}" (i18n/${lang}.json) is marked in no source`);
    }
  }
  return errors;
}

// ---- the server-text table ----
// A row's German text with "{}" for each variable part becomes a pattern anchored at both ends:
// fixed parts escaped, each "{}" a lazy group over any text, line breaks included.
const reEsc = (s) => s.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
export const srvPattern = (de) => "^" + de.split("{}").map(reEsc).join("([\\s\\S]*?)") + "$";
const groups = (de) => de.split("{}").length - 1;
// The numbered places of a translation, sorted: "{1}", "{2}" ...
const numbered = (s) => [...s.matchAll(/\{(\d+)\}/g)].map((m) => Number(m[1])).sort((a, b) => a - b);
// A German row text with each "{}" filled by a word, as the box might send it.
export const srvSample = (de) => de.split("{}").reduce((a, b, i) => a + "Wert" + i + b);

// The table's own faults: a row without fixed text or with two variable parts side by side (srv
// would recurse without end or split a text at random), a translation that does not hold
// exactly its row's places, a row that a row before it shadows. With `complete`, also a row
// whose translation is still empty (a row that `box-texts.mjs --new` appended); the build
// leaves such a row out of that language's table instead.
export function srvRowErrors(rows, { complete = true } = {}) {
  const errors = [];
  const res = rows.map((r) => new RegExp(srvPattern(String(r.de))));
  const seen = new Set();
  rows.forEach((r, i) => {
    const at = `web/i18n/srv.json row ${i + 1} ${JSON.stringify(r.de)}`;
    if (typeof r.de !== "string" || !r.de.replace(/\{\}/g, "").trim()) {
      errors.push(`${at}: a row needs fixed text besides its variable parts`);
      return;
    }
    if (r.de.includes("{}{}")) errors.push(`${at}: two variable parts side by side`);
    if (seen.has(r.de)) errors.push(`${at}: the same German text twice`);
    seen.add(r.de);
    const want = Array.from({ length: groups(r.de) }, (_, k) => k + 1).join(",");
    for (const lang of LANGS.slice(1)) {
      const t = r[lang];
      if (typeof t !== "string") errors.push(`${at}: no ${lang} translation`);
      else if (!t) {
        if (complete) errors.push(`${at}: the ${lang} translation is empty`);
      } else if (numbered(t).join(",") !== want) {
        errors.push(`${at}: the ${lang} translation ${JSON.stringify(t)} must hold ${want ? want.split(",").map((n) => `{${n}}`).join(" ") : "no places"}, each once`);
      }
    }
    const sample = srvSample(r.de);
    const first = res.findIndex((re) => re.test(sample));
    if (first !== i) errors.push(`${at}: its sample ${JSON.stringify(sample)} first matches row ${first + 1} ${JSON.stringify(rows[first]?.de)}; put the more specific row first`);
  });
  return errors;
}

// A German text that is both a row and one of the page's own texts reads the same in both.
export function srvCatalogueErrors(rows, cat) {
  const errors = [];
  for (const r of rows) {
    if (r.de.includes("{}")) continue;
    for (const lang of LANGS.slice(1)) {
      const own = cat[lang][r.de];
      if (own !== undefined && r[lang] && own !== r[lang]) {
        errors.push(`${lang}: "${r.de}" reads ${JSON.stringify(own)} in i18n/${lang}.json but ${JSON.stringify(r[lang])} in i18n/srv.json; make them equal`);
      }
    }
  }
  return errors;
}

// The table of one language as the page carries it: [German, replacement] rows in table order
// (the page makes the patterns itself, as srvPattern does).
export const srvTable = (srv, lang) =>
  lang === "de" ? [] : srv.filter((r) => r[lang]).map((r) => [r.de, r[lang]]);

const tr = (lang, cat, key) => (lang === "de" ? german(key) : cat[lang][key]);

// The script parts of one language with every marker translated, as the page runs them.
export function translateScript(text, lang, cat, srv) {
  const table = srvTable(srv, lang);
  // A marked text without places is the translated literal alone: _ would return it unchanged.
  return text
    .replace(SCRIPT_MARK_WHOLE, (m, lit, close) => (close ? "" : "_(") + jsLit(tr(lang, cat, JSON.parse(`"${lit}"`))))
    .replace("/*@srv*/[]", JSON.stringify(table).replace(/</g, "\\u003c"));
}

// Chosen script parts (file names in src/js) of one language, joined, as the page runs them.
export function translatedParts(root, lang, names) {
  const { cat, srv } = readCatalogues(root);
  return names.map((f) => translateScript(readFileSync(join(root, "src", "js", f), "utf8"), lang, cat, srv)).join("\n");
}

// The dark theme is written once in the styles, as the rule for data-theme "dark"; the same
// values apply when the system prefers a dark scheme and data-theme is not "light".
const DARK_RULE = /^:root\[data-theme="dark"\] \{\n[^}]*\}\n/m;
export function themedCss(css) {
  const m = css.match(DARK_RULE);
  if (!m) throw new Error('src/style.css has no rule :root[data-theme="dark"]');
  const inner = m[0].trimEnd().replace(':root[data-theme="dark"]', ':root:not([data-theme="light"])').replace(/^/gm, "  ");
  return css.replace(DARK_RULE, (rule) => `@media (prefers-color-scheme: dark) {\n${inner}\n}\n${rule}`);
}

// Whether the blanks between two characters of code must stay one blank: between two word
// characters, in "+ +", "- -" and "/ /" or "/ *" (another operator or a comment), in "1 ." and
// after a "/" before a word (a regular expression's end before "in" would become its flags).
const WORD_CHAR = /[\p{L}\p{N}_$\\]/u;
const blankNeeded = (a, b) =>
  !!a && !!b && b !== "\n" && b !== "\r" &&
  ((WORD_CHAR.test(a) && WORD_CHAR.test(b)) || ("+-".includes(a) && "+-".includes(b)) ||
    (a === "/" && ("/*".includes(b) || WORD_CHAR.test(b))) || (/\d/.test(a) && b === "."));

// The script without the lines that are only a "//" comment and without the indentation of its
// code lines (an eighth of the sources, sent with every page for nothing); a line that begins
// inside a string, a template text or a block comment is kept as it is. With `compact`, empty
// lines and the blanks of code that no token needs go too (strings, template texts, regular
// expressions and comments keep theirs), and so does a line break in code after ";", "{" or ",":
// no statement can end there, so the break is never where a semicolon would be inserted.
export function dropCommentLines(js, { compact = false } = {}) {
  const out = [];
  let i = 0, state = "code", line = "", lineStartsInCode = true;
  const braces = []; // for each open "${", the brace depth in it
  let depth = 0, prev = "";
  const regexAfter = "(,=:[!&|?{};+-*%<>~^";
  // Whether the next kept line continues the last one (its break was in code after ";{,").
  let glue = false;
  const flush = (breakInCode = false) => {
    let kept = null;
    if (!lineStartsInCode) kept = line;
    else if (!/^\s*\/\//.test(line) && !(compact && !line.trim())) kept = line.trimStart();
    if (kept !== null) {
      if (glue) out[out.length - 1] += kept;
      else out.push(kept);
      glue = compact && breakInCode && /[;{,]$/.test(kept);
    }
    line = "";
  };
  while (i < js.length) {
    const c = js[i], n = js[i + 1];
    if (c === "\n") {
      const breakInCode = state === "code";
      if (state === "line") state = "code";
      flush(breakInCode);
      i++;
      lineStartsInCode = state === "code";
      continue;
    }
    if (compact && state === "code" && (c === " " || c === "\t")) {
      let k = i;
      while (js[k] === " " || js[k] === "\t") k++;
      if (blankNeeded(line[line.length - 1], js[k])) line += " ";
      i = k;
      continue;
    }
    line += c;
    i++;
    switch (state) {
      case "code":
        if (c === "/" && n === "/") { state = "line"; line += n; i++; }
        else if (c === "/" && n === "*") { state = "block"; line += n; i++; }
        else if (c === "/" && (prev === "" || regexAfter.includes(prev) || /\b(return|typeof|case|of|in)$/.test(line.slice(0, -1).trimEnd()))) state = "regex";
        else if (c === "'" || c === '"') state = c;
        else if (c === "`") state = "tmpl";
        else if (c === "{") depth++;
        else if (c === "}") {
          if (braces.length && braces[braces.length - 1] === depth) { braces.pop(); state = "tmpl"; }
          else depth--;
        }
        if (!/\s/.test(c) && state === "code") prev = c;
        break;
      case "'": case '"':
        if (c === "\\") { line += n; i++; }
        else if (c === state) { state = "code"; prev = c; }
        break;
      case "tmpl":
        if (c === "\\") { line += n; i++; }
        else if (c === "`") { state = "code"; prev = c; }
        else if (c === "$" && n === "{") { line += n; i++; braces.push(depth); state = "code"; prev = "{"; }
        break;
      case "regex":
        if (c === "\\") { line += n; i++; }
        else if (c === "[") state = "class";
        else if (c === "/") { state = "code"; prev = "a"; }
        break;
      case "class":
        if (c === "\\") { line += n; i++; }
        else if (c === "]") state = "regex";
        break;
      case "block":
        if (c === "*" && n === "/") { line += n; i++; state = "code"; }
        break;
      case "line": break;
    }
  }
  if (line || !js.endsWith("\n")) flush();
  else out.push("");
  return out.join("\n");
}

// The styles without comments and without the blanks that no rule needs: runs of white space
// become one blank, and none is left beside "{", "}", ";", "," and ">" or after ":" (the styles
// quote no text that holds these).
export const compactCss = (css) => css
  .replace(/\/\*[\s\S]*?\*\//g, "")
  .replace(/\s+/g, " ")
  .replace(/ ?([{};,>]) ?/g, "$1")
  .replace(/: /g, ":")
  .replace(/;}/g, "}")
  .trim();

export function buildPage(src, lang, { cat, srv }) {
  const body = src.parts.map((p) => dropCommentLines(p.text, { compact: true })).join("\n");
  const script = `(async () => {\n"use strict";\n${translateScript(body, lang, cat, srv)}})();\n`;
  const first = `"use strict";\n${dropCommentLines(src.first, { compact: true })}`;
  for (const s of [first, script]) {
    if (/<\/script|<!--/i.test(s)) throw new Error(`${lang}: the script holds "</script" or "<!--", which would end it early`);
  }
  const html = src.html
    .replace('<html lang="de">', `<html lang="${lang}">`)
    .replace(MARKUP_MARK, (m, key) => htmlEsc(tr(lang, cat, key)))
    .replace("/*@style*/", () => compactCss(themedCss(src.css)))
    .replace("<script>/*@first*/</script>", () => `<script>${first}</script>`)
    .replace("<script>/*@script*/</script>", () => `<script>${script}</script>`);
  const hashes = [first, script].map((s) => `'sha256-${createHash("sha256").update(s, "utf8").digest("base64")}'`);
  const csp = `script-src 'self' ${hashes.join(" ")}; object-src 'none'; base-uri 'none'`;
  return { html, csp };
}

export function build(root, out) {
  const src = readSources(root);
  const cats = readCatalogues(root);
  const errors = check(src, cats);
  const pages = [];
  if (!errors.length) {
    for (const lang of LANGS) {
      const p = buildPage(src, lang, cats);
      const size = Buffer.byteLength(p.html);
      if (size > MAX_PAGE) errors.push(`${lang}: "page-${lang}.html" (src/page.html) is ${size} bytes, more than ${MAX_PAGE}`);
      pages.push({ lang, size, ...p });
    }
  }
  if (errors.length) return { errors };
  mkdirSync(out, { recursive: true });
  for (const p of pages) {
    writeFileSync(join(out, `page-${p.lang}.html`), p.html);
    writeFileSync(join(out, `page-${p.lang}.csp`), p.csp);
  }
  return { errors, pages };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const arg = (name, dflt) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : dflt; };
  const root = resolve(arg("--root", dirname(fileURLToPath(import.meta.url))));
  const out = arg("--out");
  if (!out) {
    console.error("usage: node build.mjs --out DIR [--root WEBDIR]");
    process.exit(2);
  }
  let r;
  try {
    r = build(root, resolve(out));
  } catch (e) {
    r = { errors: [e.message] };
  }
  if (r.errors.length) {
    for (const e of r.errors) console.error(`page build: ${e}`);
    process.exit(1);
  }
  console.log("page build: " + r.pages.map((p) => `${p.lang} ${(p.size / 1024).toFixed(1)} KB`).join(", "));
}
