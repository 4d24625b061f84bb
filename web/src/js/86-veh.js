// The cars: the list of GET api/vehicles, the integrator's list with the editor in the
// company-car screen, and the car cards of the customer view with the state of charge typed in
// by hand. Nothing here touches the page while it loads apart from registering the read and
// the handlers, so node's tests can load this part.

// The last good list of GET api/vehicles.
let VEH = null;

// Per brand: the name shown, the address of its EU Data Act portal and the name of the brand's
// customer account. Any other brand uses the first row.
const VPORTAL = {
  cupra: { name: "CUPRA", url: "https://cupra.example.com", account: "My CUPRA" },
  audi: { name: "Audi", url: "https://audi.example.com", account: "myAudi" },
};
const vportal = (brand) => VPORTAL[brand] || VPORTAL.cupra;

HELP.vehicles = _("Autos, deren Ladestand die Box kennen soll. Von Hand: Der Kunde trägt den Ladestand in seiner Ansicht ein. VW-Konzern, EU Data Act: Die Box holt den Ladestand selbst aus dem Datenportal des Herstellers, etwa alle 30 Minuten.");
HELP.vvin = _("Die Fahrgestellnummer hat 17 Zeichen. Sie steht im Fahrzeugschein (Feld E), in der App des Herstellers und unten an der Windschutzscheibe.");
HELP.vtarget = _("Bis zur Uhrzeit darunter soll das Auto diesen Ladestand haben. Die Kundenansicht zeigt, wie viele kWh dafür noch fehlen. Leer lassen, wenn es kein Ziel gibt.");

// ---- texts of a car ----

// How old a reading is (age in ms).
const ago = (ms) => {
  if (!isNum(ms)) return _("Messzeit unbekannt");
  const min = Math.round(ms / 60000);
  if (min < 2) return _("gerade eben");
  if (min < 60) return _("vor {n} min", { n: min });
  const h = Math.round(ms / 3600000);
  if (h < 48) return _("vor {n} h", { n: h });
  return _("vor {n} Tagen", { n: Math.round(ms / 86400000) });
};

const vehReading = (v) => (v && v.reading && typeof v.reading === "object" ? v.reading : null);

// Range, charging and the age of the reading, joined by " · ".
const vehLine = (v) => {
  const r = vehReading(v);
  const parts = [];
  if (r && isNum(r.range_km)) parts.push(de(r.range_km, 0) + " km");
  if (v.charging === true) parts.push(r && isNum(r.charge_kw) ? _("lädt mit {kw}", { kw: de(r.charge_kw, 1) + " kW" }) : _("lädt"));
  parts.push(r ? ago(v.age_ms) : _("noch kein Wert"));
  return parts.join(" · ");
};

const vehSoc = (v) => {
  const r = vehReading(v);
  return r && isNum(r.soc) ? de(r.soc, 0) + " %" : "–";
};

const vehSource = (v) => (v.source === "vw_data_act" ? (v.brand || vportal(v.brand_id).name) + " · EU Data Act" : _("Von Hand"));

// ---- the integrator's list ----

// The car whose removal waits for a second click, and until when; the cars asked for a poll.
let vehArmed = null;
const vehAsked = new Set();

const vehRowHtml = (v) => {
  const id = esc(v.id);
  const err = v.error ? `<div class="t-err" data-verr>${esc(trWhole(String(v.error)))}</div>` : "";
  const armed = vehArmed && vehArmed.id === v.id;
  const asked = vehAsked.has(v.id);
  const poll = v.source === "vw_data_act"
    ? `<button type="button" class="btn small" data-vpoll="${id}"${asked ? " disabled" : ""}>${esc(asked ? _("Wird abgefragt …") : _("Jetzt abfragen"))}</button>` : "";
  return `<div class="vrow" data-veh="${id}"><span class="vic">${ic("fleet")}</span>`
    + `<div class="vmain"><b>${esc(v.name)}</b><small>${esc(vehSource(v) + " · " + vehLine(v))}</small>${err}</div>`
    + `<div class="vsoc">${esc(vehSoc(v))}</div>`
    + `<div class="vacts" data-intonly>${poll}<button type="button" class="btn small" data-vedit="${id}">${esc(_("Bearbeiten"))}</button>`
    + `<button type="button" class="btn small danger" data-vdel="${id}">${esc(armed ? _("Wirklich entfernen?") : _("Taste|Entfernen"))}</button></div></div>`;
};

