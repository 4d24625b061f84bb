// The devices screen: the configured devices with their commissioning checks, the device
// search with set-up from a template or a hand-over to the bridge, the ranges searched every
// time; and the table of all values on the history screen's tab "Alle Werte".
HELP.search = _("Die Suche fragt jede Adresse der Bereiche auf Modbus TCP (Port 502) ab und sucht KNX-Schnittstellen. Erkennt die Box ein Gerät, schlägt sie die passende Vorlage vor. Liegt ein Gerät in einem anderen Netz, dessen Bereich eintragen oder unter „Immer mitsuchen“ merken.");

// The device whose checks are open.
let openDev = null;

// Each keeps its old list when the read fails.
const loadTemplates = async () => {
  const t = await getJson("api/templates");
  if (Array.isArray(t)) TPLS = t;
};
const loadLastFound = async () => {
  const r = await getJson("api/suchen/letzte");
  if (r && typeof r === "object") LASTFOUND = Array.isArray(r.modbus) ? r.modbus : [];
};
const loadRanges = async () => {
  const r = await getJson("api/scan_ranges");
  const f = $("ranges");
  if (Array.isArray(r) && f && document.activeElement !== f) f.value = r.join(", ");
};
for (const f of [loadTemplates, loadLastFound, loadRanges]) {
  const read = () => (authed() ? f() : Promise.resolve());
  START_READS.push(read);
  LOGIN_READS.push(read);
}

const drawDevicesScreen = () => {
  document.querySelector('section[data-page="devices"]').innerHTML = `<h1>${esc(_("Geräte"))}</h1>
<p class="sub">${esc(_("Per Vorlage eingerichtet. Jede Stufe zeigt, was am Gerät noch umzustellen ist."))}</p>
<div class="panel"><div class="panel-h"><h2 id="devCount"></h2></div><div class="panel-b" id="devices"></div></div>
<div class="panel"><div class="panel-h"><h2>${esc(_("Gerät suchen"))}</h2>${help("search")}</div><div class="panel-b">
<form id="searchForm" class="line"><label for="hosts">${esc(_("IP-Adressen"))}</label><input id="hosts" placeholder="${esc(_("z. B. 10.0.20.0/24, 192.168.50.*"))}"><button type="submit" class="btn pri" id="searchBtn">${esc(_("Suchen"))}</button></form>
<p class="note">${esc(_("Durchsucht automatisch das eigene Netz und die üblichen Heimnetze (z. B. 192.168.1.x, 192.168.178.x, 10.0.0.x), soweit dort ein Router antwortet."))}</p>
<form id="rangesForm" class="line"><label for="ranges">${esc(_("Immer mitsuchen"))}</label><input id="ranges" placeholder="${esc(_("z. B. 10.0.20.0/24, 192.168.50.*"))}"><button type="submit" class="btn">${esc(_("Merken"))}</button></form>
<div id="rangesMsg" class="msg" hidden></div>
<div id="found"></div>
</div></div>`;
};

// ---- the device list ----

const DEV_CHIP = { ok: ["ok", _("in Ordnung")], warn: ["warn", _("Hinweis")], fail: ["crit", _("offen")], pending: ["", _("wird geprüft")] };
const DOT_OF = { ok: "ok", warn: "warn", fail: "fail" };
const dotHtml = (state) => `<span class="dot ${DOT_OF[state] || ""}"></span>`;

// The first failing check's state, else the first warning's, else "ok" with checks, else "pending".
const devState = (d) => {
  const checks = Array.isArray(d.checks) ? d.checks : [];
  if (checks.some((c) => c.state === "fail")) return "fail";
  if (checks.some((c) => c.state === "warn")) return "warn";
  return checks.length ? "ok" : "pending";
};

const checkHtml = (c) => {
  const guide = c.state !== "ok" && Array.isArray(c.guide) && c.guide.length
    ? `<ol>${c.guide.map((g) => `<li>${esc(g)}</li>`).join("")}</ol>` : "";
  return `<li>${dotHtml(c.state)}<div><b>${esc(c.label)}</b>${c.text ? `<div class="note">${esc(c.text)}</div>` : ""}${guide}</div></li>`;
};

