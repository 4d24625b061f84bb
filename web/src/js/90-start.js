// Start: the view from the address, the navigation, the language selector, the rights, the
// first drawing, the first-password dialog on a box without password, then the reads. Until the rights are
// read, neither layout's controls are shown. The first
// reads of the rights and the state went out at the script's start. The page is drawn as the
// rights decide as soon as they are read (a guest sees the customer view and the login button
// at once, however slow the state is); the state's values follow when it comes.
if (EMBED) buildEmbed();
$("nav").innerHTML = navHtml(true);
drawAccessPanel();
appHooks();
// Once the rights are first read (here, or with a later state read when this one failed).
HOOKS.rightsRead = () => {
  if (AUTH.configured === false && !KUNDE) openSetup();
};
await readAuth();
show();
if (AUTH) hook("rightsRead");
if (EMBED) readEmbed();
startReads();
// The charts follow the size of their boxes (a drawing at the same width changes nothing).
const chartBoxes = new ResizeObserver(() => {
  drawChart();
  if (PL) drawPlans();
});
for (const id of ["histChart", "cuHistChart", "plChart", "plChart2", "cuPlChart"]) if ($(id)) chartBoxes.observe($(id));
// The flow picture's texts follow its size (flowFit).
new ResizeObserver(flowFit).observe(FLOW);
