// Figures of the page's benchmarks: one decimal, and a sample's minimum, median, 95th percentile
// and maximum.
export const f1 = (x) => x.toFixed(1);
export const spread = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
  return { min: s[0], median: at(0.5), p95: at(0.95), max: s[s.length - 1] };
};
