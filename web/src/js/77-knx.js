// The KNX screen: the interface and its tunnel, the ETS import, sending to the bus, the values
// mapped to group addresses, the comparison with the ETS project and the bus monitor.

HELP.ets = _("Aus der ETS: das Projekt (.knxproj, auch mit Projektpasswort) oder die Gruppenadressen als XML oder CSV exportiert. Die Datei wird hier im Browser gelesen; zur Box geht nur die Liste der Gruppenadressen.");
HELP.send = _("Erst einschalten, wenn die Zuordnungen geprüft sind. Gesendet werden nur aktuelle Werte, höchstens alle 10 Sekunden je Adresse.");
HELP.etsdiff = _("Vergleicht die zugeordneten Adressen mit dem importierten ETS-Projekt. Fehlende Adressen mit der Datei unten in der ETS unter Gruppenadressen importieren, dann das Projekt hier neu importieren.");

// The group-address list of the ETS import, as the box keeps it.
let gas = [];

const KNX_PAGE = document.querySelector('section[data-page="knx"]');
const knxPanel = (title, helpKey, body, extra = "") =>
  `<div class="panel"><div class="panel-h"><h2>${esc(title)}</h2>${helpKey ? help(helpKey) : ""}${extra}</div><div class="panel-b">${body}</div></div>`;
KNX_PAGE.innerHTML = `<h1>KNX</h1><p class="sub">${esc(_("Dauerhafter Tunnel zur KNX-IP-Schnittstelle. Gruppenadressen kommen aus der ETS."))}</p>
<div class="seg tabs" role="group" data-tabs="ktab">
  <button type="button" data-tab="conn" aria-pressed="false">${esc(_("Verbindung"))}</button>
  <button type="button" data-tab="map" aria-pressed="false">${esc(_("Werte auf den Bus"))}</button>
  <button type="button" data-tab="mon" aria-pressed="false">${esc(_("Busmonitor"))}</button>
  <button type="button" data-tab="visu" aria-pressed="false">${esc(_("Visualisierung"))}</button>
</div>
<div data-pane="ktab:conn">
${knxPanel(_("Schnittstelle"), "", `<div id="knxStatus">${esc(_("Noch keine Schnittstelle eingerichtet."))}</div>
  <form id="ifForm" class="line"><input id="ifHost" type="text" placeholder="${esc(_("IP-Adresse"))}" aria-label="${esc(_("IP-Adresse"))}" autocomplete="off">
  <button type="submit" class="btn pri" id="ifBtn">${esc(_("Verbinden"))}</button></form>
  <div id="ifMsg" hidden></div>
  <form id="ifSearch" class="line"><input id="ifRange" type="text" placeholder="${esc(_("Bereich (optional)"))}" title="${esc(_("Leer lassen oder Bereich, z. B. 10.0.20.0/24"))}" aria-label="${esc(_("Bereich (optional)"))}">
  <button type="submit" class="btn" id="ifSearchBtn">${esc(_("Schnittstellen suchen"))}</button></form>
  <div id="ifFound"></div>
  <p class="note" id="knxNat" hidden>${esc(_("NAT-Modus (Docker Desktop): Schnittstelle mit IP-Adresse eintragen."))}</p>`)}
${knxPanel(_("ETS-Import"), "ets", `<div id="gaInfo">${esc(_("Noch keine Gruppenadressen importiert."))}</div>
  <div class="line"><button type="button" class="btn" data-file="etsFile">${esc(_("Datei wählen …"))}</button>
  <input id="etsFile" type="file" accept=".knxproj,.xml,.csv" hidden>
  <span id="etsName" class="mono">${esc(_("Keine Datei gewählt"))}</span></div>
  <form id="pwRow" class="line" hidden><input id="etsPw" type="password" placeholder="${esc(_("Projektpasswort"))}" aria-label="${esc(_("Projektpasswort"))}" autocomplete="off">
  <button type="submit" class="btn pri" id="pwBtn">${esc(_("Öffnen"))}</button></form>`)}
${knxPanel(_("Senden auf den Bus"), "send", `<div class="row"><label for="allowSend">${esc(_("Senden freigeben"))}</label>
  <button type="button" class="tog danger" role="switch" aria-checked="false" id="allowSend"><span></span></button></div>`, `<span class="spacer"></span><span class="chip" id="sendState">${esc(_("gesperrt"))}</span>`)}
</div>
<div data-pane="ktab:map" hidden>
<div id="knxKeys"></div>
${knxPanel(_("ETS-Abgleich"), "etsdiff", `<div id="etsDiff"></div>
  <p><a id="etsExport" class="btn" href="api/knx/ets-export" download hidden>${esc(_("Datei für die ETS herunterladen"))}</a></p>`)}
${knxPanel(_("Weitere Werte"), "", `<form id="mapForm" class="line"><select id="mapDp" aria-label="${esc(_("Datenpunkt"))}"></select>
  <input id="mapGa" type="text" list="gaList" placeholder="${esc(_("Gruppenadresse"))}" aria-label="${esc(_("Gruppenadresse"))}" autocomplete="off">
  <input id="mapDpt" type="text" placeholder="${esc(_("DPT, z. B. 9.024"))}" aria-label="DPT" autocomplete="off">
  <button type="submit" class="btn pri">${esc(_("Zuordnen"))}</button></form>
  <div id="mapMsg" class="msg" hidden></div>
  <table class="tbl"><thead><tr><th>${esc(_("Datenpunkt"))}</th><th>${esc(_("Gruppenadresse"))}</th><th>DPT</th><th>${esc(_("Faktor"))}</th><th>${esc(_("Zuletzt"))}</th>${ACTS_TH}</tr></thead>
  <tbody id="mappings"></tbody></table>`)}
</div>
<div data-pane="ktab:mon" hidden>
${knxPanel(_("Letzte Gruppentelegramme"), "", `<table class="tbl"><thead><tr><th>${esc(_("Zeit"))}</th><th>${esc(_("Von"))}</th><th>${esc(_("Gruppenadresse"))}</th><th>${esc(_("Art"))}</th><th>${esc(_("Wert"))}</th></tr></thead>
  <tbody id="monitor"></tbody></table>`)}
</div>
<div data-pane="ktab:visu" hidden><div id="knxVisu"></div></div>
<datalist id="gaList"></datalist>`;

