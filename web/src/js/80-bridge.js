// The bridge screen: Modbus devices without a template with their registers defined by hand,
// a test read, the write permission per device, KNX group addresses mapped to writable
// registers, and the write log. The box checks every entry; the page sends what was typed.

// The last good reply of GET api/bridge.
let BR = null;

const TYPES = [["u16", "uint16"], ["i16", "int16"], ["u32", "uint32"], ["i32", "int32"], ["f32", "float32"], ["bool", _("Ein/Aus")]];
const KINDS = [["holding", _("Halteregister (FC 3)")], ["input", _("Eingangsregister (FC 4)")], ["coil", _("Spule (FC 1)")], ["discrete", _("Eingang (FC 2)")]];
const WORD_ORDERS = [["high_first", _("32 Bit: hohes Wort zuerst")], ["low_first", _("32 Bit: niedriges Wort zuerst")]];
const choiceText = (list, v) => (list.find(([k]) => k === v) || [v, v])[1];
const options = (list, chosen) => list.map(([v, t]) => `<option value="${esc(v)}"${v === chosen ? " selected" : ""}>${esc(t)}</option>`).join("");

// The device whose removal waits for a second click, and until when (page clock).
let brArmed = null;
const brIsArmed = (id) => !!brArmed && brArmed.id === id && Date.now() < brArmed.until;

const BRIDGE_PAGE = document.querySelector('section[data-page="bridge"]');
const brPanel = (title, body) => `<div class="panel"><div class="panel-h"><h2>${esc(title)}</h2></div><div class="panel-b">${body}</div></div>`;
BRIDGE_PAGE.innerHTML = `<h1>Modbus Gateway</h1><p class="sub">${esc(_("Für Modbus-Geräte ohne Vorlage: Register selbst anlegen, lesen und von KNX aus schreiben. Geräte mit Vorlage (Wechselrichter, Speicher, Wallbox) stehen unter „Geräte“ und werden von Quillmere Energy gesteuert. Schreiben je Gerät gesperrt, bis du es freigibst."))}</p>
<div class="seg tabs" role="group" data-tabs="btab">
  <button type="button" data-tab="dev" aria-pressed="false">${esc(_("Geräte"))}</button>
  <button type="button" data-tab="in" aria-pressed="false">${esc(_("KNX → Modbus"))}</button>
  <button type="button" data-tab="log" aria-pressed="false">${esc(_("Schreibprotokoll"))}</button>
</div>
<div data-pane="btab:dev">
${brPanel(_("Gerät anlegen"), `<form id="bdevForm" class="line"><input id="bdName" type="text" placeholder="${esc(_("Name, z. B. Wärmepumpe"))}" aria-label="${esc(_("Name"))}" autocomplete="off">
  <input id="bdHost" type="text" placeholder="${esc(_("IP-Adresse"))}" aria-label="${esc(_("IP-Adresse"))}" autocomplete="off">
  <input id="bdPort" type="text" inputmode="numeric" placeholder="${esc(_("Port 502"))}" aria-label="Port" autocomplete="off">
  <input id="bdUnit" type="text" inputmode="numeric" placeholder="${esc(_("Unit-ID 1"))}" aria-label="Unit-ID" autocomplete="off">
  <button type="submit" class="btn pri">${esc(_("Gerät|Anlegen"))}</button></form>
  <div id="bdevMsg" class="msg" hidden></div>`)}
<div id="bdevs"></div>
</div>
<div data-pane="btab:in" hidden>
${brPanel(_("KNX → Modbus"), `<form id="inForm" class="line"><input id="inGa" type="text" list="gaList" class="mono" placeholder="${esc(_("Gruppenadresse"))}" aria-label="${esc(_("Gruppenadresse"))}" autocomplete="off">
  <select id="inTarget" class="span2" aria-label="${esc(_("Zielregister"))}"></select><p id="inNone" class="note" hidden>${esc(_("Noch kein beschreibbares Register – unter „Geräte“ ein Gerät anlegen und ein Register als beschreibbar markieren"))}</p>
  <input id="inDpt" type="text" placeholder="${esc(_("DPT, z. B. 9.001"))}" aria-label="DPT" autocomplete="off">
  <button type="submit" class="btn pri">${esc(_("Zuordnen"))}</button></form>
  <div id="inMsg" class="msg" hidden></div>
  <table class="tbl"><thead><tr><th>${esc(_("Gruppenadresse"))}</th><th>${esc(_("Zielregister"))}</th><th>DPT</th><th>${esc(_("Faktor"))}</th>${ACTS_TH}</tr></thead>
  <tbody id="inbound"></tbody></table>`)}
</div>
<div data-pane="btab:log" hidden>
${brPanel(_("Schreibprotokoll"), `<table class="tbl"><thead><tr><th>${esc(_("Zeit"))}</th><th>${esc(_("Von GA"))}</th><th>${esc(_("Ziel"))}</th><th>${esc(_("Wert"))}</th><th>${esc(_("Ergebnis"))}</th></tr></thead>
  <tbody id="blog"></tbody></table>`)}
</div>`;