const vehListHtml = (list) => (list.length ? list.map(vehRowHtml).join("") : `<p class="note">${esc(_("Noch kein Fahrzeug."))}</p>`);

// ---- the customer's car cards ----

// Marks the place of the bold amount inside a translated sentence.
const VEH_AMOUNT = "\u0001";

const vehTarget = (v) => {
  if (!isNum(v.needed_kwh) || !isNum(v.target_soc)) return "";
  const pct = de(v.target_soc, 0);
  if (v.needed_kwh > 0) {
    const text = _("Bis {time} auf {pct} %: noch {kwh}", { time: v.ready_by, pct, kwh: VEH_AMOUNT });
    return `<p class="vtarget">${esc(text).replace(VEH_AMOUNT, `<b>${esc(de(v.needed_kwh, 1) + " kWh")}</b>`)}</p>`;
  }
  if (v.needed_kwh === 0) return `<p class="vtarget">${esc(_("Ziel von {pct} % erreicht", { pct }))}</p>`;
  return "";
};

// entry: whether the card has the field for the state of charge by hand.
const vehCardHtml = (v, entry) => {
  const old = v.stale === true && vehReading(v) ? _(" · Wert ist älter") : "";
  const form = entry ? `<form class="line" data-vsoc="${esc(v.id)}"><input type="text" inputmode="decimal" placeholder="%" aria-label="${esc(_("Ladestand in Prozent"))}" autocomplete="off">`
    + `<button type="submit" class="btn">${esc(_("Übernehmen"))}</button></form>` : "";
  return `<div class="panel vcard" data-vcard="${esc(v.id)}"><div class="panel-b"><div class="vhead"><span class="vic">${ic("fleet")}</span><div class="v">${esc(vehSoc(v))}</div>`
    + `<div><b>${esc(v.name)}</b><div class="note">${esc(vehLine(v) + old)}</div></div></div>${vehTarget(v)}${form}</div></div>`;
};

const vehCardsHtml = (list, entry) => list.map((v) => vehCardHtml(v, entry)).join("");

// ---- the editor ----

const VEH_SOURCES = [["manual", _("Von Hand (Kunde trägt ein)")], ["vw_data_act", _("VW-Konzern, EU Data Act")]];
const vehOptions = (list, chosen) => list.map(([v, t]) => `<option value="${esc(v)}"${v === chosen ? " selected" : ""}>${esc(t)}</option>`).join("");

// The five steps to the portal's data for a brand; the address is text to copy, not a link.
const vehGuide = (brand) => {
  const p = vportal(brand);
  const steps = [
    `${esc(_("Im Browser das EU-Data-Act-Portal von {brand} öffnen:", { brand: p.name }))} <code class="cmd">${esc(p.url)}</code>`,
    esc(_("Mit dem {account}-Konto anmelden: dieselbe E-Mail und dasselbe Kennwort wie in der {brand}-App. Falls gefragt, die Bedingungen bestätigen oder den Code aus der E-Mail eingeben.", { account: p.account, brand: p.name })),
    esc(_("Das Auto mit der Fahrgestellnummer hinzufügen, falls es dort noch nicht steht.")),
    esc(_("Beim Auto eine laufende (wiederkehrende) Datenanforderung anlegen, keine einmalige. Ohne sie liefert das Portal nichts.")),
    esc(_("Hier Marke, Fahrgestellnummer, E-Mail und Kennwort dieses Kontos eintragen und speichern.")),
  ];
  return `<b>${esc(_("So kommt die Box an die Daten (einmalig, etwa 5 Minuten)"))}</b><ol>${steps.map((s) => `<li>${s}</li>`).join("")}</ol>`
    + `<p class="note">${esc(_("Das Portal stellt neue Daten meist alle paar Stunden bereit. Der erste Wert kann daher etwas dauern. Die Box liest nur, sie steuert das Auto nicht."))}</p>`;
};