const knxTone = (cls, text, title) => `<span class="t-${cls}"${title ? ` title="${esc(title)}"` : ""}>${esc(text)}</span>`;
const knxSleep = (ms) => new Promise((r) => setTimeout(r, ms));
// An error of the import stays in the import line until the next import starts; while a file is
// read the line says so, whatever the periodic reads bring.
let etsError = false;
let etsReading = false;

// ---- drawing ----

const drawConn = () => {
  const i = KX.interface;
  const s = KX.status || {};
  if (!i) {
    setHtml($("knxStatus"), esc(_("Noch keine Schnittstelle eingerichtet.")));
  } else {
    const dot = s.state === "connected" ? "ok" : s.state === "retrying" ? "fail" : "";
    let h = `<div class="line"><i class="dot ${dot}"></i> <b class="mono">${esc(i.host)}</b> ${esc(kstate(s.state))}</div>`;
    if (s.tunnel_pa) h += `<div>${esc(_("Tunneladresse {pa}", { pa: s.tunnel_pa }))}</div>`;
    if (s.message && s.state !== "connected") h += `<div>${knxTone("err", srv(s.message))}</div>`;
    let counts = _("empfangen {r} · gesendet {s}", { r: s.received ?? 0, s: s.sent ?? 0 });
    if (s.send_errors) counts += " · " + _("Fehler {n}", { n: s.send_errors });
    h += `<small>${esc(counts)}</small>`;
    setHtml($("knxStatus"), h);
    const host = $("ifHost");
    if (!host.value && document.activeElement !== host) host.value = i.host;
  }
  const on = KX.allow_send === true;
  $("allowSend").setAttribute("aria-checked", String(on));
  const chip = $("sendState");
  chip.className = on ? "chip warn" : "chip";
  chip.textContent = on ? _("freigegeben") : _("gesperrt");
  $("knxNat").hidden = !(ST && ST.knx_nat);
};

