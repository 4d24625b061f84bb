// Start: the view from the address, the navigation, the language selector, the rights, the
// first drawing, the first-password dialog on a box without password, then the reads. The first
// reads of the rights and the state went out at the script's start; both are waited for, so the
// state's drawing follows the first drawing at once.
if (EMBED) buildEmbed();
$("nav").innerHTML = navHtml(true);
drawAccessPanel();
appHooks();
await Promise.allSettled([readAuth(), FIRST_READS.state]);
show();
if (AUTH && AUTH.configured === false && !KUNDE) openSetup();
if (EMBED) readEmbed();
startReads();
