// The page build on a temporary copy of the sources: its refusals, and the same bytes for the
// same input.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const WEB = join(dirname(fileURLToPath(import.meta.url)), "..");
const BUILD = join(WEB, "build.mjs");
const OTHERS = ["en", "nl", "fr", "it", "es"];

function copy() {
  const dir = mkdtempSync(join(tmpdir(), "qlm-web-"));
  cpSync(join(WEB, "src"), join(dir, "src"), { recursive: true });
  cpSync(join(WEB, "i18n"), join(dir, "i18n"), { recursive: true });
  return dir;
}
const editJson = (dir, lang, f) => {
  const p = join(dir, "i18n", `${lang}.json`);
  const c = JSON.parse(readFileSync(p, "utf8"));
  f(c);
  writeFileSync(p, JSON.stringify(c));
};

const addRow = (dir, row) => {
  const p = join(dir, "i18n", "srv.json");
  const rows = JSON.parse(readFileSync(p, "utf8"));
  rows.unshift(row);
  writeFileSync(p, JSON.stringify(rows));
};
const tr = (t) => Object.fromEntries(OTHERS.map((l) => [l, t]));

const refusals = [
  ["a server-text row of a variable part alone", (d) => addRow(d, { de: "{}", ...tr("{1}") }), ['"{}"', "fixed text"]],
  ["a server-text row with two variable parts side by side", (d) => addRow(d, { de: "Wert {}{} fehlt", ...tr("Value {1}{2} missing") }), ['"Wert {}{} fehlt"', "side by side"]],
  ["a server-text row whose translation has other places", (d) => addRow(d, { de: "Gerät {} fehlt", ...tr("Device {1} missing"), nl: "Apparaat {2} ontbreekt" }), ['"Gerät {} fehlt"', "nl translation"]],
  ["a server-text row that a page text translates otherwise", (d) => addRow(d, { de: "Verlauf", ...tr("Verlauf-x"), en: "Log" }), ["en:", '"Verlauf"', "i18n/srv.json"]],
  ["a marked text missing from a catalogue", (d) => editJson(d, "nl", (c) => delete c["Geräte"]), ["nl:", '"Geräte"', "src/js/40-nav.js"]],
  ["a catalogue entry no source marks", (d) => editJson(d, "fr", (c) => { c["Gibt es nicht"] = "N’existe pas"; }), ["fr:", '"Gibt es nicht"', "i18n/fr.json"]],
  ["places that differ from the German", (d) => {
    writeFileSync(join(d, "src", "js", "95-extra.js"), 'const OPEN = (n) => _("Noch {n} offen", { n });\n');
    for (const l of OTHERS) editJson(d, l, (c) => { c["Noch {n} offen"] = l === "it" ? "Ancora {m} aperti" : `${l} {n}`; });
  }, ["it:", '"Noch {n} offen"', "src/js/95-extra.js"]],
  ["a translation equal to its German text", (d) => editJson(d, "es", (c) => { c["Verlauf"] = "Verlauf"; }), ["es:", '"Verlauf"', "src/page.html"]],
  ["a page over 360 KB", (d) => writeFileSync(join(d, "src", "style.css"), readFileSync(join(d, "src", "style.css"), "utf8") + `:root { --pad: "${"x".repeat(370 * 1024)}"; }\n`), ["de:", '"page-de.html"', "src/page.html"]],
];

