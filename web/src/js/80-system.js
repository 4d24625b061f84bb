// The system screen: the jump bar, the operating mode with the customer's rights and password,
// the integrator password, the site's name and country, the service on a Mac and the customer
// address. Updates, branding, backup and the embedding settings follow in 81 to 84.

HELP.access_mode = _("Selbst betrieben: Der Kunde hat Quillmere selbst gekauft und ist sein eigener Integrator. Vom Integrator betreut: Sie haben die Box beim Kunden installiert. Dort zeigt die App nur die Kundenansicht; alle Einstellungen machen Sie aus der Ferne (z. B. über Ihr VPN) mit der Mac-App unter Anlagen oder im Browser, angemeldet mit Ihrem Integrator-Kennwort.");
HELP.custedit = _("Eingeschaltet darf sich der Kunde mit seinem Kennwort anmelden und Einstellungen ändern, außer Betriebsart, Freigaben, Auftritt und Sicherung. Ausgeschaltet sieht er nur die Kundenansicht.");
HELP.custpw = _("Mit diesem Kennwort meldet sich der Kunde an, auch von seinem Handy. Ohne Kunden-Kennwort kann er nur in der App an diesem Rechner einstellen. Ein neues Kennwort meldet alle Kunden-Geräte ab.");
HELP.password = _("Das Kennwort schützt Einstellungen und Freigaben. Ohne Anmeldung zeigt die Box nur die Kundenansicht. Kennwort vergessen? Im Anmeldefenster auf „Kennwort vergessen?“ tippen und BRENNICK die Box-Kennung schicken: Sie bekommen einen Rücksetz-Code, der nur für diese Box und nur wenige Tage gilt.");
HELP.sitename = _("Der Name steht in Ihrer Integrator-App (Liste der Anlagen) und oben in der Kundenansicht. Leer lassen: Die Box zeigt ihren Standardnamen.");
HELP.country = _("Das Land bestimmt, von welchem Strommarkt die Box die Preise holt und in welchem Land die Ortssuche sucht.");
HELP.service = _("Als Dienst läuft die Box auch, wenn jemand die App schließt, startet mit dem Mac und nach einem Update von selbst. Beim Kunden immer einschalten. Der Knopf wirkt auch aus der Ferne: Die App beim Kunden stellt dann um. Verlangt macOS eine Erlaubnis, am Mac unter Systemeinstellungen › Allgemein › Anmeldeobjekte „KNX Quillmere“ im Hintergrund erlauben.");
HELP.custlink = _("Diese Adresse geben Sie dem Kunden, etwa als Lesezeichen am Handy. Sie zeigt nur die Kundenansicht und funktioniert im Heimnetz.");

const SYS_PAGE = document.querySelector('section[data-page="system"]');
const sysPanel = (id, title, helpKey, body, intOnly) =>
  `<div class="panel" id="${id}"${intOnly ? " data-intonly" : ""}><div class="panel-h"><h2>${esc(title)}</h2>${help(helpKey)}</div><div class="panel-b">${body}</div></div>`;
const modeChoice = (mode, title, text) =>
  `<button type="button" class="choice" role="radio" aria-checked="false" data-mode="${mode}"><b>${esc(title)}</b><small>${esc(text)}</small></button>`;

SYS_PAGE.innerHTML = `<h1>${esc(_("System"))}</h1><p class="sub">${esc(_("Betriebsart, Zugang, Updates und Sicherung der Box."))}</p>
<div class="jump" role="group" aria-label="${esc(_("Abschnitte"))}">
<button type="button" class="btn small" data-jump="sysMode" data-intonly>${esc(_("Betriebsart"))}</button>
<button type="button" class="btn small" data-jump="sysAccess">${esc(_("Zugang & Box"))}</button>
<button type="button" class="btn small" data-jump="sysUpdate">${esc(_("Updates"))}</button>
<button type="button" class="btn small" data-jump="sysBrand" data-intonly>${esc(_("Auftritt"))}</button>
<button type="button" class="btn small" data-jump="sysBackup" data-intonly>${esc(_("Sicherung"))}</button></div>
${sysPanel("sysMode", _("Betriebsart"), "access_mode", `<div class="choices" role="radiogroup" aria-label="${esc(_("Betriebsart"))}">
${modeChoice("self", _("Selbst betrieben"), _("Wer die App an diesem Rechner öffnet, darf alles einstellen. Für Kunden, die Quillmere selbst kaufen und einrichten."))}
${modeChoice("managed", _("Vom Integrator betreut"), _("Hier läuft nur die Kundenansicht. Einstellungen machen Sie aus der Ferne mit Ihrem Integrator-Kennwort."))}</div>
<div id="accConfirm" class="callout warn" hidden></div>
<div id="accRows" hidden>
<div class="row"><span class="l">${esc(_("Kunde darf Einstellungen ändern"))} ${help("custedit")}</span>${togHtml(false, `id="accEdit" aria-label="${esc(_("Kunde darf Einstellungen ändern"))}"`)}</div>
<div class="row wrap" id="accPwRow"><span class="l">${esc(_("Kunden-Kennwort"))} ${help("custpw")}<small id="accPwState"></small></span>
<div class="line"><input id="accPw" type="password" autocomplete="new-password" placeholder="${esc(_("Neues Kunden-Kennwort"))}" aria-label="${esc(_("Neues Kunden-Kennwort"))}">
<button type="button" class="btn" id="accPwSet">${esc(_("Festlegen"))}</button><button type="button" class="btn" id="accPwClear">${esc(_("Taste|Entfernen"))}</button></div></div></div>
<div id="accMsg" class="msg" hidden></div>`, true)}
<div id="sysAccess"></div>
<div id="sysMore"></div>`;

