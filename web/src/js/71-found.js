// The device search's result lines, used by the devices screen, the KNX screen's interface
// search and the energy settings editor. Nothing here touches the page while it loads.

// Device templates and the Modbus devices of the last search.
let TPLS = [];
let LASTFOUND = [];

const tplSelect = (host, preset, category) => {
  const list = TPLS.filter((t) => !category || t.category === category);
  const first = preset ? "" : `<option value="">${esc(_("– Gerät wählen –"))}</option>`;
  return `<select data-tplfor="${esc(host)}" aria-label="${esc(_("Vorlage"))}">${first}${list.map((t) => `<option value="${esc(t.id)}"${t.id === preset ? " selected" : ""}>${esc(t.name)}</option>`).join("")}</select>`;
};

const knxHit = (i) => `<div class="hit"><div><b>${esc(_("KNX-Schnittstelle"))}</b> ${esc(i.name)}
<small class="mono">${esc(i.host)} · ${esc(i.pa)}${i.tunnelling === true ? " · Tunneling" : ""}${i.routing === true ? " · Routing" : ""}</small></div>
<button type="button" class="btn" data-useif="${esc(i.host)}">${esc(_("Verwenden"))}</button></div>`;

// One found Modbus device: configured, recognised, or to be chosen by hand.
const modbusHit = (d) => {
  const where = `${esc(d.host)}:${esc(d.port)}`;
  if (d.configured && typeof d.configured === "object") {
    return `<div class="hit"><div><b>${esc(d.manufacturer)}</b> ${esc(d.model)}<small class="mono">${where}</small></div>
<span class="chip ok">${esc(_("Bereits eingerichtet ({id})", { id: d.configured.id }))}</span></div>`;
  }
  const meta = `${where} · Unit ${esc(d.unit)}${d.sunspec === true ? " · SunSpec" : ""}${d.version ? " · " + esc(d.version) : ""}`;
  const host = `data-host="${esc(d.host)}"`;
  let acts;
  if (d.template && typeof d.template === "object" && d.template.id) {
    acts = `<button type="button" class="btn pri" data-addtpl="${esc(d.template.id)}" ${host}>${esc(_("Als „{name}“ einrichten", { name: d.template.name }))}</button>`;
  } else {
    acts = (TPLS.length ? `${tplSelect(d.host, "", "")}<button type="button" class="btn" data-addsel ${host}>${esc(_("Mit Vorlage einrichten"))}</button>` : "")
      + `<button type="button" class="btn" data-tobridge ${host} data-port="${esc(d.port)}" data-unit="${esc(d.unit)}">${esc(_("Für das Modbus Gateway"))}</button>`;
  }
  return `<div class="hit"><div><b>${esc(d.manufacturer || _("Modbus-Gerät"))}</b> ${esc(d.model)}<small class="mono">${meta}</small></div><div class="acts">${acts}</div></div>`;
};

// The result area of a search reply: interfaces, devices, else the nothing-found text; then
// the ranges searched.
const foundHtml = (j) => {
  const knx = Array.isArray(j.knx) ? j.knx : [];
  const modbus = Array.isArray(j.modbus) ? j.modbus : [];
  let html = knx.map(knxHit).join("") + modbus.map(modbusHit).join("");
  if (!html) html = `<p class="note">${esc(_("Nichts gefunden. Liegt das Gerät in einem anderen Netz, den Bereich oben eintragen. Ist Modbus TCP am Gerät eingeschaltet?"))}</p>`;
  return html + rangesLine(j);
};
const rangesLine = (j) => (Array.isArray(j.ranges) && j.ranges.length
  ? `<p class="note small">${esc(_("Durchsucht: {ranges}", { ranges: j.ranges.map((r) => srv(String(r))).join(", ") }))}</p>` : "");

