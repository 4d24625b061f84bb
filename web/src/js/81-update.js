// The system screen's panel "Updates": the version and its check, the install with its
// confirmation, the host updater's last run and the two switches.

HELP.update_now = _("Lädt die neue Version, prüft ihre Signatur und installiert sie. Die Box startet dafür kurz neu; Einstellungen und Verlauf bleiben.");
HELP.updates = _("Die Box fragt einmal am Tag beim Update-Server von BRENNICK nach einer neuen Version. Dabei schickt sie nur ihre Versionsnummer mit.");
HELP.update_auto = _("Installiert eine neue Version selbst, sobald es eine gibt (die Box sieht stündlich nach). Die Box startet dafür kurz neu, Einstellungen und Verlauf bleiben. Was passiert ist, steht im Protokoll.");

$("sysMore").insertAdjacentHTML("beforeend", sysPanel("sysUpdate", _("Updates"), "", `
<div class="row"><span class="l">${esc(_("Version"))}</span><div class="line" id="upStatus"></div></div>
<div class="row" id="upNotesRow" hidden><span class="l">${esc(_("Neu"))}</span><div class="note pre" id="upNotes"></div></div>
<div class="row wrap"><span class="l">${esc(_("Aktualisieren"))} ${help("update_now")}</span><div id="upAct"></div></div>
<div class="row" data-intonly><span class="l">${esc(_("Täglich prüfen"))} ${help("updates")}</span>${togHtml(false, `id="upDaily" aria-label="${esc(_("Täglich prüfen"))}"`)}</div>
<div class="row" id="upAutoRow"><span class="l">${esc(_("Automatisch installieren"))} ${help("update_auto")}</span>${togHtml(false, `id="upAuto" aria-label="${esc(_("Automatisch installieren"))}"`)}</div>`));

// The last update state; a message that replaces the action area; whether an install ran at
// the last read; the version seen first since the page loaded.
let UP = null;
let upMsg = null;
let upWasBusy = false;
let upStartVer = null;
// The check running; the install button's confirmation (its timer) and the install's refusal.
let upChecking = false;
let upArmed = null;
let upError = null;
let upFast = null;

const drawUpdate = () => {
  if (!UP) return;
  const u = UP.update && typeof UP.update === "object" ? UP.update : {};
  const chip = u.available ? `<span class="chip acc">${esc(_("Neu: ") + u.available)}</span>` : u.checked ? `<span class="chip ok">${esc(_("aktuell"))}</span>` : "";
  setHtml($("upStatus"), `<span class="mono">${esc(UP.version)}</span>${chip}<button type="button" class="btn small" id="upCheck"${upChecking ? " disabled" : ""}>${esc(upChecking ? "…" : _("Prüfen"))}</button>`);
  const notes = u.available && typeof u.notes === "string" && u.notes ? u.notes : "";
  $("upNotesRow").hidden = !notes;
  $("upNotes").textContent = notes;
  let act;
  if (u.busy === true || upMsg) act = `<span>${esc(upMsg || (u.step ? srv(u.step) : _("Läuft …")))}</span>`;
  else if (UP.method === "store") act = `<span>${esc(u.available ? _("Über den Microsoft Store aktualisieren (Bibliothek › Updates abrufen)") : _("Updates kommen über den Microsoft Store"))}</span>`;
  else if (UP.method === "manual") act = `<code class="cmd">${esc(UP.command)}</code>`;
  else if (u.available) act = `<button type="button" class="btn pri" id="upNow">${esc(upArmed ? _("Box startet neu – wirklich?") : _("Jetzt auf {v} aktualisieren", { v: u.available }))}</button>`;
  else act = `<span class="note">${esc(_("Nichts zu tun"))}</span>`;
  const err = u.busy === true ? "" : upError || (u.error ? srvText(u.error) : "");
  if (err) act += `<div class="msg err">${esc(err)}</div>`;
  const last = UP.last && typeof UP.last === "object" ? UP.last : null;
  if (UP.method === "host" && last) {
    act += `<div class="note">${esc(_("Letztes Update: ") + String(last.ts ?? "?") + " " + (last.ok === true ? _("erfolgreich") : _("fehlgeschlagen"))
      + (last.msg ? " – " + srvText(String(last.msg)) : ""))}</div>`;
  }
  setHtml($("upAct"), act);
  $("upDaily").setAttribute("aria-checked", String(UP.check_updates === true));
  $("upAuto").setAttribute("aria-checked", String(UP.auto_update === true));
  $("upAutoRow").hidden = UP.method === "manual" || UP.method === "store";
};

// The read of the update state: a failed read changes nothing but the action area while an
// install ran; another version than the first seen reloads the page. While an install runs
// the state is read every 2 s.
const refreshUpdate = async () => {
  let u;
  try {
    u = await getJson("api/update");
    if (!u || typeof u !== "object") throw new Error("update");
  } catch {
    if (upWasBusy) {
      upMsg = _("Box startet neu …");
      drawUpdate();
      upPoll();
    }
    return;
  }
  if (upStartVer === null) upStartVer = u.version;
  else if (u.version !== upStartVer) {
    location.reload();
    return;
  }
  UP = u;
  upMsg = null;
  upWasBusy = !!(u.update && u.update.busy === true);
  drawUpdate();
  if (upWasBusy) upPoll();
};
const UPDATE_READ = addRead("update", 30000, refreshUpdate, authed);
AFTER_LOGIN.add("update");
const upPoll = () => {
  if (upFast) return;
  upFast = setTimeout(() => {
    upFast = null;
    runRead(UPDATE_READ);
  }, 2000);
};

const checkUpdate = async () => {
  upChecking = true;
  drawUpdate();
  try {
    await post("api/update/check", {});
  } catch {
    // the state carries the check's error
  }
  upChecking = false;
  await runRead(UPDATE_READ);
  drawUpdate();
};

// The first click asks for 5 s; a second click within them installs.
const installUpdate = async (button) => {
  if (!upArmed) {
    upArmed = setTimeout(() => {
      upArmed = null;
      drawUpdate();
    }, 5000);
    drawUpdate();
    return;
  }
  clearTimeout(upArmed);
  upArmed = null;
  upError = null;
  button.disabled = true;
  try {
    await post("api/update/now", {});
  } catch (e) {
    upError = e.message;
    drawUpdate();
    announce(upError);
    return;
  }
  upWasBusy = true;
  await runRead(UPDATE_READ);
};

const upSwitch = (url, allow) => post(url, { allow }).catch(() => {}).finally(() => runRead(UPDATE_READ));

$("sysUpdate").addEventListener("click", (e) => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t || !UP) return;
  if (t.closest("#upCheck")) checkUpdate();
  else if (t.closest("#upNow")) installUpdate(t.closest("#upNow"));
  else if (t.closest("#upDaily")) upSwitch("api/updates", UP.check_updates !== true);
  else if (t.closest("#upAuto")) upSwitch("api/update/auto", UP.auto_update !== true);
});
