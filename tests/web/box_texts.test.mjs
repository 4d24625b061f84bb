// The server-text table against the box's sources: every text the box can send is a row or
// ignored, no row is stale, every row's sample matches it first in all five tables, every
// translation holds its row's places. A new message in a box source fails the check.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { appendFileSync, cpSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { test } from "node:test";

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
