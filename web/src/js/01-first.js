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

// The rights and the state are asked for before the rest of the script runs: their answers come
// while the page is still being built, so the first drawing can have them before the first paint.
const FIRST_READS = { auth: getJson("api/auth"), state: getJson("api/state") };
for (const read of Object.values(FIRST_READS)) read.catch(() => {});
