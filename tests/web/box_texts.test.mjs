// The server-text table against the box's sources: every text the box can send is a row or
// ignored, no row is stale, every row's sample matches it first in all five tables, every
// translation holds its row's places. A new message in a box source fails the check. Every
// composed row is reached, in all five pages, by a text the box really makes.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { appendFileSync, cpSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { test } from "node:test";

import { LANGS, srvPattern } from "../../web/build.mjs";
import { load } from "../../web/tests/load.mjs";
import { cppLiterals } from "../../web/tools/box-texts.mjs";
import { ROOT } from "../support/web/harness.mjs";

const TOOL = join(ROOT, "web", "tools", "box-texts.mjs");
const FIXTURES = resolve(process.env.QLM_WEB_FIXTURES || join(ROOT, "build", "tests", "web", "qlm_web_fixtures"));
const run = (root) => spawnSync(process.execPath, [TOOL, "--root", root, "--templates", FIXTURES], { encoding: "utf8" });

test("every text the box can send is covered", () => {
  const r = run(ROOT);
  assert.equal(r.status, 0, r.stderr);
});

test("a new box message without a row fails the check with its file and line", () => {
  const dir = mkdtempSync(join(tmpdir(), "qlm-texts-"));
  try {
    for (const d of ["box/src", "crates", "web/i18n"]) cpSync(join(ROOT, d), join(dir, d), { recursive: true, filter: (s) => !s.includes("/tests") });
    appendFileSync(join(dir, "box/src/core/app.cpp"), '\nnamespace { [[maybe_unused]] const char* kNew = "Testmeldung {} ohne Übersetzung."; }\n');
    const r = run(dir);
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /box\/src\/core\/app\.cpp:\d+: "Testmeldung \{\} ohne Übersetzung\."/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// The texts the box's own tests expect it to compose (their string literals), and for the
// composed rows no test spells out whole, a text as the box's code composes it
// (srv_samples.json). A row without variable parts is itself what the box sends.
const boxTestTexts = () => {
  const files = [];
  const walk = (d) => {
    for (const n of readdirSync(d)) {
      const p = join(d, n);
      if (statSync(p).isDirectory()) walk(p);
      else if (/\.(cpp|hpp|h)$/.test(n) && /\/tests\//.test(p)) files.push(p);
    }
  };
  walk(join(ROOT, "box"));
  walk(join(ROOT, "crates"));
  return files.flatMap((f) => cppLiterals(readFileSync(f, "utf8")).map((l) => l.text));
};

test("every composed row translates a text the box makes, as the page translates it, in all five languages", () => {
  const rows = JSON.parse(readFileSync(join(ROOT, "web", "i18n", "srv.json"), "utf8"));
  const written = JSON.parse(readFileSync(join(import.meta.dirname, "srv_samples.json"), "utf8"));
  const fromTests = boxTestTexts();
  const res = rows.map((r) => new RegExp(srvPattern(r.de)));
  const pages = Object.fromEntries(LANGS.slice(1).map((l) => [l, load(l, ["10-base.js", "12-srv.js"])]));
  const faults = [];
  const firstRow = (t) => res.findIndex((re) => re.test(t));
  rows.forEach((r, i) => {
    if (!r.composed) return;
    const filled = (t) => res[i].exec(t)?.slice(1).every(Boolean) && firstRow(t) === i;
    const sample = !r.de.includes("{}") ? r.de : fromTests.find((t) => t !== r.de && filled(t)) ?? written[r.de];
    if (!sample) return faults.push(`row ${i + 1} ${JSON.stringify(r.de)}: no text of the box's tests takes it first; add one to tests/web/srv_samples.json`);
    if (firstRow(sample) !== i) return faults.push(`row ${i + 1}: ${JSON.stringify(sample)} matches an earlier row first`);
    // The row's German words, which its translation must have replaced.
    const words = r.de.split("{}").map((f) => f.trim()).filter((f) => /\p{L}{2}/u.test(f));
    for (const [lang, get] of Object.entries(pages)) {
      // Template texts with parts joined by " · " go through trWhole, all others through srvText.
      const text = get(sample.includes(" · ") ? "trWhole" : "srvText")(sample);
      const left = words.filter((f) => text.includes(f) && !r[lang].includes(f));
      if (text === sample && r[lang].replace(/\{\d+\}/g, "{}") !== r.de) faults.push(`${lang}: ${JSON.stringify(sample)} stays German`);
      else if (left.length) faults.push(`${lang}: the page leaves ${JSON.stringify(left)} German in ${JSON.stringify(text)}`);
    }
  });
  assert.deepEqual(faults, []);
  for (const de of Object.keys(written)) {
    assert.ok(rows.some((r) => r.composed && r.de === de), `tests/web/srv_samples.json: ${JSON.stringify(de)} is no composed row`);
  }
});
