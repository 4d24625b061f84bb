// Modal dialogs in the layer: a scrim that keeps the dialog open when clicked, the page behind
// held still, the focus on the first field; buttons marked data-cancel ("Abbrechen") close it.
// The keyboard stays inside: Tab and Shift+Tab go round the dialog's controls, Escape closes a
// dialog that may be closed (one with a cancel button, or one opened as closable), and closing
// gives the focus back to what opened the dialog.
const DLG = { opener: null, closable: false };

const closeDialog = () => {
  $("layer").replaceChildren();
  document.body.classList.remove("noscroll");
  const back = DLG.opener;
  DLG.opener = null;
  if (back && back.isConnected) back.focus();
};

// opts: closable (Escape closes it; default: it has a cancel button), cls (more classes of the
// box), label (its accessible name when no heading gives one).
const dialog = (html, opts = {}) => {
  const layer = $("layer");
  // A dialog opened from a dialog (the reset from the login) gives the focus back to the first opener.
  if (!layer.querySelector(".dlg")) DLG.opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
  const label = opts.label ? ` aria-label="${esc(opts.label)}"` : "";
  layer.innerHTML = `<div class="scrim"><div class="dlg${opts.cls ? " " + opts.cls : ""}" role="dialog" aria-modal="true" tabindex="-1"${label}>${html}</div></div>`;
  document.body.classList.add("noscroll");
  const box = layer.querySelector(".dlg");
  for (const b of box.querySelectorAll("[data-cancel]")) b.addEventListener("click", closeDialog);
  DLG.closable = opts.closable ?? !!box.querySelector("[data-cancel]");
  const first = box.querySelector("input, textarea, select");
  (first || box).focus();
  return box;
};

// The controls of the open dialog that Tab reaches, in order.
const dialogStops = (box) => [...box.querySelectorAll("button, input, select, textarea, a[href], summary, [tabindex]:not([tabindex='-1'])")]
  .filter((e) => !e.disabled && e.getClientRects().length > 0);

document.addEventListener("keydown", (e) => {
  const box = $("layer").querySelector(".dlg");
  if (!box) return;
  if (e.key === "Escape" && DLG.closable) {
    e.preventDefault();
    closeDialog();
    return;
  }
  if (e.key !== "Tab") return;
  const stops = dialogStops(box);
  if (!stops.length) {
    e.preventDefault();
    box.focus();
    return;
  }
  const at = stops.indexOf(document.activeElement);
  if (at < 0 || (e.shiftKey && at === 0) || (!e.shiftKey && at === stops.length - 1)) {
    e.preventDefault();
    stops[e.shiftKey ? stops.length - 1 : 0].focus();
  }
});
