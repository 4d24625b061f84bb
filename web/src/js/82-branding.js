// The installer's branding: its form on the system screen, the logo or company in the customer
// view's top bar and the customer's contact card. Every text here comes from outside: it enters
// markup only through esc, links only as http(s), tel with "+" and digits, or an escaped mailto,
// and the logo only as the source of an img (never inlined, so an SVG runs no script).

HELP.branding = _("Ihr Logo und Ihre Kontaktdaten erscheinen in der Kundenansicht: oben das Logo, unten eine Karte „Ihr Fachbetrieb“ mit Telefon, E-Mail und Webseite. So findet der Kunde Sie, wenn etwas ist.");

const BR_FIELDS = [["company", _("Firma"), 80, _("Elektro Sonnleitner GmbH")], ["contact", _("Ansprechpartner"), 80, _("Martina Sonnleitner")],
  ["phone", _("Telefon"), 40, "+43 7612 45 678"], ["email", _("E-Mail"), 120, "service@elektro-sonnleitner.at"],
  ["web", _("Webseite"), 200, "www.elektro-sonnleitner.at"]];
const LOGO_SVG_MAX = 290000;
const LOGO_BOX = { w: 600, h: 200 };

$("sysMore").insertAdjacentHTML("beforeend", sysPanel("sysBrand", _("Ihr Auftritt beim Kunden"), "branding", `
<div class="line"><div id="brPrev" class="logoprev"></div><button type="button" class="btn" data-file="brFile">${esc(_("Logo wählen …"))}</button>
<input id="brFile" type="file" accept="image/*,.svg" hidden><button type="button" class="btn" id="brDel">${esc(_("Taste|Entfernen"))}</button></div>
<div class="form2">${BR_FIELDS.map(([k, label, max, sample]) => `<label for="br_${k}">${esc(label)}</label><input id="br_${k}" type="text" maxlength="${max}" placeholder="${esc(sample)}" autocomplete="off">`).join("")}</div>
<div id="brMsg" class="msg" hidden></div>
<div class="line"><button type="button" class="btn pri" id="brSave">${esc(_("Speichern"))}</button></div>`, true));

// The last branding read; the logo being edited (a data URL or empty); unsaved input.
let BRAND = null;
let brLogo = "";
let brDirty = false;