const drawImportLine = () => {
  if (etsError || etsReading) return;
  const n = KX.ga_count || 0;
  if (!n) {
    setHtml($("gaInfo"), esc(_("Noch keine Gruppenadressen importiert.")));
    return;
  }
  const p = KX.project || {};
  let h = p.name ? `<b>${esc(p.name)}</b><br>` : "";
  h += esc(_("{n} Gruppenadressen", { n: n.toLocaleString(LOC) }));
  if (isNum(p.imported)) h += esc(" · " + _("importiert am {d}", { d: new Date(p.imported).toLocaleString(LOC, { dateStyle: "medium", timeStyle: "short" }) }));
  setHtml($("gaInfo"), h);
};

const num3 = (v) => (isNum(v) ? v.toLocaleString(LOC, { maximumFractionDigits: 3 }) : "–");

const drawMappings = () => {
  const ms = KX.mappings || [];
  if (!ms.length) {
    setHtml($("mappings"), `<tr><td colspan="6">${esc(_("Noch keine Zuordnungen."))}</td></tr>`);
    return;
  }
  setHtml($("mappings"), ms.map((m) => {
    let last = "";
    if (m.other_sender) last += knxTone("err", _("auch {src} sendet", { src: m.other_sender.src }), _("Alte Integration abschalten oder eine andere Adresse wählen.")) + "<br>";
    if (m.last) last += m.last.error ? knxTone("err", srv(m.last.error)) : esc(_("{v} · vor {s} s", { v: num3(m.last.value), s: m.last.ago_s }));
    else last += esc(KX.allow_send ? "–" : _("gesperrt"));
    return `<tr><td class="mono">${esc(m.datapoint)}</td><td><span class="mono">${esc(m.ga)}</span> ${esc(m.ga_name)}</td><td class="mono">${esc(m.dpt)}</td>`
      + `<td>× ${esc(num3(m.factor))}</td><td>${last}</td><td><button type="button" class="btn small danger" data-unmap="${esc(m.id)}">${esc(_("Zuordnung|Entfernen"))}</button></td></tr>`;
  }).join(""));
};