// The form for a car (null: a new one).
const vehFormHtml = (car) => {
  const c = car || { source: "manual", target_soc: null, ready_by: "07:00", capacity_kwh: null };
  const portal = c.source === "vw_data_act";
  const brand = VPORTAL[c.brand_id] ? c.brand_id : "cupra";
  const field = (id, label, input, helpKey) => `<label for="${id}">${esc(label)}${helpKey ? " " + help(helpKey) : ""}</label>${input}`;
  const text = (id, value, attrs) => `<input id="${id}" type="text" value="${esc(value ?? "")}" autocomplete="off" ${attrs}>`;
  return `<form id="vfForm"><div class="form2">`
    + field("vfName", _("Name"), text("vfName", c.name, `maxlength="40" placeholder="${esc(_("z. B. CUPRA Born"))}"`))
    + field("vfSource", _("Quelle"), `<select id="vfSource">${vehOptions(VEH_SOURCES, portal ? "vw_data_act" : "manual")}</select>`)
    + field("vfTarget", _("Ziel-Ladestand (%)"), text("vfTarget", n2(c.target_soc), `inputmode="decimal" placeholder="${esc(_("optional"))}"`), "vtarget")
    + field("vfReady", _("Bis (Uhrzeit)"), text("vfReady", c.ready_by, 'placeholder="07:00"'))
    + field("vfCap", _("Akkukapazität (kWh)"), text("vfCap", c.capacity_kwh ? n2(c.capacity_kwh) : "", `inputmode="decimal" placeholder="${esc(_("z. B. 77"))}"`))
    + `</div><div id="vfPortal"${portal ? "" : " hidden"}><div class="form2">`
    + field("vfBrand", _("Marke"), `<select id="vfBrand">${vehOptions(Object.entries(VPORTAL).map(([k, p]) => [k, p.name]), brand)}</select>`)
    + field("vfVin", _("Fahrgestellnummer (VIN)"), text("vfVin", c.vin, 'class="mono" maxlength="17"'), "vvin")
    + field("vfAccount", _("E-Mail des Herstellerkontos"), text("vfAccount", c.account, 'inputmode="email"'))
    + field("vfPassword", _("Kennwort des Herstellerkontos"), `<input id="vfPassword" type="password" autocomplete="new-password"${c.has_password ? ` placeholder="${esc(_("gespeichert – leer lassen"))}"` : ""}>`)
    + `</div><div class="vguide" id="vfGuide">${vehGuide(brand)}</div></div>`
    + `<div class="line"><button type="submit" class="btn pri" id="vfSave">${esc(_("Speichern"))}</button><button type="button" class="btn" id="vfCancel">${esc(_("Abbrechen"))}</button></div></form>`;
};

// A number typed with a decimal comma or point; anything else is 0.
const vehNum = (s) => typedNum(s) ?? 0;

// The request of the form's fields for the car with that id (null: a new car).
const vehBody = (id, f) => {
  const body = {
    id,
    name: f.name,
    source: f.source,
    capacity_kwh: vehNum(f.capacity),
    target_soc: String(f.target ?? "").trim() ? vehNum(f.target) : null,
    ready_by: f.ready,
  };
  if (f.source === "vw_data_act") Object.assign(body, { brand: f.brand, vin: f.vin, account: f.account, password: f.password ? f.password : null });
  return body;
};

// ---- on the page ----

let vehEditing = null;
let vehMsgTimer = null;

const drawVehicles = () => {
  const list = Array.isArray(VEH) ? VEH : [];
  setHtml($("vehList"), vehListHtml(list));
  // The cards wait while a state of charge is being typed.
  const cards = $("cuCars");
  const typing = cards && cards.contains(document.activeElement) && document.activeElement.tagName === "INPUT";
  if (cards && !typing) setHtml(cards, vehCardsHtml(list, !EMBED));
};

const refreshVehicles = async () => {
  const v = await getJson("api/vehicles");
  if (!Array.isArray(v)) return;
  VEH = v;
  drawVehicles();
};
addRead("vehicles", 30000, refreshVehicles);
AFTER_LOGIN.add("vehicles");
const vehReadSoon = (ms) => setTimeout(() => refreshVehicles().catch(() => {}), ms);

const vehSay = (text, err) => {
  clearTimeout(vehMsgTimer);
  say("vehMsg", text, err);
};

