// Line icons, drawn in the current text colour.
const ICONS = {
  home: '<path d="M3 11.5 12 4l9 7.5"/><path d="M5.5 9.8V20h13V9.8"/><path d="M10 20v-5.5h4V20"/>',
  blocks: '<rect x="3.5" y="3.5" width="7" height="7" rx="1.5"/><rect x="13.5" y="3.5" width="7" height="7" rx="1.5"/><rect x="3.5" y="13.5" width="7" height="7" rx="1.5"/><rect x="13.5" y="13.5" width="7" height="7" rx="1.5"/>',
  dev: '<rect x="4" y="3.5" width="16" height="17" rx="2"/><path d="M8 8h8M8 12h8M8 16h4"/>',
  knx: '<path d="M4 6h16M4 12h16M4 18h16"/><circle cx="8" cy="6" r="1.6"/><circle cx="16" cy="12" r="1.6"/><circle cx="11" cy="18" r="1.6"/>',
  bridge: '<rect x="3" y="8" width="6" height="8" rx="1.5"/><rect x="15" y="8" width="6" height="8" rx="1.5"/><path d="M9 12h6M12 9.5 14.5 12 12 14.5"/>',
  hist: '<path d="M4 19V5"/><path d="M4 19h16"/><path d="m7 15 4-5 3 3 5-6"/>',
  sys: '<circle cx="12" cy="12" r="3"/><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"/>',
  energy: '<path d="M13 2.5 5 13.5h6l-1 8 8-11h-6z"/>',
  fleet: '<path d="M5 16.5V12l2-5h10l2 5v4.5"/><path d="M3.5 16.5h17"/><circle cx="7.5" cy="16.5" r="2"/><circle cx="16.5" cy="16.5" r="2"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  check: '<path d="m5 12.5 4.5 4.5L19 7.5"/>',
  warn: '<path d="M12 3.5 2.5 20h19z"/><path d="M12 10v4.5M12 17.2v.3"/>',
  search: '<circle cx="10.5" cy="10.5" r="6"/><path d="m15 15 5.5 5.5"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5v.3"/>',
  heat: '<path d="M12 3.5a3 3 0 0 0-3 3v7.2a4.5 4.5 0 1 0 6 0V6.5a3 3 0 0 0-3-3z"/><path d="M12 10v6.5"/>',
  water: '<path d="M12 3.5s-6 6.6-6 10.5a6 6 0 0 0 12 0c0-3.9-6-10.5-6-10.5z"/>',
  shade: '<path d="M3.5 4.5h17"/><path d="M5 4.5v11h14v-11"/><path d="M5 8.5h14M5 12h14"/><path d="M12 15.5v4"/>',
  meter: '<rect x="4" y="3.5" width="16" height="17" rx="2"/><path d="M8 8h8v4H8z"/><path d="M8 16h2M14 16h2"/>',
  alert: '<path d="M6 16.5V11a6 6 0 0 1 12 0v5.5l1.5 2h-15z"/><path d="M10 20.5h4"/>',
};

const ic = (name, size = 18) =>
  `<svg width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${ICONS[name] || ""}</svg>`;

// The product mark: a rounded square with a diagonal gradient and a white rising line with a
// dotted tail and a dot.
const LOGO = (size = 30) =>
  `<svg class="logo" width="${size}" height="${size}" viewBox="0 0 32 32" aria-hidden="true">` +
  '<defs><linearGradient id="qlmLogoG" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#0e7f78"/><stop offset="1" stop-color="#1f5fd6"/></linearGradient></defs>' +
  '<rect width="32" height="32" rx="8" fill="url(#qlmLogoG)"/>' +
  '<path d="M5.5 23.5h2.2M9.6 23.5h1.6" stroke="#fff" stroke-width="2" stroke-linecap="round" opacity=".7"/>' +
  '<path d="M13 23.5 18 16l3.5 3.5L25 10" fill="none" stroke="#fff" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/>' +
  '<circle cx="25" cy="9" r="2.4" fill="#fff"/></svg>';
