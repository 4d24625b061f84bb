// Modal dialogs in the layer: a scrim that keeps the dialog open when clicked, the page behind
// held still, the focus on the first field; buttons marked data-cancel ("Abbrechen") close it.
const closeDialog = () => {
  $("layer").replaceChildren();
  document.body.classList.remove("noscroll");
};

const dialog = (html) => {
  const layer = $("layer");
  layer.innerHTML = `<div class="scrim"><div class="dlg" role="dialog" aria-modal="true">${html}</div></div>`;
  document.body.classList.add("noscroll");
  const box = layer.querySelector(".dlg");
  for (const b of box.querySelectorAll("[data-cancel]")) b.addEventListener("click", closeDialog);
  const first = box.querySelector("input, textarea, select");
  if (first) first.focus();
  return box;
};
