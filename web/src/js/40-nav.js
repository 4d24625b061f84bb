// The navigation column: mark, role line, the screens in their groups, the box's state.
const NAV = [
  ["overview", "home", _("Übersicht")],
  ["functions", "blocks", _("Funktionen")],
  ["energy", "energy", "Quillmere Energy", "dotEnergy"],
  ["fleet", "fleet", "Quillmere Fleet"],
  _("Anlage"),
  ["devices", "dev", _("Geräte"), "dotDevices"],
  ["knx", "knx", "KNX", "dotKnx"],
  ["bridge", "bridge", "Modbus Gateway"],
  ["history", "hist", _("Verlauf")],
  _("Box"),
  ["system", "sys", _("System")],
];

const navHtml = (isInt) => {
  let h = `<div class="brand">${LOGO(30)}<div><b>KNX Quillmere</b><small>${isInt ? _("Integrator") : _("Kunde")}</small></div></div>`;
  for (const n of NAV) {
    if (typeof n === "string") {
      h += `<div class="grp">${esc(n)}</div>`;
      continue;
    }
    const [page, icon, label, dot] = n;
    h += `<button type="button" class="nb" data-go="${page}">${ic(icon)}<span>${esc(label)}</span>${dot ? `<i class="dot" id="${dot}" hidden></i>` : ""}</button>`;
  }
  h += `<div class="foot"><i class="dot ok" id="navDot"></i> <span id="navState">${_("Box läuft")}</span><span class="ver" id="navVer"></span></div>`;
  return h;
};
