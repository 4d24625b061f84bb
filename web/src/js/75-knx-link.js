// The KNX tunnel's states as the page shows them, and the connect flow's decision after each
// read. Nothing here touches the page while it loads, so node's tests can load this part alone.

const KSTATE = { connected: _("verbunden"), connecting: _("verbindet …"), retrying: _("unterbrochen, neuer Versuch …") };
const kstate = (s) => (Object.hasOwn(KSTATE, s) ? KSTATE[s] : "–");

// How long the connect flow waits between reads, and its limits.
const CONNECT = { every: 700, giveUpRetrying: 4000, limit: 15000 };

// After a read of the tunnel's state, `ms` after the interface was set: "ok" (connected),
// "fail" (retrying for longer than the interface may take), "timeout" (the limit passed) or
// "wait" (read again).
const connectStep = (state, ms) => {
  if (state === "connected") return "ok";
  if (state === "retrying" && ms > CONNECT.giveUpRetrying) return "fail";
  if (ms >= CONNECT.limit) return "timeout";
  return "wait";
};
