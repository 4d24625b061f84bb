// Live values of the house (the inverter, the box's own totals and the first wallbox), the
// energy balance behind the picture and the situation sentence. balance, custNow and the
// helpers above them touch no page element, so node's tests can run them alone.

// A datapoint's value when its quality is "ok" and it is a number, else null.
const okNum = (dp) => (dp && dp.quality === "ok" && isNum(dp.value) ? dp.value : null);
const dpOf = (dev, key) => (dev && Array.isArray(dev.datapoints) ? dev.datapoints.find((d) => d.id === dev.id + "." + key) : undefined);
const virtualDp = (st, id) => (st && Array.isArray(st.virtual) ? st.virtual.find((d) => d.id === id) : undefined);

// The inverter: the one of the energy settings, else the first of the built-in inverter template.
const inverterOf = (st, en) => {
  const devs = st && Array.isArray(st.devices) ? st.devices : [];
  const id = en && en.config && en.config.inverter;
  return (id && devs.find((d) => d.id === id)) || devs.find((d) => d.template === "fronius-gen24") || null;
};

// The wallboxes: those the energy data list and those of a wallbox template, the chosen one first.
const wallboxesOf = (st, en) => {
  const devs = st && Array.isArray(st.devices) ? st.devices : [];
  const listed = new Set((en && Array.isArray(en.wallboxes) ? en.wallboxes : []).map((w) => (w && typeof w === "object" ? w.id : w)));
  const list = devs.filter((d) => listed.has(d.id) || /amtron|wallbox/i.test(String(d.template || "")));
  const chosen = en && en.config && en.config.wallbox;
  const i = list.findIndex((d) => d.id === chosen);
  if (i > 0) list.unshift(...list.splice(i, 1));
  return list;
};

// {grid, pv, house, bat, soc, cap, car, carStatus, carState, wb, wbDev} or null without inverter.
const liveOf = (st, en) => {
  const inv = inverterOf(st, en);
  if (!inv) return null;
  const n = (key) => okNum(dpOf(inv, key));
  const own = (id) => okNum(virtualDp(st, id));
  const wbDev = wallboxesOf(st, en)[0] || null;
  const grid = n("grid_power");
  const pv = own("quillmere.pv_power");
  const house = own("quillmere.house_power");
  return {
    grid: grid !== null ? grid : n("grid_power_api"),
    pv: pv !== null ? pv : n("pv_power"),
    house: house !== null ? house : n("house_power"),
    bat: n("battery_power"),
    soc: n("battery_soc"),
    cap: n("battery_capacity"),
    car: wbDev ? okNum(dpOf(wbDev, "charge_power")) : null,
    carStatus: wbDev ? dpOf(wbDev, "ocpp_status") : undefined,
    carState: wbDev ? dpOf(wbDev, "vehicle_state") : undefined,
    wb: !!wbDev,
    wbDev,
  };
};
const live = () => liveOf(ST, EN);

const r100 = (w) => Math.round(w / 100) * 100;
const pos = (x) => (isNum(x) && x > 0 ? x : 0);

// Where the load's power comes from; the shown load and house value add up with the parts
// whenever these explain the measured load (within 300 W).
const balance = (v) => {
  const pv = pos(v.pv), house = pos(v.house), car = pos(v.car);
  const b = isNum(v.bat) ? v.bat : 0, g = isNum(v.grid) ? v.grid : 0;
  const charge = Math.max(0, -b), discharge = Math.max(0, b), imp = Math.max(0, g), exp = Math.max(0, -g);
  const load = house + car;
  const pvLoad = Math.min(pv, load);
  const pvBat = Math.min(charge, Math.max(0, pv - load));
  const gridBat = Math.max(0, charge - pvBat);
  const gridLoad = Math.max(0, imp - gridBat);
  const batLoad = Math.min(discharge, Math.max(0, load - pvLoad));
  const sum = r100(pvLoad) + r100(batLoad) + r100(gridLoad);
  const fits = Math.abs(sum - load) <= 300;
  return {
    pv, house, car, charge, discharge, imp, exp, load, pvLoad, pvBat, gridBat, gridLoad, batLoad,
    shownLoad: fits ? sum : load,
    shownHouse: fits ? Math.max(0, sum - r100(car)) : house,
  };
};

// Power in kW with one decimal and a non-breaking space before the unit.
const kWs = (w) => de(w / 1000, 1) + "\u00a0kW";
const T_CALM = 80;

// The situation in sentences; ctx: {min: minimum state of charge, charging: whether the plan's
// current command charges from the grid}.
const custNow = (v, ctx = {}) => {
  if (!v) return _("Noch keine Messwerte.");
  const b = balance(v);
  const out = [];
  if (b.load > T_CALM) {
    const src = [[b.pvLoad, _("von der Sonne")], [b.batLoad, _("aus dem Speicher")], [b.gridLoad, _("aus dem Netz")]].filter(([w]) => w > T_CALM);
    const need = b.car > T_CALM ? _("Haus und Auto brauchen {kw}", { kw: kWs(b.shownLoad) }) : _("Das Haus braucht {kw}", { kw: kWs(b.shownLoad) });
    if (src.length === 1) out.push(_("{need}, alles {src}.", { need, src: src[0][1] }));
    else if (src.length > 1) {
      const parts = src.map(([w, words]) => _("{kw} {src}", { kw: kWs(r100(w)), src: words }));
      const list = parts.slice(0, -1).join(", ") + _(" und ") + parts[parts.length - 1];
      out.push(_("{need}: {list}.", { need, list }));
    }
  }
  if (b.charge > T_CALM) {
    const min = isNum(ctx.min) ? ctx.min : 0;
    if (b.gridBat > T_CALM && isNum(v.soc) && min > 0 && v.soc < min) {
      out.push(_("Der Speicher ist unter seiner Reserve von {pct} % und lädt sich automatisch mit {kw} aus dem Netz nach.", { pct: de(min, 0), kw: kWs(b.gridBat) }));
    } else if (b.gridBat > T_CALM && ctx.charging) {
      out.push(_("Der Speicher lädt gerade günstig mit {kw} aus dem Netz.", { kw: kWs(b.gridBat) }));
    } else if (b.gridBat > T_CALM && b.pvBat > T_CALM) {
      out.push(_("Der Speicher lädt mit {kw}, davon {grid} aus dem Netz.", { kw: kWs(b.charge), grid: kWs(b.gridBat) }));
    } else if (b.gridBat > T_CALM) {
      out.push(_("Der Speicher lädt mit {kw} aus dem Netz.", { kw: kWs(b.gridBat) }));
    } else {
      out.push(_("Die Sonne lädt den Speicher mit {kw}.", { kw: kWs(b.charge) }));
    }
  }
  if (v.wb && b.car <= T_CALM && b.pvBat > T_CALM) out.push(_("Das Auto bekommt Strom, sobald der Speicher fast voll ist."));
  if (b.exp > T_CALM) out.push(_("{kw} gehen ins Netz.", { kw: kWs(b.exp) }));
  return out.length ? out.join(" ").replace(/ (kW|%)/g, "\u00a0$1") : _("Alles ruhig.");
};

// The sentence of the live values with the page's minimum and the plan's current command.
const nowText = () => custNow(live(), { min: socMin(), charging: !!(PL && PL.current && PL.current.cmd && PL.current.cmd.kind === "charge") });
