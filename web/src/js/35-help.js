// Help texts behind the "?" buttons: HELP maps a key to its text; each screen adds its keys.
const HELP = {
  view: _("Integrator: alles inklusive Einstellungen. Kunde: so sieht Ihr Kunde die App, nur Ansehen."),
};

// The markup of a "?" button, or nothing when the key has no text.
const help = (key) =>
  HELP[key] ? `<button type="button" class="help" data-help="${esc(key)}" aria-label="${esc(_("Erklärung"))}" aria-expanded="false">?</button>` : "";

// One pop-up at a time, fixed to the window: at most 320 px wide, centred on its button and
// kept 12 px from both edges, 8 px below it, or 8 px above when it would come closer than 8 px
// to the lower edge.
let helpOpen = null;
const helpClose = () => {
  if (!helpOpen) return;
  helpOpen.button.setAttribute("aria-expanded", "false");
  helpOpen.pop.remove();
  helpOpen = null;
};
const helpPlace = (button, pop) => {
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  pop.style.maxWidth = Math.min(320, vw - 24) + "px";
  pop.style.left = "0px";
  pop.style.top = "0px";
  const b = button.getBoundingClientRect();
  const p = pop.getBoundingClientRect();
  const left = Math.max(12, Math.min(b.left + b.width / 2 - p.width / 2, vw - 12 - p.width));
  let top = b.bottom + 8;
  if (top + p.height > vh - 8) top = b.top - 8 - p.height;
  pop.style.left = left + "px";
  pop.style.top = top + "px";
};
// Capture phase: a click on a help button reaches nothing else; any other click only closes.
document.addEventListener("click", (e) => {
  const button = e.target instanceof Element ? e.target.closest(".help[data-help]") : null;
  if (!button) {
    helpClose();
    return;
  }
  e.stopPropagation();
  e.preventDefault();
  if (helpOpen && helpOpen.button === button) {
    helpClose();
    return;
  }
  helpClose();
  const pop = document.createElement("div");
  pop.className = "pop";
  pop.setAttribute("role", "tooltip");
  pop.textContent = HELP[button.dataset.help] || "";
  document.body.appendChild(pop);
  helpPlace(button, pop);
  button.setAttribute("aria-expanded", "true");
  helpOpen = { button, pop };
}, true);
window.addEventListener("scroll", helpClose, { passive: true });
document.addEventListener("keydown", (e) => {
  if (e.key !== "Escape") return;
  helpClose();
});
