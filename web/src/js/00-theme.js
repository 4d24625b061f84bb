// The address may force a theme; it is set before anything is drawn.
const QUERY = new URLSearchParams(location.search);
if (QUERY.get("theme") === "dark" || QUERY.get("theme") === "light") document.documentElement.dataset.theme = QUERY.get("theme");
