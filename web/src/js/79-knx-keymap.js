// The KNX screen's panel of key values: one row per value of this site with its mapping, or an
// address field with the warning line, the suggestion from the ETS project and the unsaved
// entry; the group-address tree of the ETS project.

HELP.mapping = _("Die wichtigsten Werte der Anlage für die KNX-Visualisierung. Hat die ETS die Adresse schon, wird sie vorgeschlagen; sonst eine neue Adresse eintragen und danach über den ETS-Abgleich in die ETS übernehmen. Mit „vom KNX steuerbar“ setzen Schreibtelegramme anderer Geräte den Wert.");

$("knxKeys").innerHTML = knxPanel(_("Wichtige Werte auf den Bus"), "mapping", `<table class="tbl keymap" id="keyTable"><thead><tr><th class="w30">${esc(_("Wert"))}</th><th>${esc(_("Gruppenadresse"))}</th><th class="w110">DPT</th><th class="w190"><span class="vh">${esc(_("Aktionen"))}</span></th></tr></thead>
  <tbody id="keyMap"></tbody></table>`, `<span class="spacer"></span><span id="kdPending" class="t-warn small" hidden></span>
  <button type="button" class="btn small pri" id="kdSaveAll" hidden>${esc(_("Alle speichern"))}</button>`);

// The box's refusal of a row's last save, shown in its warning line until the entry changes.
const KDERR = {};

const kdHead = () => {
  const n = kdOpen().length;
  $("kdPending").hidden = !n;
  $("kdSaveAll").hidden = !n;
  $("kdPending").textContent = n === 1 ? _("1 Adresse noch nicht gespeichert") : _("{n} Adressen noch nicht gespeichert", { n });
};

const warnHtml = (w) => (w ? `<small class="${w[0] === "info" ? "note" : "t-" + w[0]}">${esc(w[1])}</small>` : "");
// The type a row's warning line checks: the pending unit's or type, else the default.
const draftType = (row, d) => (d.unit ? d.unit.split("|")[0] : d.dpt) || (row.kind === "energy" ? KUNIT_DEFAULT.split("|")[0] : row.dpt);
const rowWarn = (id, row, d) => (KDERR[id] ? ["err", KDERR[id]] : gaWarn(id, d.ga, draftType(row, d)));

const statesLine = (states) => {
  const pairs = Object.entries(states || {}).filter(([k]) => k !== "" && Number.isFinite(Number(k))).sort((x, y) => Number(x[0]) - Number(y[0]));
  return pairs.length ? _("Werte: {list}", { list: pairs.map(([k, v]) => `${k} ${srv(v)}`).join(" · ") }) : "";
};

const keyValueCell = ({ row, device, dp }) => {
  let value = isNum(dp.value) ? fmt(dp.value, dp.unit) : "–";
  if (dp.label) value += " = " + esc(dp.label);
  const hint = KHINT[row.key];
  const states = statesLine(dp.states);
  return `<b>${esc(row.label)}</b><small>${esc(device)} · ${value}</small>${hint ? `<small class="note">${esc(hint)}</small>` : ""}${states ? `<small class="note">${esc(states)}</small>` : ""}`;
};

