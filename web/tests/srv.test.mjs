// The server-text functions with the generated tables: English rows and their results, the
// German page returning every text as it came.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { srvSample } from "../build.mjs";
import { load } from "./load.mjs";

const PARTS = ["10-base.js", "12-srv.js"];
const en = load("en", PARTS);
const de = load("de", PARTS);
const ROWS = JSON.parse(readFileSync(join(import.meta.dirname, "..", "i18n", "srv.json"), "utf8"));

test("srv in the English page", () => {
  const srv = en("srv");
  const rows = [
    ["Bisheriges Kennwort falsch.", "Current password is wrong."],
    ["Diesen Text sendet die Box nicht.", "Diesen Text sendet die Box nicht."],
    ["Ziel-Ladestand muss zwischen 10 und 100 % liegen.", "Target state of charge must be between 10 and 100 %."],
    // a validation message whose label has a row of its own
    ["Wirkungsgrad muss zwischen 50 und 100 % liegen.", "Efficiency must be between 50 and 100 %."],
    ["Sofortladen mit muss zwischen 1,4 und 22 kW liegen.", "Fast charging with must be between 1.4 and 22 kW."],
    // the Part's telling rows
    ["Kennwort falsch.", "Wrong password."],
    ["Zu viele Fehlversuche. Bitte in ein paar Minuten nochmal.", "Too many failed attempts. Please try again in a few minutes."],
    ["Mac-App · Dienst", "Mac app · service"],
    ["Hysterese muss zwischen 0 und 30 % liegen.", "Hysteresis must be between 0 and 30 %."],
    ["Die Sicherung stammt aus einer neueren Version (2.1.0). Bitte zuerst diese Box aktualisieren.", "The backup comes from a newer version (2.1.0). Please update this box first."],
    ["Speicher hält Energie. Der Wechselrichter kehrt spätestens nach der Rückfallzeit (15 min) selbst in den Normalbetrieb zurück.",
      "Speicher hält Energie. The inverter returns to normal operation by itself after the fallback time (15 min) at the latest."],
    // an inner message inside a general one is translated too
    ["Konfiguration nicht gespeichert: Datei /d/config.json.tmp: Schreiben fehlgeschlagen (No space left on device)",
      "Configuration not saved: File /d/config.json.tmp: Writing failed (No space left on device)"],
    // the source of a value the box computes itself
    ["berechnet", "calculated"],
    // a German number the box writes into its text, in the page's form
    ["Netzladen zu 8,2 ct pro kWh (etwa 0,6 kWh in den Speicher).", "Grid charging at 8.2 ct per kWh (about 0.6 kWh into the battery)."],
    ["Normalbetrieb: Speicher deckt den Verbrauch (etwa 1.234,5 kWh).", "Normal operation: the battery covers consumption (about 1,234.5 kWh)."],
    // captured parts come out literally, "$" included
    ["Gerät $1 $& ($`) entfernt", "Device $1 $& ($`) removed"],
    // null and undefined count as empty
    [null, ""],
    [undefined, ""],
  ];
  for (const [input, want] of rows) assert.equal(srv(input), want, JSON.stringify(input));
});

test("srvText and trWhole in the English page", () => {
  const srvText = en("srvText");
  const trWhole = en("trWhole");
  // a check text of two sentences where only the second has a row
  assert.equal(trWhole("Das Kabel steckt locker. Die Box steuert dieses Gerät selbst."), "Das Kabel steckt locker. The box controls this device itself.");
  assert.equal(srvText("Das Kabel steckt locker. Die Box steuert dieses Gerät selbst."), "Das Kabel steckt locker. The box controls this device itself.");
  // a text of a template's parts, translated part by part
  assert.equal(trWhole("PV-Leistung: Keine Verbindung (HTTP) · Ladegrenze: Antwort zu kurz"), "PV power: No connection (HTTP) · Charge limit: Reply too short");
  // a decision text, sentence by sentence, and a multi-sentence row whole
  assert.equal(srvText("Regelung aus. Die Wallbox lädt mit ihren eigenen Einstellungen."), "Control off. The wallbox charges with its own settings.");
  assert.equal(srvText("Zu viele Fehlversuche. Bitte in ein paar Minuten nochmal."), "Too many failed attempts. Please try again in a few minutes.");
  assert.equal(srvText(42), 42);
  // a composed text of several sentences reaches its row whole, its inner parts translated
  assert.equal(
    srvText("Die Datei config.json wurde nicht über KNX Quillmere geändert (anderes Programm oder von Hand): Gerät wr (10.0.0.5) hinzugefügt; Fahrplan eingeschaltet. Die Box arbeitet weiter mit ihren bisherigen Einstellungen, bis jemand die Änderung übernimmt oder verwirft. Die geänderte Datei ist aufgehoben als config.json.aussen-1. Regelung aus."),
    "The file config.json was changed outside KNX Quillmere (another program or by hand): Device wr (10.0.0.5) added; Schedule switched on. The box keeps working with its previous settings until someone accepts or discards the change. The changed file is kept as config.json.aussen-1. Control off.");
});

test("numbers in the French page keep their comma", () => {
  const srv = load("fr", PARTS)("srv");
  assert.match(srv("Netzladen zu 8,2 ct pro kWh (etwa 0,6 kWh in den Speicher)."), /8,2 ct.*0,6 kWh/);
});

test("the German page returns every row's input byte for byte", () => {
  const [srv, srvText, trWhole] = ["srv", "srvText", "trWhole"].map(de);
  for (const r of ROWS) {
    const s = srvSample(r.de);
    for (const f of [srv, srvText, trWhole]) assert.equal(f(s), s);
  }
  assert.equal(srv("Kennwort falsch."), "Kennwort falsch.");
});
