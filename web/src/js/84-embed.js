// The embedding settings in the KNX screen's tab "Visualisierung": the fixed link for the
// visualisation, the switches, the theme and the size, each change saved at once, and a preview.

HELP.embed = _("Nur der Energiefluss, ohne Rahmen und mit durchsichtigem Hintergrund, für Webseiten-Elemente in KNX-Visualisierungen (iframe/Web-Widget). Zusätze: &theme=dark oder &theme=light erzwingt hell/dunkel, &bg=1 mit Hintergrund, ohne &text=1 nur das Bild. &tabs=1 zeigt einen Umschalter Jetzt / Fahrplan / Verlauf, &w= und &h= legen eine feste Größe in Pixel fest.");
HELP.embed_size = _("Leer lassen, dann passt sich die Ansicht dem Web-Element an. Sonst 80 bis 4000 Pixel; unter 460 Pixel Höhe oder 360 Pixel Breite wird sie kompakt.");

const EMB_DEFAULT = { tabs: false, w: 0, h: 0, theme: "", bg: false };
const EMB_THEMES = [["auto", _("Automatisch")], ["light", _("Hell")], ["dark", _("Dunkel")]];
const EMB_PREVIEW_H = 420;

$("knxVisu").innerHTML = `<div class="grid2"><div class="panel" id="embPanel"><div class="panel-h"><h2>${esc(_("In die Visualisierung einbetten"))}</h2>${help("embed")}</div><div class="panel-b">
<p class="note">${esc(_("Diesen Link einmal in der Visu eintragen (Web-Element / iframe). Alles darunter stellen Sie hier ein; der Link bleibt dabei gleich."))}</p>
<div class="line"><input id="embLink" class="mono" type="text" readonly aria-label="${esc(_("Link"))}"><button type="button" class="btn" id="embCopy">${esc(_("Kopieren"))}</button></div>
<div class="row"><span class="l">${esc(_("Fahrplan und Verlauf umschaltbar"))}</span>${togHtml(false, `data-emb="tabs" aria-label="${esc(_("Fahrplan und Verlauf umschaltbar"))}"`)}</div>
<div class="row"><span class="l">${esc(_("Farbschema|Darstellung"))}</span><div class="seg" role="group" aria-label="${esc(_("Farbschema|Darstellung"))}">${EMB_THEMES.map(([v, t]) => `<button type="button" data-embtheme="${v}" aria-pressed="false">${esc(t)}</button>`).join("")}</div></div>
<div class="row"><span class="l">${esc(_("Mit Hintergrund"))}<small>${esc(_("sonst durchsichtig"))}</small></span>${togHtml(false, `data-emb="bg" aria-label="${esc(_("Mit Hintergrund"))}"`)}</div>
<div class="row"><span class="l">${esc(_("Feste Größe in px"))} ${help("embed_size")}</span><div class="line size">
<input id="embW" type="text" inputmode="numeric" maxlength="4" placeholder="${esc(_("Breite"))}" aria-label="${esc(_("Breite"))}"> ×
<input id="embH" type="text" inputmode="numeric" maxlength="4" placeholder="${esc(_("Höhe"))}" aria-label="${esc(_("Höhe"))}"></div></div>
<div id="embMsg" class="msg" hidden></div></div></div>
<div class="panel"><div class="panel-h"><h2>${esc(_("Vorschau"))}</h2></div><div class="panel-b" id="embPrevBox"></div></div></div>`;

// The last embedding settings read or saved.
let EMB = null;

const embLink = () => shareOrigin() + location.pathname + "?embed&text=1";

const drawEmbed = () => {
  const link = $("embLink");
  if (!link) return;
  const href = embLink();
  if (link.value !== href) link.value = href;
  const e = { ...EMB_DEFAULT, ...(EMB || {}) };
  for (const b of document.querySelectorAll("[data-emb]")) b.setAttribute("aria-checked", String(e[b.dataset.emb] === true));
  const theme = e.theme || "auto";
  for (const b of document.querySelectorAll("[data-embtheme]")) b.setAttribute("aria-pressed", String(b.dataset.embtheme === theme));
  for (const [id, k] of [["embW", "w"], ["embH", "h"]]) {
    const f = $(id);
    if (document.activeElement !== f) f.value = isNum(e[k]) && e[k] > 0 ? String(e[k]) : "";
  }
  // The preview's frame is made and loaded once, when its tab is first seen (a frame costs the
  // page's first load even empty).
  let frame = $("embPrev");
  if (!frame) {
    if ($("embPrevBox").offsetParent === null) return;
    frame = document.createElement("iframe");
    Object.assign(frame, { id: "embPrev", className: "embprev", title: _("Vorschau") });
    $("embPrevBox").append(frame);
  }
  frame.style.width = isNum(e.w) && e.w > 0 ? e.w + "px" : "100%";
  frame.style.height = (isNum(e.h) && e.h > 0 ? e.h : EMB_PREVIEW_H) + "px";
  if (!frame.getAttribute("src")) frame.src = location.pathname + "?embed&text=1";
};
HOOKS.embedPanel = drawEmbed;
const knxUpdate = SCREEN_UPDATE.knx;
SCREEN_UPDATE.knx = () => {
  knxUpdate?.();
  if (UI.ktab === "visu") drawEmbed();
};

const loadEmbed = async () => {
  const e = await getJson("api/embed");
  if (e && typeof e === "object") EMB = e;
  drawEmbed();
};
// The embedded view reads its own copy of the settings (it never shows this panel).
if (!EMBED) START_READS.push(loadEmbed);

// A change merged into the last settings, all of them sent; the preview reloads on success.
const saveEmbed = async (change) => {
  const next = { ...EMB_DEFAULT, ...(EMB || {}), ...change };
  try {
    await post("api/embed", next, "PUT");
  } catch (err) {
    say("embMsg", err.message, true);
    return;
  }
  EMB = next;
  say("embMsg", _("Gespeichert. Die Visu zeigt es beim nächsten Neuladen."));
  drawEmbed();
  const frame = $("embPrev");
  if (frame) frame.src = location.pathname + "?embed&text=1";
};

const embPanel = $("embPanel");
embPanel.addEventListener("click", async (e) => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  const sw = t.closest("[data-emb]");
  const theme = t.closest("[data-embtheme]");
  if (sw) saveEmbed({ [sw.dataset.emb]: sw.getAttribute("aria-checked") !== "true" });
  else if (theme) saveEmbed({ theme: theme.dataset.embtheme });
  else if (t.closest("#embCopy")) {
    const button = $("embCopy");
    try {
      await navigator.clipboard.writeText(embLink());
      button.textContent = _("Kopiert");
      announce(_("Kopiert"));
    } catch {
      $("embLink").focus();
      $("embLink").select();
    }
  }
});
embPanel.addEventListener("input", (e) => {
  const f = e.target;
  if (!(f instanceof HTMLInputElement) || (f.id !== "embW" && f.id !== "embH")) return;
  const digits = f.value.replace(/\D/g, "").slice(0, 4);
  if (digits !== f.value) f.value = digits;
});
embPanel.addEventListener("change", (e) => {
  const f = e.target;
  if (!(f instanceof HTMLInputElement) || (f.id !== "embW" && f.id !== "embH")) return;
  saveEmbed({ [f.id === "embW" ? "w" : "h"]: f.value ? Number(f.value) : 0 });
});
