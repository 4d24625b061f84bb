// The KNX screen's parts that need no page: group addresses and types from ETS values, the CSV
// export, the ETS 6 project password and the connect flow's decision.
import assert from "node:assert/strict";
import { pbkdf2Sync } from "node:crypto";
import { test } from "node:test";

import { load } from "./load.mjs";

const get = load("de", ["10-base.js", "75-knx-link.js", "76-ets.js"], { crypto: globalThis.crypto, TextEncoder, btoa });

test("group addresses from numbers and types from ETS values", () => {
  for (const [n, want] of [[2304, "1/1/0"], [0, "0/0/0"], [65535, "31/7/255"], [2560, "1/2/0"]]) assert.equal(get("gaStr")(n), want);
  for (const [s, want] of [["DPST-9-24", "9.024"], ["DPST-5-1", "5.001"], ["DPT-9", "9"], ["DPT-1 DPST-1-1", "1.001"], ["9.024", null], ["", null], [null, null]]) {
    assert.equal(get("dptStr")(s), want, s);
  }
});

test("CSV exports: separators, quotes, BOM and line ends, columns by name", () => {
  const csv = get("gasFromCsv");
  const plain = (list) => JSON.parse(JSON.stringify(list));
  assert.deepEqual(plain(csv('\uFEFF"Group name";"Address";"Central";"DatapointType"\r\n"Licht; Küche ""Insel""";"1/2/3";"";"DPST-1-1"\r\n"Zwei Ebenen";"1/2";"";""\r\n\r\n"Ohne Typ";"1/2/4";"";""\r\n')), [
    { a: "1/2/3", name: 'Licht; Küche "Insel"', dpt: "1.001", path: "" },
    { a: "1/2/4", name: "Ohne Typ", dpt: null, path: "" },
  ]);
  assert.deepEqual(plain(csv("Name,Address,DPT\nZähler, 4/0/1 ,9.001\n")), [{ a: "4/0/1", name: "Zähler", dpt: "9.001", path: "" }]);
  assert.deepEqual(plain(csv("Address\n1/1/1\n")), [{ a: "1/1/1", name: "", dpt: null, path: "" }]);
  assert.deepEqual(plain(csv("")), []);
  assert.throws(() => csv("Name;DPT\nx;1.001\n"), { message: "In der CSV-Datei fehlt die Spalte „Address“." });
});

test("the ETS 6 project password equals node's own PBKDF2 over the UTF-16LE bytes", async () => {
  for (const pw of ["geheim", "Passwörter €", "x"]) {
    const want = pbkdf2Sync(Buffer.from(pw, "utf16le"), "21.project.ets.knx.org", 65536, 32, "sha256").toString("base64");
    assert.equal(await get("ets6Password")(pw), want, pw);
  }
});

test("the connect flow's decision after each read", () => {
  const step = get("connectStep");
  const rows = [
    ["connected", 700, "ok"], ["retrying", 3500, "wait"], ["retrying", 4200, "fail"], ["connecting", 4200, "wait"],
    ["connecting", 14900, "wait"], ["connecting", 15000, "timeout"], [undefined, 15400, "timeout"], ["connected", 15400, "ok"],
  ];
  for (const [state, ms, want] of rows) assert.equal(step(state, ms), want, `${state} at ${ms} ms`);
});