// ---- register forms ----

// The form is the user's once drawn: a redraw keeps it with what was typed and its message.
const regForm = (dev) => `<form class="regform" data-regform="${esc(dev.id)}" data-keep>
<input name="name" type="text" placeholder="${esc(_("Name"))}" aria-label="${esc(_("Name des Registers"))}" autocomplete="off">
<input name="address" type="text" class="mono" inputmode="numeric" placeholder="${esc(_("Adresse"))}" aria-label="${esc(_("Registeradresse"))}" autocomplete="off">
<select name="kind" aria-label="${esc(_("Art"))}">${options(KINDS, "holding")}</select>
<select name="type" aria-label="${esc(_("Typ"))}">${options(TYPES, "u16")}</select>
<select name="word_order" aria-label="${esc(_("Wortfolge"))}">${options(WORD_ORDERS, "high_first")}</select>
<input name="factor" type="text" inputmode="decimal" placeholder="${esc(_("Faktor 1"))}" aria-label="${esc(_("Faktor"))}" autocomplete="off">
<input name="unit" type="text" placeholder="${esc(_("Einheit"))}" aria-label="${esc(_("Einheit"))}" autocomplete="off">
<label class="chk"><input name="writable" type="checkbox"> ${esc(_("beschreibbar"))}</label>
<input name="min" type="text" inputmode="decimal" placeholder="${esc(_("Min."))}" aria-label="${esc(_("Untergrenze beim Schreiben"))}" autocomplete="off">
<input name="max" type="text" inputmode="decimal" placeholder="${esc(_("Max."))}" aria-label="${esc(_("Obergrenze beim Schreiben"))}" autocomplete="off">
<button type="button" class="btn" data-rtest>${esc(_("Testweise lesen"))}</button>
<button type="submit" class="btn pri">${esc(_("Register anlegen"))}</button>
<div class="msg" data-rmsg hidden></div></form>`;

// The register definition of a form's fields.
const specFrom = (form) => {
  const f = form.elements;
  const address = Number(f.address.value);
  return {
    name: f.name.value,
    address: Number.isFinite(address) ? address : null,
    kind: f.kind.value,
    type: f.type.value,
    word_order: f.word_order.value,
    factor: typedNum(f.factor.value),
    unit: f.unit.value,
    writable: f.writable.checked,
    min: typedNum(f.min.value),
    max: typedNum(f.max.value),
  };
};

// ---- drawing ----

