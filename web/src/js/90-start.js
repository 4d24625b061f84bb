// Start: the navigation is drawn.
$("nav").innerHTML = navHtml(true);
