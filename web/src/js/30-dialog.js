// Modal dialogs in the layer: a scrim that keeps the dialog open when clicked, the page behind
// held still, the focus on the first field; buttons marked data-cancel ("Abbrechen") close it.
// The keyboard stays inside: Tab and Shift+Tab go round the dialog's controls, Escape closes a
// dialog that may be closed (one with a cancel button), and closing gives the focus back to
// what opened the dialog (for a dialog opened from a dialog, to what opened the first).
let dlgOpener = null;
let dlgClosable = false;

const closeDialog = () => {
  $("layer").replaceChildren();
  document.body.classList.remove("noscroll");
  dlgOpener?.focus();
  dlgOpener = null;
};

// cls: more classes of the dialog box.
const dialog = (html, cls = "") => {
  const layer = $("layer");
  if (!layer.firstChild) dlgOpener = document.activeElement;
  // A modal dialog hides the page's live region from assistive technology: it has its own.
  layer.innerHTML = `<div class="scrim"><div class="dlg ${cls}" role="dialog" aria-modal="true" tabindex="-1">${html}<div class="vh" role="status" data-live></div></div></div>`;
  document.body.classList.add("noscroll");
  const box = layer.querySelector(".dlg");
  // Its heading names the dialog for assistive technology.
  const title = box.querySelector("h1, h2, h3");
  if (title) {
    title.id = "dlgTitle";
    box.setAttribute("aria-labelledby", "dlgTitle");
  }
  for (const b of box.querySelectorAll("[data-cancel]")) b.addEventListener("click", closeDialog);
  dlgClosable = !!box.querySelector("[data-cancel]");
  (box.querySelector("input, textarea, select") || box).focus();
  return box;
};

document.addEventListener("keydown", (e) => {
  const box = $("layer").querySelector(".dlg");
  if (!box) return;
  if (e.key === "Escape" && dlgClosable) closeDialog();
  if (e.key !== "Tab") return;
  // The controls that Tab reaches, in order; past the last (before the first) to the first (last).
  const stops = [...box.querySelectorAll("button, input, select, textarea, a[href], summary")].filter((c) => !c.disabled && c.getClientRects().length);
  const at = stops.indexOf(document.activeElement);
  if (at < 0 || at === (e.shiftKey ? 0 : stops.length - 1)) {
    e.preventDefault();
    (stops.at(e.shiftKey ? -1 : 0) || box).focus();
  }
});