// ---- operating mode ----

// The operating mode waiting for confirmation ("self" or "managed"), or none.
let accAsk = null;

const drawAccess = () => {
  if (UI.view === "int" && UI.page === "system") showLangChoice();
  const a = AUTH || {};
  const managed = a.managed === true;
  for (const b of SYS_PAGE.querySelectorAll("[data-mode]")) b.setAttribute("aria-checked", String((b.dataset.mode === "managed") === managed));
  $("accRows").hidden = !managed;
  $("accEdit").setAttribute("aria-checked", String(a.customer_edit === true));
  $("accPwRow").hidden = a.customer_edit !== true;
  $("accPwState").textContent = a.customer_password === true ? _("festgelegt") : _("keines – Kunde kann nur in der App an diesem Rechner einstellen");
  $("accPwClear").hidden = a.customer_password !== true;
  const ask = $("accConfirm");
  ask.hidden = !accAsk;
  if (!accAsk) {
    setHtml(ask, "");
    return;
  }
  const [q, t] = accAsk === "managed"
    ? [_("Auf „Vom Integrator betreut“ umstellen?"), _("Danach zeigt die App an diesem Rechner nur noch die Kundenansicht. Für die Einstellungen melden Sie sich mit Ihrem Integrator-Kennwort an – hier oder aus der Ferne. Haben Sie es zur Hand?")]
    : [_("Auf „Selbst betrieben“ umstellen?"), _("Danach darf jeder, der die App an diesem Rechner öffnet, alles einstellen. Die Freigabe für den Kunden und sein Kennwort werden dann nicht mehr gebraucht.")];
  setHtml(ask, `<div><b>${esc(q)}</b><p>${esc(t)}</p><div class="line"><button type="button" class="btn" id="accNo">${esc(_("Abbrechen"))}</button>
<button type="button" class="btn pri" id="accYes">${esc(_("Umstellen"))}</button></div></div>`);
};
HOOKS.accessPanel = drawAccess;

// Sends the access change with `managed` and `customer_edit` taken from the rights unless
// changed; after success the rights are read again, the confirmation closes and the page is
// redrawn (a user who lost the right to edit lands in the customer view). True on success.
const putAccess = async (change, okText) => {
  const body = { managed: AUTH?.managed === true, customer_edit: AUTH?.customer_edit === true, ...change };
  try {
    await post("api/access", body, "PUT");
  } catch (e) {
    say("accMsg", e.message, true);
    return false;
  }
  accAsk = null;
  await readAuth();
  show();
  say("accMsg", okText);
  return true;
};

// The service request of the desktop app: the button disables itself, a failure enables it
// again, the state is read again after 1.5 s.
const askService = async (button) => {
  button.disabled = true;
  try {
    await post("api/mac/service", {});
  } catch {
    button.disabled = false;
  }
  setTimeout(() => refresh(), 1500);
};

const switchMode = async () => {
  const managed = accAsk === "managed";
  const asApp = !!(ST && ST.mac && ST.mac.app === true && ST.mac.service !== true);
  const clicked = Date.now();
  const ok = await putAccess({ managed, customer_edit: managed ? AUTH?.customer_edit === true : false },
    managed ? _("Umgestellt: vom Integrator betreut.") : _("Umgestellt: selbst betrieben."));
  if (!ok || !managed || !asApp) return;
  setTimeout(() => {
    const m = $("accMsg");
    m.hidden = false;
    m.className = "msg";
    m.innerHTML = `<b>${esc(_("Tipp: Box als Dienst betreiben."))}</b> ${esc(_("Sonst stoppt die Energiesteuerung, wenn der Kunde die App schließt."))}
<button type="button" class="btn small" data-svc>${esc(_("Jetzt als Dienst betreiben"))}</button>`;
    announce(_("Tipp: Box als Dienst betreiben.") + " " + _("Sonst stoppt die Energiesteuerung, wenn der Kunde die App schließt."));
  }, Math.max(0, 1200 - (Date.now() - clicked)));
};

// ---- the rows of "Zugang & Box" ----

// Unsaved input in the site-name field.
let nameDirty = false;

