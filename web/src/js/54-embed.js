// The embedded view (?embed): only the energy flow, sized and themed for a frame in a KNX
// visualisation. embedParams and embedLayout touch no page element.

// The address's parameters; null for tabs, bg, w and h that the address does not carry.
const embedSize = (s) => (/^\d+$/.test(s) && Number(s) >= 80 && Number(s) <= 4000 ? Number(s) : 0);
const embedParams = (q) => ({
  text: q.get("text") === "1",
  tabs: q.has("tabs") ? q.get("tabs") === "1" : null,
  bg: q.has("bg") ? q.get("bg") === "1" : null,
  w: q.has("w") ? embedSize(q.get("w")) : null,
  h: q.has("h") ? embedSize(q.get("h")) : null,
  theme: q.get("theme") === "dark" || q.get("theme") === "light" ? q.get("theme") : "",
  tab: ["home", "plan", "hist"].includes(q.get("tab")) ? q.get("tab") : "home",
});

// What the view does with the parameters, the stored settings (or null) and the window's size:
// tabs, bg, w, h, the theme to set (null: leave it to the system; undefined: the address's
// stays), compact mode and the tab shown.
const embedLayout = (p, cfg, win, tab) => {
  const c = cfg && typeof cfg === "object" ? cfg : {};
  const out = {
    tabs: p.tabs !== null ? p.tabs : c.tabs === true,
    bg: p.bg !== null ? p.bg : c.bg === true,
    w: p.w !== null ? p.w : embedSize(String(c.w)),
    h: p.h !== null ? p.h : embedSize(String(c.h)),
  };
  out.theme = p.theme ? undefined : c.theme === "light" || c.theme === "dark" ? c.theme : null;
  out.compact = (out.h || win.h) < 460 || (out.w || win.w) < 360;
  out.tab = out.tabs ? tab : "home";
  return out;
};

const EMB_P = embedParams(QUERY);
let EMBCFG = null;

const applyEmbed = () => {
  const root = $("embRoot");
  const l = embedLayout(EMB_P, EMBCFG, { w: window.innerWidth, h: window.innerHeight }, ["home", "plan", "hist"].includes(UI.cu) ? UI.cu : "home");
  $("embTabs").hidden = !l.tabs;
  if (UI.cu !== l.tab) {
    UI.cu = l.tab;
    show();
  }
  document.body.classList.toggle("embbg", l.bg);
  if (l.theme !== undefined) {
    if (l.theme) document.documentElement.dataset.theme = l.theme;
    else delete document.documentElement.dataset.theme;
  }
  const fixed = !!(l.w || l.h);
  root.classList.toggle("fixed", fixed);
  root.style.width = l.w ? l.w + "px" : "";
  root.style.height = l.h ? l.h + "px" : "";
  root.classList.toggle("compact", l.compact);
};

// The root container with the switch and the three panes; the picture and the cards move in.
const buildEmbed = () => {
  document.body.classList.add("embed");
  document.documentElement.style.colorScheme = "normal";
  const root = document.createElement("div");
  root.id = "embRoot";
  root.innerHTML = `<div class="seg" role="group" id="embTabs" hidden><button type="button" data-cu="home">${esc(_("Jetzt"))}</button><button type="button" data-cu="plan">${esc(_("Fahrplan"))}</button><button type="button" data-cu="hist">${esc(_("Verlauf"))}</button></div>
<div data-cupane="home" class="embhome"><p class="now" id="embNow"${EMB_P.text ? "" : " hidden"}></p><div id="embFlow"></div><div id="embCards"></div></div>
<div data-cupane="plan" hidden id="embPlan"></div><div data-cupane="hist" hidden id="embHist"></div>`;
  document.body.insertBefore(root, $("layer"));
  $("embFlow").appendChild(FLOW);
  $("embCards").append($("cuWb"), $("cuPrice"), $("cuCars"));
  $("embPlan").append($("cuPlanBox"));
  $("embHist").append($("cuHistBox"));
  applyEmbed();
  window.addEventListener("resize", applyEmbed);
};

const readEmbed = async () => {
  try {
    const c = await getJson("api/embed");
    if (c && typeof c === "object") EMBCFG = c;
  } catch {
    // the address's values alone
  }
  applyEmbed();
};