const deviceHtml = (d) => {
  const state = devState(d);
  const [chip, word] = DEV_CHIP[state];
  const open = d.id === openDev;
  let html = `<div class="dev" data-key="dev:${esc(d.id)}"><button type="button" class="devh" data-dev="${esc(d.id)}" aria-expanded="${open}">${dotHtml(state)}<span><b>${esc(d.name)}</b><small class="mono">${esc(d.host)} · ${esc(d.id)}</small></span><span class="chip ${chip}">${esc(word)}</span></button>`;
  if (open) {
    html += `<div class="devd"><ul class="checks">${(d.checks || []).map(checkHtml).join("")}</ul>
<div class="acts"><button type="button" class="btn" data-tomap="${esc(d.id)}">${esc(_("Messwerte auf KNX legen"))}</button><button type="button" class="btn" data-rm="${esc(d.id)}">${esc(armed && armed.id === d.id ? _("Wirklich entfernen?") : _("Gerät entfernen"))}</button></div></div>`;
  }
  return html + "</div>";
};

// The device whose removal button a first click armed for 4 s: {id, timer}.
let armed = null;
const disarm = () => {
  if (!armed) return;
  clearTimeout(armed.timer);
  armed = null;
  renderDevices();
};

// Only what changed is drawn: a read keeps the focus and an armed removal button.
const renderDevices = () => {
  if (!ST) return;
  const n = ST.devices.length;
  $("devCount").textContent = n === 1 ? _("{n} Gerät", { n }) : _("{n} Geräte", { n });
  morph($("devices"), n ? ST.devices.map(deviceHtml).join("") : `<p class="note">${esc(_("Noch keine Geräte. Unten mit IP-Adresse suchen."))}</p>`);
};
SCREEN_UPDATE.devices = renderDevices;

const devicesClick = async (e) => {
  const t = e.target instanceof Element ? e.target : null;
  const head = t && t.closest("[data-dev]");
  if (head) {
    openDev = openDev === head.dataset.dev ? null : head.dataset.dev;
    renderDevices();
    return;
  }
  const rm = t && t.closest("[data-rm]");
  if (!rm) return;
  if (!armed || armed.id !== rm.dataset.rm) {
    if (armed) clearTimeout(armed.timer);
    armed = { id: rm.dataset.rm, timer: setTimeout(disarm, 4000) };
    renderDevices();
    return;
  }
  disarm();
  // The reply is not looked at: a device the box kept shows again in the next state read.
  await post("api/devices/" + encodeURIComponent(rm.dataset.rm), undefined, "DELETE").catch(() => {});
  openDev = null;
  await refresh();
};

// ---- the device search ----

// A search: the reply as JSON, or {error} for a refusal; null when the box did not answer.
const search = async (query) => {
  let r;
  try {
    r = await fetch("api/suchen?" + query, { cache: "no-store" });
  } catch {
    return null;
  }
  const j = await replyJson(r);
  return r.ok ? j : { error: replyError(j) };
};
const UNREACHABLE = () => _("Die Suche hat nicht funktioniert. Ist die Box erreichbar?");
const errHtml = (text) => `<div class="msg err">${esc(text)}</div>`;

const searchSubmit = async (e) => {
  e.preventDefault();
  const button = $("searchBtn");
  const found = $("found");
  button.disabled = true;
  button.textContent = _("Suche läuft …");
  found.innerHTML = `<p class="note">${esc(_("Das dauert einige Sekunden …"))}</p>`;
  const j = await search("hosts=" + encodeURIComponent($("hosts").value));
  if (!j) found.innerHTML = errHtml(UNREACHABLE());
  else if (j.error) found.innerHTML = errHtml(j.error);
  else {
    LASTFOUND = Array.isArray(j.modbus) ? j.modbus : [];
    found.innerHTML = foundHtml(j);
  }
  button.disabled = false;
  button.textContent = _("Suchen");
};

// ---- setting up ----