const changePassword = async (button) => {
  const old = $("pwOld");
  const next = $("pwNew");
  button.disabled = true;
  try {
    await post("api/password", { old: old.value, new: next.value });
    old.value = "";
    next.value = "";
    say("pwMsg", _("Kennwort geändert. Andere Geräte müssen sich neu anmelden."));
  } catch (e) {
    say("pwMsg", e.message, true);
  } finally {
    button.disabled = false;
  }
};

const saveName = async (button) => {
  button.disabled = true;
  try {
    await post("api/name", { name: $("sysName").value });
    nameDirty = false;
    button.textContent = _("Gespeichert");
    announce(_("Gespeichert"));
    setTimeout(() => { button.textContent = _("Speichern"); }, 1800);
    refresh();
  } catch (e) {
    button.textContent = e.message;
    announce(e.message);
  } finally {
    button.disabled = false;
  }
};

// The origin for addresses given to a customer or a visualisation: the box's LAN address when
// the page itself was opened on the loop-back address, else the page's own origin.
const LOOPBACK = ["127.0.0.1", "localhost", "[::1]"];
const shareOrigin = () =>
  LOOPBACK.includes(location.hostname) && ST && typeof ST.lan === "string" && ST.lan ? "http://" + ST.lan : location.origin;

const drawService = () => {
  const row = $("rowService");
  const mac = ST && ST.mac;
  if (!row) return;
  row.hidden = !(mac && mac.app === true);
  if (row.hidden) return;
  const [cls, text] = mac.service === true ? ["ok", _("Läuft als Dienst")]
    : mac.service_requested === true ? ["warn", _("Wird umgestellt …")] : ["warn", _("Läuft nur, solange die App offen ist")];
  const chip = $("svcChip");
  chip.className = "chip " + cls;
  chip.textContent = text;
  $("svcBtn").hidden = mac.service === true || mac.service_requested === true;
};
HOOKS.serviceRow = drawService;

HOOKS.country = () => {
  const sel = $("sysCountry");
  if (sel && ST && typeof ST.country === "string" && ST.country && document.activeElement !== sel) sel.value = ST.country;
};

const updateSystem = () => {
  const name = $("sysName");
  if (name && document.activeElement !== name && !nameDirty) name.value = ST.name && ST.name !== ST.box_id ? ST.name : "";
  const platform = $("sysPlatform");
  if (platform) platform.textContent = (ST.platform ? srv(ST.platform) : "–") + (ST.knx_nat === true ? _(" · KNX im NAT-Modus") : "");
  const link = $("custLink");
  if (link) {
    const href = shareOrigin() + location.pathname + "?kunde";
    if (link.getAttribute("href") !== href) {
      link.href = href;
      link.textContent = href;
    }
  }
  hook("embedPanel");
};
SCREEN_UPDATE.system = updateSystem;

// ---- events ----

SYS_PAGE.addEventListener("click", (e) => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  const jump = t.closest("[data-jump]");
  if (jump) {
    const el = $(jump.dataset.jump);
    if (el) window.scrollTo({ top: el.getBoundingClientRect().top + window.scrollY - 70, behavior: "smooth" });
    return;
  }
  const mode = t.closest("[data-mode]");
  if (mode) {
    const managed = AUTH?.managed === true;
    accAsk = (mode.dataset.mode === "managed") === managed ? null : mode.dataset.mode;
    drawAccess();
    return;
  }
  if (t.closest("#accNo")) {
    accAsk = null;
    drawAccess();
  } else if (t.closest("#accYes")) {
    switchMode();
  } else if (t.closest("#accEdit")) {
    const on = AUTH?.customer_edit === true;
    putAccess({ customer_edit: !on }, on ? _("Freigabe zurückgenommen. Der Kunde sieht nur noch die Kundenansicht.") : _("Der Kunde darf jetzt Einstellungen ändern."));
  } else if (t.closest("#accPwSet")) {
    const f = $("accPw");
    if (!f.value) return;
    putAccess({ customer_password: f.value }, AUTH?.customer_password === true
      ? _("Neues Kunden-Kennwort gilt. Kunden-Geräte müssen sich neu anmelden.") : _("Kunden-Kennwort festgelegt.")).then((ok) => {
      if (ok) f.value = "";
    });
  } else if (t.closest("#accPwClear")) {
    putAccess({ clear_customer_password: true }, _("Kunden-Kennwort entfernt. Angemeldete Kunden-Geräte sind abgemeldet."));
  } else if (t.closest("[data-svc]")) {
    askService(t.closest("[data-svc]"));
  } else if (t.closest("[data-logout]")) {
    logout();
  } else if (t.closest("#pwChange")) {
    changePassword(t.closest("#pwChange"));
  } else if (t.closest("#nameSave")) {
    saveName(t.closest("#nameSave"));
  }
});
SYS_PAGE.addEventListener("input", (e) => {
  if (e.target instanceof Element && e.target.id === "sysName") nameDirty = true;
});
SYS_PAGE.addEventListener("change", (e) => {
  const sel = e.target instanceof Element && e.target.id === "sysCountry" ? e.target : null;
  if (!sel) return;
  post("api/country", { name: sel.value }).catch(() => {}).finally(() => refresh());
});