for (const [name, edit, words] of refusals) {
  test(`refuses ${name}`, () => {
    const dir = copy();
    try {
      edit(dir);
      const r = spawnSync(process.execPath, [BUILD, "--root", dir, "--out", join(dir, "out")], { encoding: "utf8" });
      assert.notEqual(r.status, 0, "the build must fail");
      const line = r.stderr.split("\n").find((l) => words.every((w) => l.includes(w)));
      assert.ok(line, `no message names ${words.join(", ")}:\n${r.stderr}`);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
}

test("the same sources give the same bytes", () => {
  const dir = copy();
  try {
    for (const out of ["a", "b"]) execFileSync(process.execPath, [BUILD, "--root", dir, "--out", join(dir, out)]);
    const files = readdirSync(join(dir, "a")).sort();
    assert.equal(files.length, 12);
    for (const f of files) assert.ok(readFileSync(join(dir, "a", f)).equals(readFileSync(join(dir, "b", f))), f);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("the page goes without the sources' whole-line comments, code after a comment kept", () => {
  const dir = copy();
  try {
    writeFileSync(join(dir, "src", "js", "95-extra.js"), '// a comment of the sources\n  // indented\nconst extra = "a // b"; // after code\n');
    execFileSync(process.execPath, [BUILD, "--root", dir, "--out", join(dir, "out")]);
    const html = readFileSync(join(dir, "out", "page-de.html"), "utf8");
    assert.ok(html.includes('\nconst extra="a // b";// after code\n'), "the code and its trailing comment");
    assert.ok(!html.includes("comment of the sources") && !html.includes("// indented"));
    assert.ok(!html.includes("// The shell: the box's data kept for every screen"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("comment lines and indentation leave the script; strings, template texts, expressions and block comments keep theirs", async () => {
  const { dropCommentLines } = await import(BUILD);
  const cases = [
    ["// a\nconst x = 1; // kept\n  // b\nif (x) {\n    f();\n}\n", "const x = 1; // kept\nif (x) {\nf();\n}\n"],
    ["const h = `<div>\n    <b>${x}</b>\n  </div>`;\n", "const h = `<div>\n    <b>${x}</b>\n  </div>`;\n"],
    ["const t = `\n// in a template\n${a}\n  // still in it\n`;\n", "const t = `\n// in a template\n${a}\n  // still in it\n`;\n"],
    ["const t = `${f({ a: 1 })}\n// in it after a nested brace\n`;\n// gone\n", "const t = `${f({ a: 1 })}\n// in it after a nested brace\n`;\n"],
    ["/* block\n// kept in the block\n*/\n// gone\n", "/* block\n// kept in the block\n*/\n"],
    ["const s = 'a\\\n// continued string\n';\n", "const s = 'a\\\n// continued string\n';\n"],
    ["const r = /[`'\"]/g;\n// gone\nconst u = `x\n// kept\n`;\n", "const r = /[`'\"]/g;\nconst u = `x\n// kept\n`;\n"],
    ["const q = a / b / c;\n// gone\n", "const q = a / b / c;\n"],
  ];
  for (const [src, want] of cases) assert.equal(dropCommentLines(src), want, src);
});

test("compact code keeps only the blanks a token needs, and line breaks only where a statement may end", async () => {
  const { dropCommentLines } = await import(BUILD);
  const cases = [
    ["const x = a + b;\n\nif (x) {\n  f(x, 1);\n}\n", "const x=a+b;if(x){f(x,1);}\n"],
    ["const o = {\n  a: 1,\n  b: [\n    2,\n  ],\n};\n// c\nreturn\nx;\n", "const o={a:1,b:[\n2,],};return\nx;\n"],
    ["f(a, // why\n  b);\ng();\n", "f(a,// why\nb);g();\n"],
    ["const t = `a;\n  b`;\nf();\n", "const t=`a;\n  b`;f();\n"],
    ["/* a;\n*/\nf();\n", "/* a;\n*/\nf();\n"],
    ["let y = a + +b - -c;\n", "let y=a+ +b- -c;\n"],
    ["return typeof x === \"a b\" ? `c  ${ d }  e` : / x /g;\n", "return typeof x===\"a b\"?`c  ${d}  e`:/ x /g;\n"],
    ["const q = a / b / /re/.source.length;\n", "const q=a/ b/ /re/.source.length;\n"],
    ["if (/a/ instanceof RegExp) n = 1 .toFixed(2);\n", "if(/a/ instanceof RegExp)n=1 .toFixed(2);\n"],
  ];
  for (const [src, want] of cases) assert.equal(dropCommentLines(src, { compact: true }), want, src);
});