const brText = (k) => (BRAND && typeof BRAND[k] === "string" ? BRAND[k].trim() : "");
// A logo is shown only as an image data URL.
const logoSrc = (s) => (typeof s === "string" && /^data:image\/[a-z0-9.+-]+[;,]/i.test(s) ? s : "");
// The web address as a link (http or https only, "https://" put in front of anything else)
// and as shown (without its scheme and the colon and slashes after it).
const webHref = (w) => (/^https?:\/\//i.test(w) ? w : "https://" + w);
const webShown = (w) => w.replace(/^[a-z][a-z0-9+.-]*:\/*/i, "");

const drawLogoPrev = () => {
  const src = logoSrc(brLogo);
  setHtml($("brPrev"), src ? `<img src="${esc(src)}" alt="${esc(_("Logo"))}">` : `<span class="note">${esc(_("Kein Logo"))}</span>`);
  $("brDel").hidden = !src;
};

const drawBranding = () => {
  const company = brText("company");
  const logo = logoSrc(BRAND && BRAND.logo);
  const top = $("custBrand");
  if (top) {
    const html = UI.view === "cust" && (logo || company)
      ? (logo ? `<img src="${esc(logo)}" alt="${esc(company || _("Logo"))}">` : `<b>${esc(company)}</b>`) : "";
    top.hidden = !html;
    setHtml(top, html);
  }
  const card = $("cuContact");
  if (card) {
    const phone = brText("phone");
    const email = brText("email");
    const web = brText("web");
    const contact = brText("contact");
    let html = "";
    if (company || logo || phone || email) {
      const dial = phone.replace(/[^+\d]/g, "");
      html = `<div class="panel contact"><div class="panel-b">${logo ? `<img class="clogo" src="${esc(logo)}" alt="${esc(company || _("Logo"))}">` : ""}
<small class="note">${esc(_("Ihr Fachbetrieb"))}</small>${company ? `<b>${esc(company)}</b>` : ""}${contact ? `<div>${esc(contact)}</div>` : ""}
<div class="line">${phone && dial ? `<a class="btn" href="tel:${esc(dial)}">${esc(phone)}</a>` : ""}${email ? `<a class="btn" href="mailto:${esc(email)}">${esc(email)}</a>` : ""}
${web ? `<a class="btn" href="${esc(webHref(web))}" target="_blank" rel="noopener noreferrer">${esc(webShown(web))}</a>` : ""}</div></div></div>`;
    }
    card.hidden = !html;
    setHtml(card, html);
  }
  if (!brDirty && BRAND && $("brSave")) {
    for (const [k] of BR_FIELDS) {
      const f = $("br_" + k);
      if (document.activeElement !== f) f.value = brText(k);
    }
    brLogo = logo;
    drawLogoPrev();
  }
};
HOOKS.branding = drawBranding;

const loadBranding = async () => {
  const b = await getJson("api/branding");
  if (!b || typeof b !== "object") return;
  BRAND = b;
  drawBranding();
};
addRead("branding", 60000, loadBranding);

// A chosen logo: an SVG as it is (up to 290,000 bytes); any other image decoded and scaled
// down, never up, to fit 600 × 200 px, kept as a PNG with its transparency.
const fileDataUrl = (file) => new Promise((resolve, reject) => {
  const r = new FileReader();
  r.onload = () => resolve(String(r.result));
  r.onerror = () => reject(r.error);
  r.readAsDataURL(file);
});
const readLogo = async (file) => {
  if (file.type === "image/svg+xml" || /\.svg$/i.test(file.name)) {
    if (file.size > LOGO_SVG_MAX) throw new Error(_("SVG ist zu groß."));
    const url = await fileDataUrl(file);
    return "data:image/svg+xml;base64," + url.slice(url.indexOf(",") + 1);
  }
  let img;
  try {
    img = await createImageBitmap(file);
  } catch {
    throw new Error(_("Bild nicht lesbar."));
  }
  const scale = Math.min(1, LOGO_BOX.w / img.width, LOGO_BOX.h / img.height);
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(img.width * scale));
  canvas.height = Math.max(1, Math.round(img.height * scale));
  canvas.getContext("2d").drawImage(img, 0, 0, canvas.width, canvas.height);
  img.close();
  return canvas.toDataURL("image/png");
};

$("brFile").addEventListener("change", async (e) => {
  const file = e.target.files && e.target.files[0];
  e.target.value = "";
  if (!file) return;
  try {
    brLogo = await readLogo(file);
  } catch (err) {
    say("brMsg", err.message, true);
    return;
  }
  brDirty = true;
  $("brMsg").hidden = true;
  drawLogoPrev();
});
$("brDel").addEventListener("click", () => {
  brLogo = "";
  brDirty = true;
  drawLogoPrev();
});
$("sysBrand").addEventListener("input", (e) => {
  if (e.target instanceof HTMLInputElement && e.target.type === "text") brDirty = true;
});
$("brSave").addEventListener("click", async (e) => {
  const b = e.currentTarget;
  const body = Object.fromEntries(BR_FIELDS.map(([k]) => [k, $("br_" + k).value]));
  body.logo = brLogo;
  b.disabled = true;
  try {
    await post("api/branding", body, "PUT");
    brDirty = false;
    say("brMsg", _("Gespeichert. So sieht es der Kunde."));
    await loadBranding().catch(() => {});
  } catch (err) {
    say("brMsg", err.message, true);
  } finally {
    b.disabled = false;
  }
});
