// The shell: the box's data kept for every screen, the rights the page sees, sending, the
// periodic reads, drawing the page and navigation.

// The address decides the customer-only view (kunde) and the embedded view (embed).
const EMBED = QUERY.has("embed");
const KUNDE = QUERY.has("kunde") || EMBED;
const PAGES = ["overview", "functions", "energy", "fleet", "devices", "knx", "bridge", "history", "system"];
const pageOf = (name) => (PAGES.includes(name) ? name : "overview");
const stored = (key, allowed, dflt) => {
  const v = LS.get(key, dflt);
  return allowed.includes(v) ? v : dflt;
};

const UI = {
  view: KUNDE ? "cust" : stored("view", ["int", "cust"], "int"),
  page: pageOf(decodeURIComponent(location.hash.slice(1))),
  etab: LS.get("etab", "over"),
  ktab: LS.get("ktab", "conn"),
  btab: LS.get("btab", "dev"),
  htab: LS.get("htab", "chart"),
  cu: EMBED ? QUERY.get("tab") || "home" : LS.get("cu", "home"),
  cfg: LS.get("cfg", "general"),
};

// The last good replies; a failed read keeps the previous one. AUTH stays null until the
// rights have been read once: until then the page shows neither layout's controls.
let ST = null;
let AUTH = null;
let KX = null;
let OFFLINE = false;

// What later screens plug in: their redraws by screen, and named hooks of the shell.
const SCREEN_UPDATE = {};
const HOOKS = {};
const hook = (name, ...args) => (typeof HOOKS[name] === "function" ? HOOKS[name](...args) : undefined);

// Rights as the page sees them; the box's login layer enforces them. Rights not yet read grant
// nothing.
const authed = () => !!AUTH && (!AUTH.configured || AUTH.integrator === true || AUTH.edit === true);
const isInt = () => !!AUTH && (!AUTH.configured || AUTH.integrator === true);

// The first read of the rights is the one sent at start (FIRST_READS). A failed read is no
// answer: the rights read before stay, and rights never read are read again with the next
// state read.
let firstAuth = FIRST_READS.auth;
const readAuth = async () => {
  const read = firstAuth || getJson("api/auth");
  firstAuth = null;
  try {
    const a = await read;
    if (a && typeof a === "object" && !Array.isArray(a)) AUTH = a;
  } catch {
    // kept as it was
  }
};

// A reply's JSON object; an unreadable reply or one that is no object reads as {}.
const replyJson = async (r) => {
  let j;
  try {
    j = await r.json();
  } catch {
    j = {};
  }
  return j && typeof j === "object" ? j : {};
};
// The box's message of a refused reply, translated, or "Fehler".
const replyError = (j) => (typeof j.error === "string" && j.error ? srv(j.error) : _("Fehler"));

