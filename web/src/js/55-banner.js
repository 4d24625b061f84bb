// The banner for settings changed outside the interface: shown with an outside change, to a
// user who may edit, not in the customer view; rebuilt only when its summary changes.
let extShown = null;
const drawExternal = () => {
  const el = $("extBanner");
  const ext = ST && ST.external_change;
  if (!ext || !Array.isArray(ext.summary) || !authed() || UI.view === "cust") {
    el.hidden = true;
    return;
  }
  el.hidden = false;
  const key = JSON.stringify(ext.summary);
  if (key === extShown) return;
  extShown = key;
  const lines = ext.summary.map((s) => `<li>${esc(srvText(String(s)))}</li>`).join("");
  el.innerHTML = `${ic("warn", 20)}<div class="ext"><b>${esc(_("Einstellungen wurden außerhalb von KNX Quillmere geändert"))}</b> (${esc(hm(ext.ts))})
<ul>${lines}</ul><p class="note">${esc(_("Zum Beispiel durch ein anderes Programm, einen KI-Agenten oder eine Änderung von Hand. Der vorherige Stand ist aufgehoben."))}</p>
<div class="acts"><button type="button" class="btn" data-accept="false">${esc(_("Verwerfen – vorherigen Stand wiederherstellen"))}</button>
<button type="button" class="btn pri" data-accept="true">${esc(_("Änderung übernehmen"))}</button></div><div class="msg err" hidden></div></div>`;
  for (const b of el.querySelectorAll("[data-accept]")) {
    b.addEventListener("click", async () => {
      b.disabled = true;
      try {
        await post("api/config/external", { accept: b.dataset.accept === "true" });
      } catch (e) {
        b.disabled = false;
        say(el.querySelector(".msg"), e.message, true);
        return;
      }
      el.hidden = true;
      extShown = null;
      if (ST) ST.external_change = null;
      hook("dropEnergyDraft");
      refresh();
      hook("refreshEnergy");
    });
  }
};