const brNumText = (v, digits = 4) => (isNum(v) ? v.toLocaleString(LOC, { maximumFractionDigits: digits }) : "–");
const brTime = (ms) => (isNum(ms) ? new Date(ms).toLocaleTimeString(LOC, { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" }) : "–");

const registerRow = (dev, { register: r, datapoint: dp }) => {
  let value = "–";
  if (dp && typeof dp === "object") {
    value = dp.quality === "ok" ? fmt(dp.value, r.unit) : `<span class="q ${esc(dp.quality)}"${dp.error ? ` title="${esc(srv(dp.error))}"` : ""}>${esc(QUAL[dp.quality] || dp.quality)}</span>`;
  }
  let write = _("nein");
  if (r.writable) {
    write = _("ja");
    if (isNum(r.min) || isNum(r.max)) write += ` (${isNum(r.min) ? brNumText(r.min) : "…"} ${_("bis")} ${isNum(r.max) ? brNumText(r.max) : "…"})`;
  }
  const type = choiceText(TYPES, r.type) + (isNum(r.factor) && r.factor !== 1 ? " × " + brNumText(r.factor, 6) : "");
  return `<tr><td>${esc(r.name)}<small class="mono">${esc(dev.id + "." + r.id)}</small></td><td>${esc(r.address)} · ${esc(choiceText(KINDS, r.kind))}</td>`
    + `<td>${esc(type)}</td><td class="num">${value}</td><td>${esc(write)}</td>`
    + `<td><button type="button" class="btn small danger" data-bregdel="${esc(r.id)}">${esc(_("Zuordnung|Entfernen"))}</button></td></tr>`;
};

const devicePanel = (dev) => {
  const regs = Array.isArray(dev.registers) ? dev.registers : [];
  const rows = regs.length ? regs.map((r) => registerRow(dev, r)).join("") : `<tr><td colspan="6">${esc(_("Noch keine Register."))}</td></tr>`;
  return `<div class="panel" data-bdev="${esc(dev.id)}" data-key="bdev:${esc(dev.id)}"><div class="panel-h"><div><h2>${esc(dev.name)}</h2><small class="mono">${esc(dev.host)}:${esc(dev.port)} · Unit ${esc(dev.unit)}</small></div>
<span class="spacer"></span><span class="note">${esc(_("Gerät|Schreiben"))}</span>
<button type="button" class="tog danger" role="switch" aria-checked="${dev.allow_write === true}" aria-label="${esc(_("Schreiben erlauben"))}" data-bwrite><span></span></button>
<button type="button" class="btn small danger" data-bdel>${esc(brIsArmed(dev.id) ? _("Wirklich entfernen?") : _("Zuordnung|Entfernen"))}</button></div>
<div class="panel-b"><table class="tbl"><thead><tr><th>${esc(_("Register"))}</th><th>${esc(_("Adresse"))}</th><th>${esc(_("Typ"))}</th><th class="num">${esc(_("Wert"))}</th><th>${esc(_("Gerät|Schreiben"))}</th>${ACTS_TH}</tr></thead>
<tbody>${rows}</tbody></table>${regForm(dev)}</div></div>`;
};

let brTargetKey = null;
const drawTargets = (devs) => {
  const list = [];
  for (const d of devs) for (const { register: r } of d.registers || []) if (r && r.writable) list.push([`${d.id}|${r.id}`, `${d.name}: ${r.name}`]);
  const key = JSON.stringify(list);
  if (key === brTargetKey) return;
  brTargetKey = key;
  const sel = $("inTarget");
  const chosen = sel.value;
  // Without a writable register the form says so in a note of its own: the hint is too long for
  // the list's one line.
  sel.innerHTML = list.length ? options(list, chosen) : `<option value=""></option>`;
  sel.hidden = !list.length;
  $("inNone").hidden = !!list.length;
  if (list.some(([v]) => v === chosen)) sel.value = chosen;
};

const drawBridge = () => {
  if (!BR) return;
  const devs = Array.isArray(BR.devices) ? BR.devices : [];
  // Only what changed is drawn: the focus, a pending removal and the register forms stay.
  morph($("bdevs"), devs.length ? devs.map(devicePanel).join("")
    : `<div class="panel"><div class="panel-b note">${esc(_("Noch keine Geräte. Hier nur Geräte ohne Vorlage anlegen – Wechselrichter, Speicher und Wallbox mit Vorlage stehen unter „Geräte“."))}</div></div>`);
  drawTargets(devs);
  const ins = Array.isArray(BR.inbound) ? BR.inbound : [];
  morph($("inbound"), ins.length ? ins.map((m) => `<tr><td class="mono">${esc(m.ga)}</td><td class="mono">${esc(m.device)}.${esc(m.register)}</td><td class="mono">${esc(m.dpt)}</td>`
    + `<td>× ${esc(brNumText(m.factor, 6))}</td><td><button type="button" class="btn small danger" data-bindel="${esc(m.id)}">${esc(_("Zuordnung|Entfernen"))}</button></td></tr>`).join("")
    : `<tr><td colspan="5">${esc(_("Noch keine Zuordnungen."))}</td></tr>`);
  const log = Array.isArray(BR.log) ? BR.log : [];
  morph($("blog"), log.length ? log.map((l) => {
    const err = l.result && typeof l.result === "object" && l.result.Err !== undefined ? l.result.Err : null;
    const result = err !== null ? `<span class="t-err">${esc(srv(err))}</span>` : `<span class="t-ok">${esc(_("geschrieben"))}</span>`;
    return `<tr><td>${esc(brTime(l.ts))}</td><td class="mono">${esc(l.ga)}</td><td class="mono">${esc(l.target)}</td><td>${esc(brNumText(l.value, 6))}</td><td>${result}</td></tr>`;
  }).join("") : `<tr><td colspan="5">${esc(_("Noch nichts geschrieben."))}</td></tr>`);
};

const refreshBridge = async () => {
  if (!authed()) return;
  let b;
  try {
    b = await getJson("api/bridge");
  } catch {
    return;
  }
  if (!b || typeof b !== "object") return;
  BR = b;
  drawBridge();
};
addRead("bridge", 4000, refreshBridge, authed);
AFTER_LOGIN.add("bridge");

// ---- actions ----

const fieldNum = (id) => {
  const t = $(id).value.trim();
  return t ? Number(t) : null;
};
$("bdevForm").addEventListener("submit", async (e) => {
  e.preventDefault();
  try {
    await post("api/bridge/devices", { name: $("bdName").value, host: $("bdHost").value, port: fieldNum("bdPort"), unit: fieldNum("bdUnit") });
    say("bdevMsg", _("Gerät angelegt. Jetzt Register eintragen."));
    for (const id of ["bdName", "bdHost", "bdPort", "bdUnit"]) $(id).value = "";
  } catch (err) {
    say("bdevMsg", err.message, true);
  }
  await refreshBridge();
});

const devPath = (id) => "api/bridge/devices/" + encodeURIComponent(id);

$("bdevs").addEventListener("submit", async (e) => {
  const form = e.target.closest("form[data-regform]");
  if (!form) return;
  e.preventDefault();
  const msg = form.querySelector("[data-rmsg]");
  try {
    await post(devPath(form.dataset.regform) + "/registers", specFrom(form));
    form.reset();
    say(msg, _("Register angelegt."));
  } catch (err) {
    say(msg, err.message, true);
  }
  await refreshBridge();
});

$("bdevs").addEventListener("click", async (e) => {
  const t = e.target instanceof Element ? e.target.closest("button") : null;
  const panel = t && t.closest("[data-bdev]");
  if (!panel) return;
  const id = panel.dataset.bdev;
  if (t.matches("[data-rtest]")) {
    const form = t.closest("form");
    const msg = form.querySelector("[data-rmsg]");
    say(msg, _("Lese …"));
    const spec = specFrom(form);
    if (!spec.name) spec.name = "Test";
    try {
      const r = await post("api/bridge/test_read", { device: id, ...spec });
      const unit = spec.unit.trim();
      say(msg, _("Gelesen: ") + brNumText(r.result) + (unit ? " " + unit : ""));
    } catch (err) {
      say(msg, err.message, true);
    }
  } else if (t.matches("[data-bwrite]")) {
    await post(devPath(id) + "/allow_write", { allow: t.getAttribute("aria-checked") !== "true" }).catch(() => {});
    await refreshBridge();
  } else if (t.matches("[data-bdel]")) {
    if (brIsArmed(id)) {
      brArmed = null;
      await post(devPath(id), undefined, "DELETE").catch(() => {});
      await refreshBridge();
      return;
    }
    const armed = { id, until: Date.now() + 4000 };
    brArmed = armed;
    t.textContent = _("Wirklich entfernen?");
    setTimeout(() => {
      if (brArmed !== armed) return;
      brArmed = null;
      t.textContent = _("Zuordnung|Entfernen");
    }, 4000);
  } else if (t.matches("[data-bregdel]")) {
    await post(devPath(id) + "/registers/" + encodeURIComponent(t.dataset.bregdel), undefined, "DELETE").catch(() => {});
    await refreshBridge();
  }
});

$("inbound").addEventListener("click", async (e) => {
  const b = e.target instanceof Element ? e.target.closest("[data-bindel]") : null;
  if (!b) return;
  await post("api/bridge/inbound/" + encodeURIComponent(b.dataset.bindel), undefined, "DELETE").catch(() => {});
  await refreshBridge();
});

$("inGa").addEventListener("change", () => {
  const g = gaFind($("inGa").value);
  if (g && g.dpt && !$("inDpt").value.trim()) $("inDpt").value = g.dpt;
});

$("inForm").addEventListener("submit", async (e) => {
  e.preventDefault();
  const target = $("inTarget").value;
  const [device, register] = target ? target.split("|") : ["", ""];
  const dpt = $("inDpt").value.trim();
  try {
    await post("api/bridge/inbound", { ga: $("inGa").value.trim(), dpt: dpt || null, device, register: register ?? "" });
    say("inMsg", _("Zugeordnet."));
    $("inGa").value = "";
    $("inDpt").value = "";
  } catch (err) {
    say("inMsg", err.message, true);
  }
  await refreshBridge();
});
