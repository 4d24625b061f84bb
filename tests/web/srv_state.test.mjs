// trState on a state reply of the running box with the built-in devices' peers and one device
// at an address where nothing answers (its checks fail with guide lines).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { load } from "../../web/tests/load.mjs";
import { ROOT, startBox, startDevicePeers } from "../support/web/harness.mjs";

const HOSTS = { inverter: "127.0.121.2", wallboxes: ["127.0.121.3", "127.0.121.4"] };
const SILENT = "127.0.121.9";
let box, peers, state;

before(async () => {
  peers = await startDevicePeers(HOSTS);
  box = await startBox({
    files: {
      "config.json": {
        devices: [
          { id: "wr", template: "fronius-gen24", host: HOSTS.inverter, allow_control: false },
          { id: "wb", template: "mennekes-amtron-4you", host: HOSTS.wallboxes[0], allow_control: false },
          { id: "wb2", template: "mennekes-amtron-professional", host: HOSTS.wallboxes[1], allow_control: false },
          { id: "stumm", template: "fronius-gen24", host: SILENT, allow_control: false },
        ],
      },
    },
  });
  // Until every device has its values and checks, and the silent one its errors.
  for (let i = 0; i < 120; i++) {
    const st = (await box.api("api/state")).json;
    const ready = st.devices.every((d) => d.checks.length && d.datapoints.length && d.checks.every((c) => c.state !== "pending" || c.text));
    const silent = st.devices.find((d) => d.id === "stumm");
    if (ready && silent.datapoints.every((p) => p.error) && st.devices.some((d) => d.id === "wr" && d.datapoints.some((p) => p.quality === "ok"))) {
      state = st;
      break;
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  assert.ok(state, "the devices were not read within 30 s");
});
after(async () => {
  await box?.close();
  await peers?.stop();
});

// Every text the table must cover, with where it sits.
function texts(st) {
  const out = [];
  for (const d of st.devices) {
    for (const p of d.datapoints) {
      out.push([`${d.id}.${p.id} name`, p.name]);
      if (p.label !== undefined) out.push([`${d.id}.${p.id} label`, p.label]);
      if (p.error) out.push([`${d.id}.${p.id} error`, p.error]);
    }
    for (const c of d.checks) {
      out.push([`${d.id} ${c.id} label`, c.label], [`${d.id} ${c.id} text`, c.text]);
      c.guide.forEach((g, i) => out.push([`${d.id} ${c.id} guide ${i}`, g]));
    }
  }
  return out;
}

test("the English page translates every datapoint and check text of the reply", () => {
  const rows = JSON.parse(readFileSync(join(ROOT, "web", "i18n", "srv.json"), "utf8"));
  const sameInEnglish = new Set(rows.filter((r) => r.en === r.de).map((r) => r.de));
  const german = texts(state);
  assert.ok(german.some(([w]) => w.startsWith("stumm") && w.includes("guide")), "the silent device shows guide lines");
  const english = texts(load("en", ["10-base.js", "12-srv.js"])("trState")(structuredClone(state)));
  assert.equal(english.length, german.length);
  const untranslated = german.filter(([, t], i) => t && english[i][1] === t && !sameInEnglish.has(t));
  assert.deepEqual(untranslated, []);
});

test("the German page leaves the reply as it came", () => {
  const copy = structuredClone(state);
  assert.deepEqual(load("de", ["10-base.js", "12-srv.js"])("trState")(copy), state);
});
