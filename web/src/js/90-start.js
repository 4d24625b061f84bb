// Start: the view from the address, the navigation, the language selector, the rights, the
// first drawing, the first-password dialog on a box without password, then the reads.
if (EMBED) buildEmbed();
$("nav").innerHTML = navHtml(true);
drawAccessPanel();
appHooks();
await readAuth();
show();
if (AUTH && AUTH.configured === false && !KUNDE) openSetup();
if (EMBED) readEmbed();
startReads();
