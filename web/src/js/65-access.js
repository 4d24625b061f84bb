// The system screen's panel "Zugang & Box": the row shown to a signed-in customer, the
// integrator password, the site's name and country, the language selector, the platform, the
// service on a Mac and the customer address (their behaviour: 80-system.js).
const LANGS = [["auto", _("Automatisch")], ["de", "Deutsch"], ["en", "English"], ["nl", "Nederlands"], ["fr", "Français"], ["it", "Italiano"], ["es", "Español"]];

const langCookie = () => {
  const m = /(?:^|;\s*)qlm_lang=([a-z]{2})(?:;|$)/.exec(document.cookie);
  return m ? m[1] : "auto";
};

// The cookie set or deleted, then `lang` and `sl` taken out of the address: a reload when that
// changes nothing, else the page replaced with the new address (fragment kept).
const chooseLang = (v) => {
  document.cookie = v === "auto" ? "qlm_lang=; Path=/; Max-Age=0; SameSite=Lax" : `qlm_lang=${v}; Path=/; Max-Age=31536000; SameSite=Lax`;
  const url = new URL(location.href);
  if (!url.searchParams.has("lang") && !url.searchParams.has("sl")) {
    location.reload();
    return;
  }
  url.searchParams.delete("lang");
  url.searchParams.delete("sl");
  location.replace(url.href);
};

// The countries the box accepts, by code.
const COUNTRIES = [["AT", _("Österreich")], ["DE", _("Deutschland")], ["CH", _("Schweiz")], ["IT", _("Italien")], ["NL", _("Niederlande")],
  ["BE", _("Belgien")], ["LU", _("Luxemburg")], ["FR", _("Frankreich")], ["ES", _("Spanien")]];

const drawAccessPanel = () => {
  $("sysAccess").innerHTML = `<div class="panel" id="accessPanel"><div class="panel-h"><h2>${esc(_("Zugang & Box"))}</h2></div><div class="panel-b">
<div class="row" id="rowCustomer" hidden><span class="l">${esc(_("Angemeldet als Kunde"))}</span><button type="button" class="btn" data-logout>${esc(_("Abmelden"))}</button></div>
<div class="row wrap" data-intonly><span class="l">${esc(_("Integrator-Kennwort"))} ${help("password")}</span>
<div class="line"><input id="pwOld" type="password" autocomplete="current-password" placeholder="${esc(_("Bisheriges Kennwort"))}" aria-label="${esc(_("Bisheriges Kennwort"))}">
<input id="pwNew" type="password" autocomplete="new-password" placeholder="${esc(_("Neues Kennwort (mind. 8 Zeichen)"))}" aria-label="${esc(_("Neues Kennwort (mind. 8 Zeichen)"))}">
<button type="button" class="btn" data-logout>${esc(_("Abmelden"))}</button><button type="button" class="btn pri" id="pwChange">${esc(_("Ändern"))}</button></div>
<div id="pwMsg" class="msg" hidden></div></div>
<div class="row"><label for="sysName">${esc(_("Name der Anlage"))} ${help("sitename")}</label>
<div class="line"><input id="sysName" type="text" autocomplete="off" placeholder="${esc(_("Familie Huber, Gmunden"))}"><button type="button" class="btn" id="nameSave">${esc(_("Speichern"))}</button></div></div>
<div class="row"><label for="sysCountry">${esc(_("Land der Anlage"))} ${help("country")}</label><select id="sysCountry">${COUNTRIES.map(([v, t]) => `<option value="${v}">${esc(t)}</option>`).join("")}</select></div>
<div class="row"><label for="langSel">${esc(_("Sprache"))}</label><select id="langSel">${LANGS.map(([v, t]) => `<option value="${v}">${esc(t)}</option>`).join("")}</select></div>
<div class="row"><span class="l">${esc(_("Läuft auf"))}</span><span id="sysPlatform"></span></div>
<div class="row" id="rowService" hidden><span class="l">${esc(_("Betrieb am Mac"))} ${help("service")}</span><div class="line"><span class="chip" id="svcChip"></span>
<button type="button" class="btn" id="svcBtn" data-svc data-intonly>${esc(_("Als Dienst betreiben"))}</button></div></div>
<div class="row"><span class="l">${esc(_("Kundenansicht"))} ${help("custlink")}</span><a id="custLink" class="mono" target="_blank" rel="noopener noreferrer"></a></div>
</div></div>`;
  const sel = $("langSel");
  sel.addEventListener("change", () => chooseLang(sel.value));
};
// The selector shows the cookie's language. Reading document.cookie is a call to the browser that
// takes 40 ms and more while the page loads, so it is read when the system screen is first shown.
let langShown = false;
const showLangChoice = () => {
  if (langShown) return;
  langShown = true;
  $("langSel").value = langCookie();
};