// Sends JSON (POST unless PUT or DELETE is given). A refused request asking for a login reads
// the rights again and opens the login dialog; every failure throws the box's message.
const post = async (url, body, method = "POST") => {
  let r;
  try {
    r = await fetch(url, { method, headers: { "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch {
    throw new Error(_("Fehler"));
  }
  const j = await replyJson(r);
  if (r.status === 401 && j.login === true) {
    await readAuth();
    show();
    openLogin();
  }
  if (!r.ok) throw new Error(replyError(j));
  return j;
};

// ---- periodic reads ----

// Each read: its route (for the record), interval, whether it is due now, and the read itself.
// A read runs at most once at a time: one that falls due while the last is pending is skipped.
const READS = [];
const addRead = (name, every, fn, when = () => true, first = 0) => {
  const r = { name, every, fn, when, first, busy: false };
  READS.push(r);
  return r;
};
// Which reads failed last time: their lines (readErr) show while any of their reads failed.
const READ_FAILED = new Set();
const readDone = (name, ok) => {
  READ_FAILED[ok ? "delete" : "add"](name);
  for (const e of document.querySelectorAll("[data-readerr]")) e.hidden = !e.dataset.readerr.split(" ").some((n) => READ_FAILED.has(n));
};
const runRead = async (r) => {
  if (r.busy || !r.when()) return;
  r.busy = true;
  try {
    await r.fn();
    readDone(r.name, true);
  } catch {
    // the next interval tries again
    readDone(r.name, false);
  } finally {
    r.busy = false;
  }
};
// Read once at start; after a login the names of READS and the functions of LOGIN_READS.
const START_READS = [];
const AFTER_LOGIN = new Set(["state"]);
const LOGIN_READS = [];
// The state read goes first and alone, so the first state is drawn without waiting behind the
// other reads for one of the browser's few connections; the others start once it is drawn.
const startReads = async () => {
  const state = READS.find((r) => r.name === "state");
  await runRead(state);
  setInterval(() => runRead(state), state.every);
  for (const f of START_READS) f().catch(() => {});
  for (const r of READS) {
    if (r === state) continue;
    if (r.first) setTimeout(() => runRead(r), r.first);
    else runRead(r);
    setInterval(() => runRead(r), r.every);
  }
};
const refreshAll = () => {
  for (const f of LOGIN_READS) f().catch(() => {});
  for (const r of READS) if (AFTER_LOGIN.has(r.name)) runRead(r);
};

// The box's state; a failed read shows "Box nicht erreichbar" and changes nothing else.
let stateDrawn = false;
let toldOffline = false;
const footer = (ok) => {
  if (ok === toldOffline) {
    toldOffline = !ok;
    announce(ok ? _("Box läuft") : _("Box nicht erreichbar"));
  }
  const dot = $("navDot");
  if (dot) dot.className = ok ? "dot ok" : "dot fail";
  const s = $("navState");
  if (s) s.textContent = ok ? _("Box läuft") : _("Box nicht erreichbar");
};
// The first state read is the one sent at start (FIRST_READS).
let firstState = FIRST_READS.state;
let authAgain = null;
const refresh = async () => {
  if (!AUTH && !authAgain) {
    authAgain = readAuth().then(() => {
      authAgain = null;
      if (!AUTH) return;
      show();
      hook("rightsRead");
    });
  }
  let st;
  try {
    const read = firstState || getJson("api/state");
    firstState = null;
    st = await read;
    if (!st || typeof st !== "object" || !Array.isArray(st.devices)) throw new Error("state");
  } catch {
    OFFLINE = true;
    footer(false);
    setHtml($("site"), `<b>KNX Quillmere</b><small>${esc(_("Box nicht erreichbar"))}</small>`);
    return;
  }
  OFFLINE = false;
  ST = trState(st);
  footer(true);
  hook("fillDatapoints");
  updateAll();
  drawExternal();
  if (!stateDrawn) {
    stateDrawn = true;
    performance.mark("qlm-state-drawn");
  }
};
addRead("state", 3000, refresh);

// ---- drawing ----

// Markup drawn only when it differs from the last drawn (kept on the element), and then only
// what changed (morph): a periodic read keeps the focus and what is typed or pending.
const setHtml = morph;

const knxWord = () => {
  if (!KX || !KX.interface) return _("KNX nicht eingerichtet");
  return KX.status && KX.status.state === "connected" ? _("KNX verbunden") : _("KNX nicht verbunden");
};

const siteLine = () => {
  if (OFFLINE) return;
  const name = ST.name || "KNX Quillmere";
  if (UI.view === "cust") {
    setHtml($("site"), `<b>${esc(_("Energie im Haus"))}</b><small>${esc(name)}</small>`);
    return;
  }
  const n = ST.devices.length;
  const count = n === 1 ? _("{n} Gerät", { n }) : _("{n} Geräte", { n });
  setHtml($("site"), `<b>${esc(name)}</b><small>${esc(count)} · ${esc(knxWord())}</small>`);
};

const setDot = (id, cls) => {
  const d = $(id);
  if (!d) return;
  d.hidden = !cls;
  d.className = cls ? "dot " + cls : "dot";
};
const drawDots = () => {
  const states = ST.devices.flatMap((d) => (d.checks || []).map((c) => c.state));
  setDot("dotDevices", states.includes("fail") ? "fail" : states.includes("warn") ? "warn" : ST.devices.length ? "ok" : "");
  setDot("dotKnx", !KX || !KX.interface ? "" : KX.status && KX.status.state === "connected" ? "ok" : "fail");
  setDot("dotEnergy", hook("energyDot") || "");
};

// After show and after every read of the state and of the energy data.
const updateAll = () => {
  hook("branding");
  if (!ST) return;
  const ver = $("navVer");
  if (ver) ver.textContent = _("Version {v}", { v: ST.version }) + (ST.platform ? " · " + srv(ST.platform) : "");
  const custFoot = $("custFoot");
  if (custFoot) custFoot.textContent = "KNX Quillmere · " + _("Version {v}", { v: ST.version });
  hook("serviceRow");
  hook("country");
  siteLine();
  drawDots();
  if (UI.view === "cust") SCREEN_UPDATE.cust?.();
  else SCREEN_UPDATE[UI.page]?.();
};

let navFor = null;
let navAt = null;
// Every time the state of the page changes.
const show = () => {
  // Until the rights are read nothing of either layout is shown (the class is in the markup).
  $("app").classList.toggle("wait", !AUTH);
  if (AUTH && !authed()) UI.view = "cust";
  const cust = UI.view === "cust";
  $("app").classList.toggle("cust", cust);
  $("viewSw").hidden = KUNDE || !authed();
  const login = $("loginBtn");
  login.hidden = !AUTH || authed() || KUNDE;
  login.textContent = AUTH && AUTH.managed ? _("Anmelden") : _("Integrator-Anmeldung");
  for (const b of document.querySelectorAll("[data-view]")) b.setAttribute("aria-pressed", String(b.dataset.view === UI.view));
  document.body.classList.toggle("notint", !isInt());
  if (navFor !== isInt()) {
    navFor = isInt();
    $("nav").innerHTML = navHtml(navFor);
    if (ST) footer(!OFFLINE);
  }
  const asCustomer = $("rowCustomer");
  if (asCustomer) asCustomer.hidden = !(AUTH && AUTH.role === "customer" && AUTH.edit === true);
  hook("accessPanel");
  hook("custBanner", authed() && !KUNDE);
  for (const s of document.querySelectorAll("section[data-page]")) s.hidden = cust ? s.dataset.page !== "cust" : s.dataset.page !== UI.page;
  for (const b of document.querySelectorAll("#nav [data-go]")) b.classList.toggle("cur", !cust && b.dataset.go === UI.page);
  // The navigation strip of a narrow window brings a newly opened screen into its middle (the
  // page is at its top then; the column of a wide window is always in view).
  const cur = document.querySelector("#nav .cur");
  if (cur && navAt !== UI.page) {
    navAt = UI.page;
    cur.scrollIntoView({ block: "nearest", inline: "center" });
  }
  for (const bar of document.querySelectorAll("[data-tabs]")) {
    for (const b of bar.querySelectorAll("[data-tab]")) b.setAttribute("aria-pressed", String(UI[bar.dataset.tabs] === b.dataset.tab));
  }
  for (const p of document.querySelectorAll("[data-pane]")) {
    const [key, tab] = p.dataset.pane.split(":");
    p.hidden = UI[key] !== tab;
  }
  for (const b of document.querySelectorAll("[data-cu]")) b.setAttribute("aria-pressed", String(b.dataset.cu === UI.cu));
  for (const p of document.querySelectorAll("[data-cupane]")) p.hidden = p.dataset.cupane !== UI.cu;
  hook("hoursButtons");
  updateAll();
};

// ---- navigation ----

const go = (name) => {
  UI.page = pageOf(name);
  history.replaceState(null, "", "#" + UI.page);
  window.scrollTo(0, 0);
  show();
};

const setView = (view) => {
  UI.view = view;
  LS.set("view", view);
  window.scrollTo(0, 0);
  show();
};

// The id of the KNX mapping form's datapoint list and group-address field.
const MAP_FORM = { datapoint: "mapDp", ga: "mapGa" };
const toMap = (value) => {
  UI.ktab = "map";
  LS.set("ktab", "map");
  go("knx");
  setTimeout(() => {
    const sel = $(MAP_FORM.datapoint);
    if (!sel) return;
    const opts = [...sel.options];
    const hit = opts.find((o) => o.value === value) || opts.find((o) => o.value.startsWith(value + "."));
    if (hit) sel.value = hit.value;
    $(MAP_FORM.ga)?.focus();
  }, 300);
};

document.addEventListener("click", (e) => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  const goBtn = t.closest("[data-go]");
  if (goBtn) {
    if (!authed()) {
      openLogin();
      return;
    }
    if (UI.view === "cust") {
      UI.view = "int";
      LS.set("view", "int");
    }
    go(goBtn.dataset.go);
    return;
  }
  const viewBtn = t.closest("[data-view]");
  if (viewBtn) {
    if (KUNDE) return;
    const v = viewBtn.dataset.view;
    if (v === "int" && !authed()) openLogin();
    else if (v === "cust" && AUTH && AUTH.this_device && !AUTH.managed && HOOKS.askLockCustomer) hook("askLockCustomer");
    else setView(v === "cust" ? "cust" : "int");
    return;
  }
  const tab = t.closest("[data-tabs] [data-tab]");
  if (tab) {
    const key = tab.closest("[data-tabs]").dataset.tabs;
    UI[key] = tab.dataset.tab;
    LS.set(key, tab.dataset.tab);
    show();
    return;
  }
  const cu = t.closest("[data-cu]");
  if (cu) {
    UI.cu = cu.dataset.cu;
    if (!EMBED) LS.set("cu", UI.cu);
    show();
    return;
  }
  // A button that opens a file chooser (its input is hidden): Tab reaches it, Enter and Space
  // press it.
  const file = t.closest("[data-file]");
  if (file) {
    $(file.dataset.file)?.click();
    return;
  }
  const map = t.closest("[data-tomap]");
  if (map) toMap(map.dataset.tomap);
  if (t.closest("#loginBtn")) openLogin();
});
window.addEventListener("hashchange", () => go(decodeURIComponent(location.hash.slice(1))));