// POST api/devices; on success the state and the energy data are read again and, with a role
// from the energy settings editor, the new id goes into its working copy. Whether it worked.
const addWithTemplate = async (button, host, template, role) => {
  button.disabled = true;
  button.textContent = _("Wird eingerichtet …");
  let r;
  try {
    r = await post("api/devices", { template, host });
  } catch (err) {
    button.textContent = err.message;
    button.disabled = false;
    return false;
  }
  button.textContent = _("Eingerichtet");
  await refresh();
  await hook("refreshEnergy");
  if (role && typeof r.id === "string") hook("energyRole", role, r.id);
  return true;
};

// Clicks of the search results, wherever they stand (the energy settings editor uses the same
// buttons with data-role).
document.addEventListener("click", async (e) => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  const recognised = t.closest("[data-addtpl]");
  if (recognised) {
    if (!(await addWithTemplate(recognised, recognised.dataset.host, recognised.dataset.addtpl))) {
      await refresh();
      await hook("refreshEnergy");
    }
    return;
  }
  const chosen = t.closest("[data-addsel]");
  if (chosen) {
    const sel = [...document.querySelectorAll("select[data-tplfor]")].find((s) => s.dataset.tplfor === chosen.dataset.host);
    if (!sel || !sel.value) {
      sel?.focus();
      chosen.textContent = _("Erst das Gerät wählen");
      return;
    }
    await addWithTemplate(chosen, chosen.dataset.host, sel.value, chosen.dataset.role);
    return;
  }
  const bridge = t.closest("[data-tobridge]");
  if (bridge) {
    UI.btab = "dev";
    LS.set("btab", "dev");
    go("bridge");
    for (const [id, key] of [["bdHost", "host"], ["bdPort", "port"], ["bdUnit", "unit"]]) {
      const f = $(id);
      if (f) f.value = bridge.dataset[key];
    }
    $("bdName")?.focus();
    return;
  }
  const use = t.closest("[data-useif]");
  if (use) {
    const f = $("ifHost");
    if (f) f.value = use.dataset.useif;
    UI.ktab = "conn";
    LS.set("ktab", "conn");
    go("knx");
    $("ifForm")?.requestSubmit();
  }
});

// ---- remembered ranges ----

const rangesSubmit = async (e) => {
  e.preventDefault();
  const ranges = $("ranges").value.split(/[,;\s]+/).filter(Boolean);
  try {
    const r = await post("api/scan_ranges", { ranges });
    const list = Array.isArray(r.result) ? r.result : [];
    $("ranges").value = list.join(", ");
    say("rangesMsg", list.length ? _("Gemerkt. Diese Bereiche laufen bei jeder Suche mit.") : _("Keine zusätzlichen Bereiche."));
  } catch (err) {
    say("rangesMsg", err.message, true);
  }
};

// ---- all values (history screen) ----

const valueRow = (p) => {
  const q = QUAL[p.quality] || p.quality;
  const value = p.label ? `${esc(p.label)} <small>(${fmt(p.value, p.unit)})</small>` : fmt(p.value, p.unit);
  return `<tr><td>${esc(p.name)}<small class="mono">${esc(p.id)}</small></td><td class="num">${value}</td>
<td><span class="q ${esc(p.quality)}"${p.error ? ` title="${esc(p.error)}"` : ""}>${esc(q)}</span></td><td class="hide-s">${esc(p.error || srv(p.source))}</td>
<td data-intonly><button type="button" class="btn small" data-tomap="${esc(p.id)}" title="${esc(_("Auf eine KNX-Gruppenadresse legen"))}">→ KNX</button></td></tr>`;
};
const renderValues = () => {
  if (!ST) return;
  const rows = ST.devices.map((d) => `<tr class="grp"><td colspan="5">${esc(d.name)} · ${esc(d.host)}</td></tr>${(d.datapoints || []).map(valueRow).join("")}`);
  setHtml($("values"), rows.length ? rows.join("") : `<tr><td colspan="5" class="note">${esc(_("Noch keine Werte."))}</td></tr>`);
};
const historyUpdate = SCREEN_UPDATE.history;
SCREEN_UPDATE.history = () => {
  historyUpdate?.();
  renderValues();
};

drawDevicesScreen();
$("devices").addEventListener("click", devicesClick);
$("searchForm").addEventListener("submit", searchSubmit);
$("rangesForm").addEventListener("submit", rangesSubmit);