const openVehForm = (car) => {
  vehEditing = car ? car.id : null;
  clearTimeout(vehMsgTimer);
  $("vehMsg").hidden = true;
  const box = $("vehForm");
  box.innerHTML = vehFormHtml(car);
  box.hidden = false;
  $("vfName").focus();
};
const closeVehForm = () => {
  $("vehForm").hidden = true;
  $("vehForm").innerHTML = "";
};

const saveVehForm = async () => {
  const val = (id) => $(id).value;
  const body = vehBody(vehEditing, {
    name: val("vfName"), source: val("vfSource"), target: val("vfTarget"), ready: val("vfReady"), capacity: val("vfCap"),
    brand: val("vfBrand"), vin: val("vfVin"), account: val("vfAccount"), password: val("vfPassword"),
  });
  const btn = $("vfSave");
  btn.disabled = true;
  btn.textContent = _("Speichert …");
  vehSay(_("Wird gespeichert …"));
  try {
    await post("api/vehicles", body);
  } catch (e) {
    vehSay(e.message, true);
    btn.disabled = false;
    btn.textContent = _("Speichern");
    return;
  }
  const portal = body.source === "vw_data_act";
  closeVehForm();
  vehSay(_("Gespeichert: {name}.", { name: body.name.trim() }) + (portal ? " " + _("Die Box fragt jetzt beim Hersteller ab, das dauert bis zu einer Minute.") : ""));
  vehMsgTimer = setTimeout(() => {
    $("vehMsg").hidden = true;
  }, 8000);
  refreshVehicles().catch(() => {});
  if (portal) vehReadSoon(45000);
};

const vehPoll = async (btn, id) => {
  btn.disabled = true;
  try {
    await post(`api/vehicles/${encodeURIComponent(id)}/refresh`, {});
  } catch {
    btn.disabled = false;
    return;
  }
  vehAsked.add(id);
  drawVehicles();
  setTimeout(() => {
    vehAsked.delete(id);
    refreshVehicles().catch(drawVehicles);
  }, 15000);
};

const vehRemove = async (id) => {
  if (vehArmed && vehArmed.id === id && Date.now() < vehArmed.until) {
    vehArmed = null;
    await post(`api/vehicles/${encodeURIComponent(id)}`, undefined, "DELETE").catch(() => {});
    await refreshVehicles().catch(() => {});
    return;
  }
  const armed = { id, until: Date.now() + 4000 };
  vehArmed = armed;
  drawVehicles();
  setTimeout(() => {
    if (vehArmed !== armed) return;
    vehArmed = null;
    drawVehicles();
  }, 4000);
};

// The state of charge typed in a car card: decimal comma or point; a refusal is ignored.
const vehSocSend = async (form) => {
  const field = form.querySelector("input");
  const soc = typedNum(field.value);
  if (soc === null) return;
  await post(`api/vehicles/${encodeURIComponent(form.dataset.vsoc)}/soc`, { soc }).catch(() => {});
  field.value = "";
  field.blur();
  await refreshVehicles().catch(() => {});
};

document.addEventListener("click", (e) => {
  const t = e.target instanceof Element ? e.target.closest("button") : null;
  if (!t) return;
  if (t.id === "vehAdd") openVehForm(null);
  else if (t.id === "vfCancel") closeVehForm();
  else if (t.dataset.vedit !== undefined) {
    const car = (VEH || []).find((v) => v.id === t.dataset.vedit);
    if (car) openVehForm(car);
  }
  else if (t.dataset.vpoll !== undefined) vehPoll(t, t.dataset.vpoll);
  else if (t.dataset.vdel !== undefined) vehRemove(t.dataset.vdel);
});
document.addEventListener("change", (e) => {
  const t = e.target;
  if (t.id === "vfSource") $("vfPortal").hidden = t.value !== "vw_data_act";
  else if (t.id === "vfBrand") $("vfGuide").innerHTML = vehGuide(t.value);
});
document.addEventListener("submit", (e) => {
  const f = e.target instanceof Element ? e.target : null;
  if (!f) return;
  if (f.id === "vfForm") {
    e.preventDefault();
    saveVehForm();
  } else if (f.dataset.vsoc !== undefined) {
    e.preventDefault();
    vehSocSend(f);
  }
});
