// Shared setup of the customer-view page tests: the built-in inverter's and wallbox's peers on
// loopback (the tests set the powers there), boxes with both devices, the energy settings.
import assert from "node:assert/strict";

import { startBox } from "../support/web/harness.mjs";

export const PW = "geheim-123";
export const NB = "\u00a0";

// The two devices on the given loopback hosts (each test file its own, as files run side by
// side), and boxes with them; boxes lists every box started, for closing.
export const boxes = [];
export const site = (inverter, wallbox) => {
  const devices = [
    { id: "wr", template: "fronius-gen24", host: inverter, allow_control: false },
    { id: "wb", template: "mennekes-amtron-4you", host: wallbox, allow_control: false },
  ];
  const box = async (files = {}, opts = {}) => {
    const b = await startBox({ files: { "config.json": { devices }, ...files }, ...opts });
    boxes.push(b);
    return b;
  };
  return { devices, box };
};

// The energy settings changed as the integrator (the box's api session) changes them.
export const setEnergy = async (b, change) => {
  const cfg = (await b.api("api/energy")).json.config;
  change(cfg);
  const r = await b.api("api/energy", { method: "PUT", body: cfg });
  assert.equal(r.status, 200, r.text);
};

// Waits until the box's state reads the datapoint's value.
export const untilState = async (b, id, value) => {
  for (let i = 0; i < 100; i++) {
    const st = (await b.api("api/state")).json;
    const dp = st.devices.flatMap((d) => d.datapoints).find((d) => d.id === id);
    if (dp && dp.quality === "ok" && dp.value === value) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${id} did not reach ${value}`);
};

// The page's reads run once more (the page clock is held by the test).
export const nextReads = (page) => page.clock.runFor(3000);
