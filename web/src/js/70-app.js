// Hooks of the desktop companion app: it sets window.QLM_APP before the page runs and takes
// the page's messages through its handler "qlm".
const appHooks = () => {
  const btn = $("appMenuBtn");
  btn.hidden = !window.QLM_APP;
  btn.addEventListener("click", () => {
    try {
      window.webkit.messageHandlers.qlm.postMessage("menu");
    } catch {
      // no handler: nothing to tell
    }
  });
};
