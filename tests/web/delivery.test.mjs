// GET / with its language choice and the three /vendor/ files, from the running box.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { BOX, ROOT, startBox } from "../support/web/harness.mjs";

// Raw request: header values go out byte for byte (latin1), as a browser would never send them.
function get(box, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port: box.port, path, headers }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on("error", reject);
  });
}

let box;
before(async () => { box = await startBox(); });
after(async () => { await box?.close(); });

const CSP = /^script-src 'self' 'sha256-([A-Za-z0-9+/]{43}=)' 'sha256-([A-Za-z0-9+/]{43}=)'; object-src 'none'; base-uri 'none'$/;

test("the page language: query, cookie, sl, Accept-Language, else English", async () => {
  const rows = [
    ["", {}, "en"],
    ["", { "Accept-Language": "de-AT,de;q=0.9,en;q=0.8" }, "de"],
    ["", { "Accept-Language": "pl-PL, it;q=0.3" }, "it"],
    ["", { "Accept-Language": " DE-at " }, "de"],
    ["", { "Accept-Language": "de_AT" }, "en"],
    ["", { "Accept-Language": "deu" }, "en"],
    ["", { "Accept-Language": "" }, "en"],
    ["", { "Accept-Language": "de, fr\xff" }, "en"],
    ["?lang=xx", { Cookie: "qlm_lang=fr" }, "fr"],
    ["?lang=nl", { Cookie: "qlm_lang=fr" }, "nl"],
    ["", { Cookie: "a=1; qlm_lang=ES" }, "es"],
    ["", { Cookie: "QLM_LANG=fr" }, "en"],
    ["", { Cookie: "qlm_lang=fr; b=\xe4" }, "en"],
    ["?sl=it", { Cookie: "qlm_lang=" }, "it"],
    ["?sl=it", { "Accept-Language": "de" }, "it"],
    ["?sl=it", { Cookie: "qlm_lang=de" }, "de"],
    ["?kunde&lang=%20FR-ch&theme=dark", {}, "fr"],
  ];
  for (const [query, headers, want] of rows) {
    const what = `${query} ${JSON.stringify(headers)}`;
    const r = await get(box, "/" + query, headers);
    assert.equal(r.status, 200, what);
    const html = r.body.toString("utf8");
    assert.ok(html.startsWith("<!doctype html>\n"), what);
    assert.equal(html.match(/<html lang="([a-z]+)">/)?.[1], want, what);
    assert.equal(r.headers["content-type"], "text/html; charset=utf-8", what);
    assert.equal(r.headers["cache-control"], "no-store", what);
    assert.equal(r.headers.vary, "Accept-Language, Cookie", what);
    // The policy names the hashes of exactly this page's two inline scripts.
    const hashes = r.headers["content-security-policy"]?.match(CSP)?.slice(1);
    const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => createHash("sha256").update(m[1], "utf8").digest("base64"));
    assert.deepEqual(hashes, inline, what);
  }
});

const MODULES = join(ROOT, "web", "node_modules");
const VENDOR = [
  ["/vendor/Geist.woff2", "geist/dist/fonts/geist-sans/Geist-Variable.woff2", "font/woff2", "max-age=604800"],
  ["/vendor/GeistMono.woff2", "geist/dist/fonts/geist-mono/GeistMono-Variable.woff2", "font/woff2", "max-age=604800"],
  ["/vendor/zip.min.js", "@zip.js/zip.js/dist/zip.min.js", "text/javascript; charset=utf-8", undefined],
];

async function checkVendor(b) {
  for (const [path, file, type, cache] of VENDOR) {
    const r = await get(b, path);
    assert.equal(r.status, 200, path);
    assert.ok(r.body.equals(readFileSync(join(MODULES, file))), `${path} differs from ${file}`);
    assert.equal(r.headers["content-type"], type, path);
    assert.equal(r.headers["cache-control"], cache, path);
  }
}

test("the /vendor/ files are the package files", () => checkVendor(box));

test("the program alone in an empty folder serves the page and its files", async () => {
  const dir = mkdtempSync(join(tmpdir(), "qlm-alone-"));
  const program = join(dir, "qlm-box");
  copyFileSync(BOX, program);
  const alone = await startBox({ program, cwd: dir }).catch((e) => { rmSync(dir, { recursive: true }); throw e; });
  try {
    const r = await get(alone, "/?lang=de");
    assert.equal(r.status, 200);
    assert.match(r.body.toString("utf8"), /<html lang="de">/);
    await checkVendor(alone);
  } finally {
    await alone.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