const drawMonitor = () => {
  const ts = KX.monitor || [];
  if (!ts.length) {
    setHtml($("monitor"), `<tr><td colspan="5">${esc(_("Noch keine Telegramme."))}</td></tr>`);
    return;
  }
  const time = (ms) => (isNum(ms) ? new Date(ms).toLocaleTimeString(LOC, { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" }) : "–");
  setHtml($("monitor"), ts.map((t) => `<tr><td>${esc(time(t.ts))}</td><td class="mono">${esc(t.src)}</td><td><span class="mono">${esc(t.ga)}</span> ${esc(t.name)}</td>`
    + `<td>${esc(srv(t.kind))}</td><td class="mono">${esc(t.value)}</td></tr>`).join(""));
};

const drawEtsDiff = () => {
  const ms = (KX && KX.mappings) || [];
  $("etsExport").hidden = !ms.length;
  if (!ms.length) {
    setHtml($("etsDiff"), esc(_("Noch keine Werte zugeordnet.")));
    return;
  }
  const byA = new Map(gas.map((g) => [gaCanon(g.a), g]));
  let missing = 0;
  const rows = ms.map((m) => {
    const g = byA.get(gaCanon(m.ga));
    let state;
    if (!gas.length) state = knxTone("plain", _("kein Projekt"));
    else if (!g) {
      missing++;
      state = knxTone("warn", _("fehlt im Projekt"));
    } else if (g.dpt && g.dpt !== m.dpt) state = knxTone("warn", _("DPT im Projekt: {dpt}", { dpt: g.dpt }));
    else state = knxTone("ok", g.name ? _("im Projekt: {name}", { name: g.name }) : _("ohne Namen"));
    return `<tr><td class="mono">${esc(m.ga)}</td><td>${esc(dpLabel(m.datapoint))}</td><td class="mono">${esc(m.dpt)}</td><td>${state}</td></tr>`;
  }).join("");
  const head = !gas.length ? _("Kein ETS-Projekt importiert. Die Datei enthält alle Adressen der Box.")
    : missing ? _("{m} von {n} Adressen fehlen im ETS-Projekt.", { m: missing, n: ms.length })
      : _("Alle Adressen sind im ETS-Projekt vorhanden.");
  setHtml($("etsDiff"), `<p>${esc(head)}</p><table class="tbl"><tbody>${rows}</tbody></table>`);
};

const drawKnx = () => {
  if (!KX) return;
  drawConn();
  drawImportLine();
  drawMappings();
  hook("drawKeyMap");
  drawEtsDiff();
  drawMonitor();
};

// ---- reads ----

const refreshKnx = async () => {
  if (!authed()) return;
  let k;
  try {
    k = await getJson("api/knx");
  } catch {
    return;
  }
  if (!k || typeof k !== "object") return;
  KX = k;
  drawKnx();
  drawDots();
};
addRead("knx", 3000, refreshKnx, authed);
AFTER_LOGIN.add("knx");

const loadGas = async () => {
  if (!authed()) return;
  try {
    const g = await getJson("api/knx/gas");
    gas = Array.isArray(g) ? g : Array.isArray(g && g.gas) ? g.gas : [];
  } catch {
    gas = [];
  }
  setHtml($("gaList"), gas.map((g) => `<option value="${esc(g.a)}">${esc(g.a + " " + (g.name || "") + (g.dpt ? " (" + g.dpt + ")" : ""))}</option>`).join(""));
  hook("drawKeyMap");
  drawEtsDiff();
};
// Read at start and after a login, not periodically.
addRead("knx/gas", 2147483647, loadGas, authed);
AFTER_LOGIN.add("knx/gas");

// The datapoints with a numeric value, for the mapping form; rebuilt only when they change.
let dpListKey = "";
HOOKS.fillDatapoints = () => {
  const opts = [];
  for (const d of ST.devices) {
    for (const p of d.datapoints || []) {
      if (isNum(p.value)) opts.push([p.id, `${d.name}: ${p.name} (${p.unit || "–"})`]);
    }
  }
  const key = JSON.stringify(opts);
  if (key === dpListKey) return;
  dpListKey = key;
  const sel = $("mapDp");
  const chosen = sel.value;
  sel.innerHTML = opts.map(([v, t]) => `<option value="${esc(v)}">${esc(t)}</option>`).join("");
  if (opts.some(([v]) => v === chosen)) sel.value = chosen;
};

// ---- connecting ----

const connectBox = (style, mark, title, text) => {
  const box = $("ifMsg");
  box.hidden = false;
  box.className = "callout " + style;
  box.innerHTML = `<span class="cmark">${mark}</span><div><b>${esc(title)}</b><br><small>${esc(text)}</small></div>`;
  announce(title + " " + text);
};

$("ifForm").addEventListener("submit", async (e) => {
  e.preventDefault();
  const btn = $("ifBtn");
  if (btn.disabled) return;
  const host = $("ifHost").value.trim();
  btn.disabled = true;
  btn.textContent = _("Verbinde …");
  connectBox("wait", `<i class="spin"></i>`, _("Verbinde mit {host} …", { host }), _("Das dauert ein paar Sekunden."));
  try {
    try {
      await post("api/knx/interface", { host });
    } catch (err) {
      connectBox("crit", "!", _("Nicht verbunden"), err.message);
      return;
    }
    const t0 = Date.now();
    for (;;) {
      await knxSleep(CONNECT.every);
      await refreshKnx();
      const s = (KX && KX.status) || {};
      const step = connectStep(s.state, Date.now() - t0);
      if (step === "ok") {
        connectBox("ok", "✓", _("Verbunden mit {host}", { host }), _("Tunneladresse {pa} · Die Telegramme siehst du im Busmonitor.", { pa: s.tunnel_pa || "–" }));
        return;
      }
      if (step === "fail") {
        connectBox("crit", "!", _("Keine Verbindung zu {host}", { host }), (s.message ? srv(s.message) : _("Schnittstelle antwortet nicht.")) + _(" Die Box versucht es weiter."));
        return;
      }
      if (step === "timeout") {
        connectBox("crit", "!", _("Noch keine Verbindung zu {host}", { host }), _("Die Box versucht es weiter. IP-Adresse und freie Tunnel der Schnittstelle prüfen."));
        return;
      }
    }
  } finally {
    btn.disabled = false;
    btn.textContent = _("Verbinden");
  }
});

// ---- sending, mappings ----

$("allowSend").addEventListener("click", async () => {
  try {
    await post("api/knx/allow_send", { allow: !(KX && KX.allow_send === true) });
  } catch {
    // the next read shows the box's state
  }
  await refreshKnx();
});

$("mapGa").addEventListener("change", () => {
  const g = gaFind($("mapGa").value);
  if (g && g.dpt && !$("mapDpt").value.trim()) $("mapDpt").value = g.dpt;
});

$("mapForm").addEventListener("submit", async (e) => {
  e.preventDefault();
  const dpt = $("mapDpt").value.trim();
  try {
    await post("api/knx/mappings", { datapoint: $("mapDp").value, ga: $("mapGa").value.trim(), dpt: dpt || null });
    say("mapMsg", _("Zugeordnet."));
    $("mapGa").value = "";
    $("mapDpt").value = "";
  } catch (err) {
    say("mapMsg", err.message, true);
  }
  await refreshKnx();
});

$("mappings").addEventListener("click", async (e) => {
  const b = e.target instanceof Element ? e.target.closest("[data-unmap]") : null;
  if (!b) return;
  await post("api/knx/mappings/" + encodeURIComponent(b.dataset.unmap), undefined, "DELETE").catch(() => {});
  await refreshKnx();
});

// ---- the ETS import ----

const importEts = async () => {
  const input = $("etsFile");
  const file = input.files && input.files[0];
  $("etsName").textContent = file ? file.name : _("Keine Datei gewählt");
  if (!file) return;
  const info = $("gaInfo");
  etsError = false;
  etsReading = true;
  setHtml(info, esc(_("Wird gelesen …")));
  info.classList.remove("t-err");
  try {
    const low = file.name.toLowerCase();
    let list;
    if (low.endsWith(".knxproj")) list = await readKnxproj(file, $("etsPw").value);
    else if (low.endsWith(".csv")) list = gasFromCsv(await file.text());
    else list = gasFromXml(await file.text());
    if (!list.length) throw new Error(_("In der Datei wurden keine Gruppenadressen gefunden."));
    await post("api/knx/gas", { project: file.name.replace(/\.(knxproj|xml|csv)$/i, ""), gas: list.map(({ a, name, dpt, path }) => ({ a, name, dpt, path })) }, "PUT");
    $("pwRow").hidden = true;
    $("etsPw").value = "";
    await loadGas();
    etsReading = false;
    await refreshKnx();
  } catch (err) {
    etsReading = false;
    etsError = true;
    setHtml(info, esc(err && err.message ? err.message : _("Fehler")));
    info.classList.add("t-err");
    // the password row shows only for a missing or wrong password
    $("pwRow").hidden = !(err && err.password);
    if (err && err.password) $("etsPw").focus();
  }
};
$("etsFile").addEventListener("change", importEts);
$("pwRow").addEventListener("submit", (e) => {
  e.preventDefault();
  importEts();
});

SCREEN_UPDATE.knx = drawKnx;

// ---- the interface search (the result lines are the devices screen's) ----

$("ifSearch").addEventListener("submit", async (e) => {
  e.preventDefault();
  const button = $("ifSearchBtn");
  const found = $("ifFound");
  button.disabled = true;
  button.textContent = _("Suche läuft …");
  found.innerHTML = `<p class="note">${esc(_("Das dauert einige Sekunden …"))}</p>`;
  const j = await search("nur=knx&hosts=" + encodeURIComponent($("ifRange").value));
  if (!j) found.innerHTML = errHtml(UNREACHABLE());
  else if (j.error) found.innerHTML = errHtml(j.error);
  else {
    const knx = Array.isArray(j.knx) ? j.knx : [];
    found.innerHTML = (knx.length ? knx.map(knxHit).join("")
      : `<p class="note">${esc(_("Keine KNX-Schnittstelle gefunden. Liegt sie in einem anderen Netz, den Bereich eintragen oder die IP-Adresse oben direkt verbinden."))}</p>`) + rangesLine(j);
  }
  button.disabled = false;
  button.textContent = _("Schnittstellen suchen");
});
