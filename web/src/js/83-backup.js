// The system screen's panel "Sicherung & Umzug": the download of a backup and the restore of
// one, checked first. The backup's description comes from the file: it enters markup through esc.

HELP.backup = _("Die Sicherung enthält Einstellungen, Geräte, KNX-Adressen, Fahrzeuge und Kennwörter, auf Wunsch auch den Verlauf. Bewahren Sie die Datei sicher auf. Mit ihr ziehen Sie die Anlage auf einen neuen Rechner um.");
HELP.restore = _("Spielt eine Sicherung ein und startet die Box neu. Der bisherige Stand wird im Datenordner aufgehoben (vor-wiederherstellung-…). Ohne Verlauf in der Sicherung bleibt der bisherige Verlauf erhalten. Wichtig beim Umzug: Die alte Box danach nicht mehr starten, sonst steuern zwei Boxen dieselben Geräte.");

$("sysMore").insertAdjacentHTML("beforeend", sysPanel("sysBackup", _("Sicherung & Umzug"), "backup", `
<div class="row wrap"><span class="l">${esc(_("Sicherung herunterladen"))}</span><div class="line">
<label class="check"><input type="checkbox" id="bkHist" checked> ${esc(_("mit Verlauf"))}</label>
<button type="button" class="btn" id="bkGet">${esc(_("Herunterladen"))}</button></div></div>
<div id="bkMsg" class="msg" hidden></div>
<div class="row wrap"><span class="l">${esc(_("Sicherung einspielen"))} ${help("restore")}</span>
<div class="line"><button type="button" class="btn" data-file="bkFile">${esc(_("Datei wählen …"))}</button><input id="bkFile" type="file" accept=".zip,application/zip" hidden></div></div>
<div id="bkInfo" hidden></div>
<div id="bkRMsg" class="msg" hidden></div>`, true));

// The bytes of the backup file chosen for restore, and its name.
let bkData = null;
let bkName = "";
const RESTORE_POLL_MS = 1500;
const RESTORE_QUIET_MS = 2500;
const RESTORE_GIVE_UP_MS = 90000;

// The desktop app reports the end of a download here.
window.qlmDownloaded = (ok) => {
  if (ok) say("bkMsg", _("Sicherung gespeichert."));
  else say("bkMsg", _("Sicherung nicht gespeichert."), true);
};

// Under the desktop app the download is the app's, which reports its end. A browser tells a page
// nothing about a download: the page reads the backup itself and hands the finished file over
// under the box's file name, so the message ends with the box's work.
$("bkGet").addEventListener("click", async () => {
  const a = document.createElement("a");
  a.href = "api/backup?verlauf=" + ($("bkHist").checked ? "1" : "0");
  a.download = "";
  say("bkMsg", _("Sicherung wird erstellt …"));
  if (!window.QLM_APP) {
    try {
      const r = await fetch(a.href);
      if (!r.ok) throw new Error(replyError(await replyJson(r)));
      a.download = /filename="(.+)"/.exec(r.headers.get("Content-Disposition"))?.[1] ?? "";
      a.href = URL.createObjectURL(await r.blob());
      say("bkMsg", _("Sicherung heruntergeladen."));
    } catch (e) {
      // A refused reply brings the box's message; no reply at all throws a TypeError.
      say("bkMsg", e instanceof TypeError ? _("Sicherung nicht gespeichert.") : e.message, true);
      return;
    }
  }
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
});

// Sends the ZIP bytes; the reply's JSON, or the box's message (none: null) as the error.
const sendBackup = async (url, bytes) => {
  let r;
  try {
    r = await fetch(url, { method: "POST", headers: { "Content-Type": "application/zip" }, body: bytes });
  } catch {
    return { error: null };
  }
  const j = await replyJson(r);
  if (r.ok) return { json: j };
  return { error: typeof j.error === "string" && j.error ? srv(j.error) : null };
};

const backupWhen = (s) => {
  const d = typeof s === "string" || isNum(s) ? new Date(s) : null;
  return d && !Number.isNaN(d.getTime()) ? d.toLocaleString(LOC, { dateStyle: "medium", timeStyle: "short" }) : "?";
};

const drawBackupInfo = (info) => {
  const text = (v) => (typeof v === "string" && v ? v : "?");
  const line = _("Box {id} · {platform} · Version {version} · {created} · {history}", {
    id: text(info.box_id), platform: text(info.platform), version: text(info.version), created: backupWhen(info.created),
    history: info.history === true ? _("mit Verlauf") : _("ohne Verlauf"),
  });
  const warn = info.same_box === false
    ? `<p class="callout warn"><span>${esc(_("Diese Sicherung stammt von einer anderen Box. Diese Box übernimmt ihre Kennung {id} und steuert danach deren Geräte.", { id: text(info.box_id) }))}
<b>${esc(_("Die alte Box danach nicht mehr starten."))}</b></span></p>` : "";
  const el = $("bkInfo");
  el.innerHTML = `<p><b>${esc(bkName)}</b><br>${esc(line)}</p>${warn}
<div class="line"><button type="button" class="btn" id="bkCancel">${esc(_("Abbrechen"))}</button><button type="button" class="btn pri" id="bkRestore">${esc(_("Einspielen und neu starten"))}</button></div>`;
  el.hidden = false;
};

$("bkFile").addEventListener("change", async (e) => {
  const file = e.target.files && e.target.files[0];
  e.target.value = "";
  if (!file) return;
  $("bkInfo").hidden = true;
  say("bkRMsg", _("Wird geprüft …"));
  let bytes;
  try {
    bytes = await file.arrayBuffer();
  } catch {
    bkData = null;
    say("bkRMsg", _("Datei nicht lesbar."), true);
    return;
  }
  const r = await sendBackup("api/backup?pruefen=1", bytes);
  if (!r.json) {
    bkData = null;
    say("bkRMsg", r.error || _("Datei nicht lesbar."), true);
    return;
  }
  bkData = bytes;
  bkName = file.name;
  $("bkRMsg").hidden = true;
  drawBackupInfo(r.json);
});

// After the restore: GET api/health every 1.5 s; the first answer later than 2.5 s after the
// start reloads the page, after 90 s without one the poll gives up.
const waitForRestart = () => {
  const start = Date.now();
  const timer = setInterval(async () => {
    const since = Date.now() - start;
    if (since >= RESTORE_GIVE_UP_MS) {
      clearInterval(timer);
      say("bkRMsg", _("Die Box meldet sich nicht. Läuft sie ohne App oder Docker, bitte von Hand neu starten."), true);
      return;
    }
    try {
      const r = await fetch("api/health", { cache: "no-store" });
      if (r.ok && Date.now() - start > RESTORE_QUIET_MS) {
        clearInterval(timer);
        location.reload();
      }
    } catch {
      // the box is restarting
    }
  }, RESTORE_POLL_MS);
};

$("bkInfo").addEventListener("click", async (e) => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  if (t.closest("#bkCancel")) {
    bkData = null;
    $("bkInfo").hidden = true;
    return;
  }
  if (!t.closest("#bkRestore") || !bkData) return;
  const bytes = bkData;
  bkData = null;
  $("bkInfo").hidden = true;
  say("bkRMsg", _("Wird eingespielt …"));
  const r = await sendBackup("api/backup", bytes);
  if (!r.json) {
    say("bkRMsg", r.error || _("Fehler"), true);
    return;
  }
  say("bkRMsg", _("Eingespielt. Die Box startet neu …"));
  waitForRestart();
});
