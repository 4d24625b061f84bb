// The system screen's panel "Zugang & Box": the row shown to a signed-in customer and the
// language selector (the screen's other rows come with the system screen).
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

const drawAccessPanel = () => {
  $("sysAccess").innerHTML = `<div class="panel" id="accessPanel"><div class="panel-h"><h2>${esc(_("Zugang & Box"))}</h2></div><div class="panel-b">
<div class="row" id="rowCustomer" hidden><span class="l">${esc(_("Angemeldet als Kunde"))}</span></div>
<div class="row"><label for="langSel">${esc(_("Sprache"))}</label><select id="langSel">${LANGS.map(([v, t]) => `<option value="${v}">${esc(t)}</option>`).join("")}</select></div>
</div></div>`;
  const sel = $("langSel");
  sel.value = langCookie();
  sel.addEventListener("change", () => chooseLang(sel.value));
};