const mappedRow = (kv, m) => {
  const g = gaFind(m.ga);
  let addr = `<span class="mono">${esc(m.ga)}</span>${g && g.name ? `<small>${esc(g.name)}</small>` : ""}`;
  if (m.other_sender) {
    const time = isNum(m.other_sender.ts) ? new Date(m.other_sender.ts).toLocaleTimeString(LOC, { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" }) : "–";
    addr += `<small class="t-err">${esc(_("Auch Gerät {src} sendet auf diese Adresse ({time}). Alte Integration abschalten oder eine andere Adresse wählen.", { src: m.other_sender.src, time }))}</small>`;
  }
  let acts = "";
  if (KINPUT.includes(kv.dp.id)) {
    const on = m.input === true;
    acts += `<button type="button" class="btn small${on ? " on" : ""}" data-kinput="${esc(m.id)}" data-on="${on}" title="${esc(_("Schreibtelegramme anderer Geräte (Visualisierung, Taster) setzen diesen Wert"))}">${esc(on ? _("↔ vom KNX steuerbar") : _("→ nur senden"))}</button> `;
  }
  acts += `<button type="button" class="btn small danger" data-kunmap="${esc(m.id)}">${esc(_("Zuordnung|Entfernen"))}</button>`;
  return `<td>${addr}</td><td class="mono">${esc(m.dpt)}</td><td class="acts">${acts}</td>`;
};

const unmappedRow = (kv, used) => {
  const { row, dp } = kv;
  const id = dp.id;
  const d = KDRAFT[id] || {};
  let addr = `<div class="line"><input type="text" class="mono" data-kga list="gaList" value="${esc(d.ga || "")}" placeholder="${esc(_("z. B. 1/7/0"))}" aria-label="${esc(_("Gruppenadresse für {label}", { label: row.label }))}" autocomplete="off">`;
  if (gas.length) addr += `<button type="button" class="btn small" data-ktree title="${esc(_("Aus dem ETS-Projekt wählen"))}">${esc(_("Projekt …"))}</button>`;
  addr += `</div><div data-kwarn>${warnHtml(rowWarn(id, row, d))}</div>`;
  if (!d.ga && gas.length) {
    const s = suggestGa(kv, used);
    if (s) {
      addr += `<div class="sugg" title="${esc(s.a + " " + (s.name || ""))}">${esc(_("Vorschlag: "))}<span class="mono">${esc(s.a)}</span> ${esc(s.name)}
<button type="button" class="btn small" data-ktake="${esc(s.a)}">${esc(_("Vorschlag|Übernehmen"))}</button></div>`;
    }
  }
  const type = row.kind === "energy"
    ? `<select data-kunit aria-label="${esc(_("Einheit"))}">${KUNITS.map(([v, t]) => `<option value="${v}"${v === (d.unit || KUNIT_DEFAULT) ? " selected" : ""}>${esc(t)}</option>`).join("")}</select>`
    : `<input type="text" class="mono" data-kdpt value="${esc(d.dpt || row.dpt)}" aria-label="DPT" autocomplete="off">`;
  const acts = `<button type="button" class="btn small pri" data-ksave>${esc(_("Speichern"))}</button>${d.ga ? `<small class="t-warn">${esc(_("nicht gespeichert"))}</small>` : ""}`;
  return `<td>${addr}</td><td>${type}</td><td class="acts">${acts}</td>`;
};

const drawKeyMap = () => {
  if (!KX) return;
  const table = $("keyTable");
  kdHead();
  if (table.contains(document.activeElement)) return;
  const kvs = keyPoints();
  if (!kvs.length) {
    setHtml($("keyMap"), `<tr><td colspan="4">${esc(_("Noch keine Geräte eingerichtet."))}</td></tr>`);
    return;
  }
  const used = new Set(((KX && KX.mappings) || []).map((m) => gaCanon(m.ga)));
  setHtml($("keyMap"), kvs.map((kv) => {
    const m = mappingOf(kv.dp.id);
    return `<tr data-kid="${esc(kv.dp.id)}"><td>${keyValueCell(kv)}</td>${m ? mappedRow(kv, m) : unmappedRow(kv, used)}</tr>`;
  }).join(""));
};
HOOKS.drawKeyMap = drawKeyMap;

// ---- entries and saving ----

const keyTr = (el) => el.closest("tr[data-kid]");
const keyTrOf = (id) => [...$("keyMap").querySelectorAll("tr[data-kid]")].find((tr) => tr.dataset.kid === id);
const kdEntry = (id) => (KDRAFT[id] ||= {});
const kdTidy = (id) => {
  const d = KDRAFT[id];
  if (d) for (const k of Object.keys(d)) if (!d[k]) delete d[k];
  if (d && !Object.keys(d).length) delete KDRAFT[id];
};
const showWarn = (tr, id) => {
  const row = keyOf(id);
  const box = tr.querySelector("[data-kwarn]");
  if (row && box) box.innerHTML = warnHtml(rowWarn(id, row, KDRAFT[id] || {}));
};
const blurTable = () => {
  if ($("keyTable").contains(document.activeElement)) document.activeElement.blur();
};

const saveKey = async (id) => {
  const tr = keyTrOf(id);
  const d = KDRAFT[id] || {};
  const field = tr?.querySelector("[data-kga]");
  const unitSel = tr?.querySelector("[data-kunit]");
  const typeField = tr?.querySelector("[data-kdpt]");
  const ga = ((field && field.value.trim()) || d.ga || "").trim();
  const unit = (unitSel && unitSel.value) || d.unit || "";
  const type = ((typeField && typeField.value.trim()) || d.dpt || "").trim();
  try {
    await post("api/knx/mappings", keyBody(id, ga, unit, type));
  } catch (err) {
    KDERR[id] = err.message;
    if (tr) showWarn(tr, id);
    return false;
  }
  delete KDRAFT[id];
  delete KDERR[id];
  kdStore();
  return true;
};

$("keyMap").addEventListener("input", (e) => {
  const t = e.target;
  const tr = keyTr(t);
  if (!tr) return;
  const id = tr.dataset.kid;
  const row = keyOf(id);
  delete KDERR[id];
  if (t.matches("[data-kga]")) {
    const d = kdEntry(id);
    d.ga = t.value.trim();
    const typeField = tr.querySelector("[data-kdpt]");
    if (typeField && row) {
      const g = gaFind(d.ga);
      d.dpt = g && g.dpt && dptFit(row.kind, g.dpt) > 0 ? g.dpt : row.dpt;
      typeField.value = d.dpt;
    }
  } else if (t.matches("[data-kdpt]")) {
    kdEntry(id).dpt = t.value.trim();
  } else return;
  kdTidy(id);
  showWarn(tr, id);
  kdStore();
  kdHead();
});
$("keyMap").addEventListener("change", (e) => {
  const t = e.target;
  if (!t.matches("[data-kunit]")) return;
  const id = keyTr(t).dataset.kid;
  kdEntry(id).unit = t.value;
  showWarn(keyTr(t), id);
  kdStore();
});

$("keyMap").addEventListener("click", async (e) => {
  const t = e.target instanceof Element ? e.target.closest("button") : null;
  const tr = t && keyTr(t);
  if (!tr) return;
  const id = tr.dataset.kid;
  if (t.matches("[data-kinput]")) {
    blurTable();
    await post(`api/knx/mappings/${encodeURIComponent(t.dataset.kinput)}/input`, { input: t.dataset.on !== "true" }).catch(() => {});
    await refreshKnx();
  } else if (t.matches("[data-kunmap]")) {
    blurTable();
    await post("api/knx/mappings/" + encodeURIComponent(t.dataset.kunmap), undefined, "DELETE").catch(() => {});
    await refreshKnx();
  } else if (t.matches("[data-ktree]")) {
    openGaTree(id);
  } else if (t.matches("[data-ktake]")) {
    // A taken suggestion is saved at once, with the project's type when it fits.
    const row = keyOf(id);
    const g = gaFind(t.dataset.ktake);
    const d = kdEntry(id);
    d.ga = t.dataset.ktake;
    tr.querySelector("[data-kga]").value = d.ga;
    const typeField = tr.querySelector("[data-kdpt]");
    const unitSel = tr.querySelector("[data-kunit]");
    if (g && g.dpt && row && dptFit(row.kind, g.dpt) > 0) {
      d.dpt = g.dpt;
      if (typeField) typeField.value = g.dpt;
    } else delete d.dpt;
    if (unitSel) d.unit = unitSel.value;
    kdStore();
    t.disabled = true;
    blurTable();
    await saveKey(id);
    await refreshKnx();
  } else if (t.matches("[data-ksave]")) {
    t.disabled = true;
    blurTable();
    const ok = await saveKey(id);
    t.disabled = false;
    if (ok) await refreshKnx();
    else kdHead();
  }
});

$("kdSaveAll").addEventListener("click", async () => {
  const b = $("kdSaveAll");
  b.disabled = true;
  blurTable();
  for (const id of kdOpen()) await saveKey(id);
  b.disabled = false;
  await refreshKnx();
});

// ---- the group-address tree ----

let treeFor = null;
// An address's parts compared as four-digit numbers.
const gaSortKey = (a) => gaCanon(a).split("/").map((p) => p.padStart(4, "0")).join("/");

const drawGaTree = (filter) => {
  const tree = $("gtTree");
  if (!tree) return;
  const row = keyOf(treeFor);
  const f = String(filter ?? "").trim().toLowerCase();
  const list = f ? gas.filter((g) => `${g.a} ${g.name ?? ""} ${g.path ?? ""}`.toLowerCase().includes(f)) : gas;
  if (!list.length) {
    tree.innerHTML = `<p class="note">${esc(_("Nichts gefunden."))}</p>`;
    return;
  }
  // Main groups, then "main/middle", each titled from the path of the first address met in it.
  const mains = new Map();
  for (const g of list) {
    const [main, middle] = gaCanon(g.a).split("/");
    const path = String(g.path ?? "").split(" › ");
    if (!mains.has(main)) mains.set(main, { title: `${main} ${g.path ? path[0] : ""}`.trim(), mids: new Map() });
    const mids = mains.get(main).mids;
    const key = `${main}/${middle}`;
    if (!mids.has(key)) mids.set(key, { title: `${key} ${path.length > 1 ? path[1] : "–"}`, items: [] });
    mids.get(key).items.push(g);
  }
  const byNum = (x, y) => Number(x[0].split("/").pop()) - Number(y[0].split("/").pop());
  const open = f ? " open" : "";
  const item = (g) => {
    const fit = row && g.dpt ? dptFit(row.kind, g.dpt) : 1;
    const cls = fit === 2 ? " fit" : fit === 0 ? " unfit" : "";
    return `<button type="button" class="gt-a${cls}" data-gta="${esc(g.a)}"><span class="mono">${esc(g.a)}</span> ${esc(g.name)}${g.dpt ? ` <small class="mono">${esc(g.dpt)}</small>` : ""}</button>`;
  };
  tree.innerHTML = [...mains].sort(byNum).map(([, m]) => `<details${open}><summary>${esc(m.title)}</summary>${[...m.mids].sort(byNum)
    .map(([, mid]) => `<details${open}><summary>${esc(mid.title)}</summary>${mid.items.sort((x, y) => (gaSortKey(x.a) < gaSortKey(y.a) ? -1 : 1)).map(item).join("")}</details>`).join("")}</details>`).join("");
};

const openGaTree = (id) => {
  treeFor = id;
  const row = keyOf(id);
  const box = dialog(`<h2>${esc(_("Gruppenadresse wählen"))}</h2><p class="note">${esc(row ? row.label : id)}</p>
<input type="text" id="gtFilter" placeholder="${esc(_("Filtern, z. B. Speicher"))}" aria-label="${esc(_("Filtern, z. B. Speicher"))}" autocomplete="off">
<div id="gtTree" class="gtree"></div><div class="acts"><button type="button" class="btn" data-cancel>${esc(_("Abbrechen"))}</button></div>`, "wide");
  drawGaTree("");
  $("gtFilter").addEventListener("input", (e) => drawGaTree(e.target.value));
  $("gtTree").addEventListener("click", (e) => {
    const b = e.target instanceof Element ? e.target.closest("[data-gta]") : null;
    if (!b) return;
    const g = gaFind(b.dataset.gta);
    const entry = { ga: gaCanon(b.dataset.gta) };
    entry.dpt = g && g.dpt && row && dptFit(row.kind, g.dpt) > 0 ? g.dpt : row ? row.dpt : "";
    KDRAFT[treeFor] = entry;
    delete KDERR[treeFor];
    kdTidy(treeFor);
    kdStore();
    treeFor = null;
    closeDialog();
    blurTable();
    drawKeyMap();
  });
};
