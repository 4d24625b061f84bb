// The page's first script, in the head: the first two reads. What it declares the main script
// uses (its constants are shared by every script of the page).
// A read of the box: JSON, aborted after 10 s so that a box that went silent counts as gone.
const READ_LIMIT_MS = 10000;
const getJson = async (url) => {
  const ac = new AbortController();
  const timer = setTimeout(() => ac.abort(), READ_LIMIT_MS);
  try {
    const r = await fetch(url, { signal: ac.signal, cache: "no-store" });
    if (!r.ok) throw new Error(String(r.status));
    return await r.json();
  } finally {
    clearTimeout(timer);
  }
};

// The rights and the state are asked for before the page's main script is even read: their
// answers come while the browser parses and compiles it, so the first drawing need not wait.
const FIRST_READS = { auth: getJson("api/auth"), state: getJson("api/state") };
for (const read of Object.values(FIRST_READS)) read.catch(() => {});
